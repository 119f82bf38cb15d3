// One model and fixture of a vet: the appliance before the update, the patch as placed, the command that
// runs the update, and the writing actions of its plain run.
#pragma once

#include <string>
#include <vector>

#include "vet_model.h"

namespace zmxsim::vet {

struct CaseSetup {
  std::string model, fixture, description;
  std::string dir;           // the case's folder in the work folder
  std::string app;           // dir/app: the appliance before the update (the reference of every check)
  std::string patch;         // dir/patch: the patch as placed, before any run
  std::string patch_inside;  // where the patch lies on the appliance's volume; "" when it stays on the host
  std::vector<std::string> command;      // the update's command line; host patch paths start with `patch`
  std::vector<std::string> run_options;  // further `zmxsim run` options of the fixture
  bool no_staging = false;
  std::vector<std::string> make;  // the shell commands that make FIX (app and patch) again, for reproductions
};

// What `zmxsim fixture` offers: names and the models each applies to ("x86,emmc,flash" or "*"). Returns
// false when the simulator has no fixture command (then only the built-in fresh machine is available).
[[nodiscard]] bool ListFixtures(const std::string &zmxsim, std::vector<std::pair<std::string, std::string>> *fixtures);

enum class MakeResult { kMade, kNotApplicable, kFailed };

// Makes the case's appliance and patch in dir: with `zmxsim fixture make` when with_tool, else the fresh
// machine (`zmxsim create` sized for the patch, the patch on the host). An empty patch takes the fixture's
// default patch with updater as its updater (which needs the fixture tool). *error says why on kFailed.
[[nodiscard]] MakeResult MakeCase(const std::string &zmxsim, bool with_tool, const std::string &patch,
                                  const std::string &updater,
                                  unsigned long long seed, const std::string &dir, CaseSetup *c, std::string *error);

// The actions the error matrix fails: every one with stride 1; otherwise in each run of equal actions (one
// program, call and target) its first, its last and every stride-th. `at`, when not empty, instead.
std::vector<long> PickActions(const std::vector<Action> &actions, int stride, const std::vector<long> &at);

}  // namespace zmxsim::vet
