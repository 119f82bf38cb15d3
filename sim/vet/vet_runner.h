// Runs a vet: makes each model and fixture's appliance, runs and checks the plain update, then the runs of
// every matrix in parallel jobs, each on its own copy of the appliance.
#pragma once

#include <string>
#include <vector>

#include "vet_model.h"

namespace zmxsim::vet {

struct RunnerConfig {
  std::string zmxsim;  // the launcher
  std::string work;    // scratch folder (removed by the caller)
  std::string patch;   // the patch being vetted (absolute); "" for each fixture's default patch
  std::vector<std::string> models, fixtures, matrices;
  std::vector<long> at;
  std::vector<int> repeats = {1, 3};  // one error matrix per K: K actions (or calls) in a row fail
  std::string errno_name = "EIO";
  std::string calls;    // fail calls of these kinds instead of actions ("": actions)
  std::string updater;  // with no patch: the updater of each fixture's default patch
  int subsets = 2;
  int jobs = 1, timeout_s = 120, stride = 16;
  unsigned long long seed = 1;
  int shard = 1, shards = 1;
  bool progress_bar = false;
};

// Where the vet's time went, summed over all jobs, in seconds.
struct Timing {
  double setup = 0;    // fixtures made, plain updates counted and checked
  double restore = 0;  // copies of the appliance and patch brought back before each run
  double update = 0;   // `zmxsim run` of an update (boot, update, shutdown)
  double check = 0;    // `zmxsim boot-check` after a failed action
  double record = 0;   // the recorded updates of the cut matrices
  double cuts = 0;     // `zmxsim cut-states` (building, checking and re-running the cut states)
  int updates = 0, checks = 0, restores = 0, cut_matrices = 0;
  double wall = 0;
};

// Runs every case and matrix (this shard's part of them). The result is not yet summarized. Returns false,
// with *error set, only when the vet cannot start (a fixture that does not exist, no folders for the jobs);
// a case that cannot be made is a case with a gap.
[[nodiscard]] bool RunVet(const RunnerConfig &config, Vet *vet, Timing *timing, std::string *error);

}  // namespace zmxsim::vet
