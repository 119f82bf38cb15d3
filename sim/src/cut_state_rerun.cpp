#include "cut_state_rerun.h"

#include <unistd.h>

#include "util.h"

namespace zmxsim {

bool CompleteAppliance(const std::string &state, const std::string &rundir, const std::string &refdir,
                       std::string *error) {
  const std::string upper = state + "/upper";
  std::string out;
  if (unlink(upper.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + upper;
    return false;
  }
  for (const char *from : {"upper", "faults", "kernel"}) {
    const std::string source = (std::string(from) == "upper" ? rundir : refdir) + "/" + from;
    if (IsDir(source) && RunProgram({"/bin/cp", "-a", "--", source, state + "/" + from}, &out) != 0) {
      *error = "cannot copy " + source + ": " + Trim(out);
      return false;
    }
  }
  for (const char *sub : {"upper", "work", "root", "records", "faults", "kernel"}) {
    if (!MkdirP(state + "/" + sub)) {
      *error = "cannot create " + state + "/" + sub;
      return false;
    }
  }
  // What the launcher installed into the upper layer, so that the copy is recognised as its own.
  if (PathExists(rundir + "/standins.state") && !CopyFile(rundir + "/standins.state", state + "/standins.state", 0644)) {
    *error = "cannot copy " + rundir + "/standins.state";
    return false;
  }
  return true;
}

Rerun RerunState(const std::string &state, const std::vector<std::string> &command, const std::string &refdir,
                 const std::vector<std::string> &boot_check_patch) {
  Rerun r;
  std::vector<std::string> run = {SelfDir() + "/zmxsim", "run", state, "--fast-time", "--"};
  run.insert(run.end(), command.begin(), command.end());
  std::string ignored;
  r.exit_status = RunProgram(run, &ignored);
  std::vector<std::string> check = {SelfDir() + "/zmxsim", "boot-check", state, "--reference", refdir};
  check.insert(check.end(), boot_check_patch.begin(), boot_check_patch.end());
  std::string out;
  RunProgram(check, &out);
  r.line = out.substr(0, out.find('\n'));
  for (const auto &w : SplitWords(r.line)) {
    if (w.rfind("state=", 0) == 0) r.state = w.substr(6);
    if (w.rfind("clean=", 0) == 0) r.clean = w.substr(6);
    if (w.rfind("patch=", 0) == 0) r.patch = w.substr(6);
  }
  if (r.state.empty()) r.state = "?";
  return r;
}

}  // namespace zmxsim
