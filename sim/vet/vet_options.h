// The command line of `zmxsim vet`.
#pragma once

#include <string>
#include <vector>

namespace zmxsim::vet {

struct Options {
  std::string patch;
  std::vector<std::string> models;    // default: x86, emmc, flash
  std::vector<std::string> fixtures;  // default: fresh
  std::vector<std::string> matrices;  // of error, kill, cache (rerun comes with kill); default: all
  std::vector<long> at;               // only these actions in the error matrix
  int jobs = 0;                       // default: the number of processors
  std::string out = "vet";
  unsigned long long seed = 1;
  int stride = 16;
  int shard = 1, shards = 1;
  int timeout_s = 120;
  std::vector<std::string> merge;  // --merge DIR...: shard folders
  bool help = false;
};

// Fills *o from the arguments after "vet". Returns false, with *error set, on bad usage.
[[nodiscard]] bool ParseOptions(int argc, char **argv, Options *o, std::string *error);

extern const char kUsage[];

}  // namespace zmxsim::vet
