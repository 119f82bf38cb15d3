/*
 * Turns the raw evidence of each vet run into an outcome name, an ok flag and a reason.
 * ClassifyFailedRun tests its conditions in a fixed order, so the first match wins. The order is
 * launcher trouble, a missing state, exit 0, signals, the exit code against the progress record,
 * then machine state and patch. ClassifyPlainRun reuses it with one failure in a row and counts an
 * orderly failure as not ok. ParseCutRows builds runs from `zmxsim cut-states` text, keeping each
 * row's words in the key=value form that WordOf reads.
 */
#include "vet_classify.h"

#include <cstdlib>

#include "util.h"

namespace zmxsim::vet {
namespace {

// The result codes an update reports (its exit status, and negated its final progress value).
constexpr int kResultCodes[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 12, 13, 15, 16, 18, 19, 20, 21, 23, 26, 61};

// Linear scan of kResultCodes; any status not listed, 0 included, gives false.
bool IsResultCode(int status) {
  for (int c : kResultCodes)
    if (c == status) return true;
  return false;
}

void Set(Run *run, const char *outcome, bool ok, const std::string &why) {
  run->outcome = outcome;
  run->ok = ok;
  run->why = why;
}

// What the machine holds when the update did not do what it says: its worst part.
const char *MachineOutcome(const std::string &words) {
  // bootable=no wins over a patch word other than empty, intact or -, and anything else is mixed.
  if (WordOf(words, "bootable") == "no") return "unbootable";
  std::string patch = WordOf(words, "patch");
  if (!patch.empty() && patch != "intact" && patch != "-") return "patch-lost";
  return "mixed";
}

}  // namespace

// Returns the value of the first word that is exactly key followed by '='. Key state does not
// match states=x, and state= yields "" just as a missing word does.
std::string WordOf(const std::string &words, const std::string &key) {
  for (const auto &w : SplitWords(words))
    if (w.size() > key.size() && w.compare(0, key.size(), key) == 0 && w[key.size()] == '=') return w.substr(key.size() + 1);
  return "";
}

void ClassifyFailedRun(int repeat, Run *run) {
  const int status = run->exit_status;
  const std::string &progress = run->progress;
  std::string state = WordOf(run->words, "state"), patch = WordOf(run->words, "patch");
  // stage is the text before the first ':' (all of progress when there is none), and value is the
  // text after it. So "R:-5" gives stage R and value -5.
  std::string stage = progress.substr(0, progress.find(':'));
  std::string value = progress.find(':') == std::string::npos ? "" : progress.substr(progress.find(':') + 1);
  bool patch_intact = patch.empty() || patch == "intact" || patch == "-";
  // Exit 124 and a negative status are settled before the state is looked at, so they never fall
  // into the no-state error.
  if (status == 124) return Set(run, "timeout", false, "still running at the time limit");
  if (status < 0) return Set(run, "error", false, "the launcher could not run");
  if (state.empty()) return Set(run, "error", false, "boot-check gave no state: " + run->words);
  if (status == 0) {
    // Only with repeat 1 must the final record be R:0 or S:0.
    if (repeat == 1 && progress != "R:0" && progress != "S:0")
      return Set(run, "false-success", false, "exit 0 with the final progress record " + progress);
    // A finished update may have moved files out of the patch (the system archive, when the volume has no
    // room to unpack it): only a failure must leave the patch as it was.
    if (state != "new") return Set(run, "false-success", false, "exit 0 leaving state=" + state);
    return Set(run, "new", true, "");
  }
  // 128 + the signal that ended it; 255, above every signal number, is the updater's own exit status (a
  // failed reboot replacement in the staging stage).
  constexpr int kLastSignal = 64;
  // Statuses 129 through 192 are crashes; for example, 137 reads as signal 9.
  if (status > 128 && status - 128 <= kLastSignal)
    return Set(run, "crash", false, Format("killed by signal %d", status - 128));
  // A status outside kResultCodes passes here only when the final record's stage is C.
  if (!IsResultCode(status) && stage != "C") return Set(run, "bad-exit", false, Format("exit %d is no result code of an update", status));
  // With one failure, the final value must be the negated status: exit 5 needs progress such as
  // "R:-5".
  if (repeat == 1 && value != "-" + std::to_string(status))
    return Set(run, "bad-exit", false, Format("exit %d with the final progress record %s", status, progress.c_str()));
  // A failing run is ok only with state=old and the patch intact (an absent word, intact or -);
  // otherwise MachineOutcome names the worst part.
  if (state != "old") return Set(run, MachineOutcome(run->words), false, "failure leaving state=" + state);
  if (!patch_intact) return Set(run, "patch-lost", false, "failure with the patch directory " + patch);
  Set(run, "old", true, "");
}

void ClassifyPlainRun(Run *run) {
  ClassifyFailedRun(1, run);
  // Keeps the outcome name old but marks the run not ok, because the plain run must end new.
  if (run->outcome == "old") Set(run, "old", false, Format("the update failed (exit %d)", run->exit_status));
}

void ParseCutRows(const std::string &mode, const std::string &text, std::vector<Run> *runs) {
  // seq numbers the accepted rows of this mode from 1. Other modes' rows, and rows with fewer than
  // four fields, are skipped.
  long seq = 0;
  for (const auto &line : SplitOn(text, '\n')) {
    auto fields = SplitWords(line);
    if (fields.size() < 4 || fields[0] != mode) continue;
    Run r;
    r.matrix = mode;
    r.id = fields[1];
    uint64_t next = 0;
    // An unparsable NEXT field becomes action 0.
    r.action = ParseUint(fields[2], &next) ? static_cast<long>(next) : 0;
    r.seq = ++seq;
    std::string rerun;
    for (size_t i = 4; i < fields.size(); ++i) {
      // Words starting with '=' are the row's trailing [=ID] and are dropped. rerun= is set aside
      // for the second run. bootable= is appended from the BOOTS field so WordOf finds it like any
      // other word.
      if (fields[i][0] == '=') continue;
      if (fields[i].rfind("rerun=", 0) == 0) {
        rerun = fields[i].substr(6);
        continue;
      }
      r.words += (r.words.empty() ? "" : " ") + fields[i];
    }
    r.words += " bootable=" + fields[3];
    std::string state = WordOf(r.words, "state");
    if (fields[3] == "?") {
      Set(&r, "error", false, "the cut state could not be checked");
    } else if (fields[3] != "yes") {
      Set(&r, "unbootable", false, "does not boot");
    } else {
      // A bootable cut is ok and named by its state= word; without one it is unclean when
      // clean=no, else bootable.
      Set(&r, !state.empty() ? state.c_str() : WordOf(r.words, "clean") == "no" ? "unclean" : "bootable", true, "");
    }
    // The rerun run copies id, action and seq from the cut row and follows it in *runs. EXIT:STATE
    // of 3:old gives exit 3 and outcome old, and 7:new gives bad-exit. A missing colon leaves the
    // state empty and gives mixed. Only 0:new is ok.
    if (!rerun.empty()) {
      Run second = r;
      second.matrix = "rerun";
      size_t colon = rerun.find(':');
      std::string exit_text = rerun.substr(0, colon), rstate = colon == std::string::npos ? "" : rerun.substr(colon + 1);
      second.exit_status = std::atoi(exit_text.c_str());
      second.words = "rerun=" + rerun + " after: " + r.words;
      if (second.exit_status == 0 && rstate == "new") {
        Set(&second, "new", true, "");
      } else {
        const char *o = second.exit_status != 0 && rstate == "new" ? "bad-exit" : rstate == "old" ? "old" : "mixed";
        Set(&second, o, false, "the second run ended with exit " + exit_text + ", state=" + rstate);
      }
      runs->push_back(std::move(r));
      runs->push_back(std::move(second));
    } else {
      runs->push_back(std::move(r));
    }
  }
}

}  // namespace zmxsim::vet
