// A cut state as an appliance that `zmxsim run` boots, and the same update run again on it.
#pragma once

#include <string>
#include <vector>

namespace zmxsim {

// Turns a folder that CutStates::Materialize built (disks, flash, appliance.conf, upper) into an
// appliance folder `zmxsim run` boots: the overlay's upper layer as Materialize built it (copied from
// rundir where it was a link to the run's final one), empty work/, root/ and records/, and faults/ and
// kernel/ from refdir. False with *error set.
[[nodiscard]] bool CompleteAppliance(const std::string &state, const std::string &rundir, const std::string &refdir,
                                     std::string *error);

struct Rerun {
  int exit_status = -1;  // of `zmxsim run STATE --fast-time -- COMMAND...` (as RunProgram returns it)
  std::string said;      // what that run said last on standard error, when it exited non-zero
  std::string line;      // boot-check's first line afterwards (what it said when it printed no words)
  std::string state, clean, patch;  // its words; state "?" when boot-check gave none
};

// Boots state (a complete appliance) with `zmxsim run STATE --fast-time -- command...`, then
// boot-checks it against refdir with boot_check_patch (the patch options) as a new update.
Rerun RerunState(const std::string &state, const std::vector<std::string> &command, const std::string &refdir,
                 const std::vector<std::string> &boot_check_patch);

}  // namespace zmxsim
