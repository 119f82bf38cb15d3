// The command line of `zmxsim vet`.
#pragma once

#include <string>
#include <vector>

namespace zmxsim::vet {

struct Options {
  std::string patch;
  std::vector<std::string> models;    // default: x86, emmc, flash
  std::vector<std::string> fixtures;  // default: fresh
  std::vector<std::string> matrices;  // of error, kill, cache, rerun (which brings kill); default: all
  std::vector<long> at;               // only these actions (or calls) in the error matrix
  std::vector<int> repeats;           // the error matrices: how many actions in a row fail (default 1 and 3)
  std::string errno_name = "EIO";     // what a failed action or call returns
  std::string calls;                  // fail calls of these kinds (`zmxsim run --fail-call`) instead of actions
  std::string updater;                // without a patch: each fixture's default patch with this updater
  int subsets = 2;                    // random subsets at each cache cut
  bool rows = false;                  // a text row per run and every finding in full on standard output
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
