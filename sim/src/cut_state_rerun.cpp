#include "cut_state_rerun.h"

#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace zmxsim {

bool CompleteAppliance(const std::string &state, const std::string &rundir, const std::string &refdir,
                       std::string *error) {
  const std::string upper = state + "/upper";
  std::string out;
  // The root at the cut was built in place; a link stands for the run's final one, copied here.
  struct stat st;
  const bool root_built = lstat(upper.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!root_built && unlink(upper.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + upper;
    return false;
  }
  for (const char *from : {"upper", "faults", "kernel"}) {
    if (root_built && std::string(from) == "upper") continue;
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
  std::vector<std::string> run = {SelfExe(), "run", state, "--fast-time", "--"};
  run.insert(run.end(), command.begin(), command.end());
  std::string out;
  r.exit_status = RunProgram(run, &out);
  if (r.exit_status != 0) {
    // The launcher's own last line says how the run ended (the command's status, a power cut, a setup error).
    std::string last;
    for (const auto &line : SplitOn(out, '\n')) {
      if (!Trim(line).empty()) last = Trim(line);
      if (line.rfind("zmxsim: ", 0) == 0) r.said = line;
    }
    if (r.said.empty()) r.said = last;
  }
  std::vector<std::string> check = {SelfExe(), "boot-check", state, "--reference", refdir};
  check.insert(check.end(), boot_check_patch.begin(), boot_check_patch.end());
  const int rc = RunProgram(check, &out);
  r.line = out.substr(0, out.find('\n'));
  for (const auto &w : SplitWords(r.line)) {
    if (w.rfind("state=", 0) == 0) r.state = w.substr(6);
    if (w.rfind("clean=", 0) == 0) r.clean = w.substr(6);
    if (w.rfind("patch=", 0) == 0) r.patch = w.substr(6);
  }
  if (rc != 0 && rc != 1) {
    r.state = "?";
    r.line = Format("boot-check exited %d: %s", rc, Trim(out).c_str());
  }
  if (r.state.empty()) r.state = "?";
  return r;
}

}  // namespace zmxsim
