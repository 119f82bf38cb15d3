#include "vet_runner.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util.h"
#include "vet_cases.h"
#include "vet_classify.h"
#include "vet_process.h"
#include "vet_restore.h"

namespace zmxsim::vet {
namespace {

constexpr int kCutStatesTimeoutS = 7200;  // a whole cut matrix with its second runs
constexpr long kSecondRuns = 32;          // about how many kill cuts get a second run, at most

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the tools of this simulator can do; the vet says what it had to leave out.
struct Capabilities {
  bool fixture_tool = false;
  std::atomic<bool> patch_inside{true};  // boot-check --patch-inside
  std::atomic<bool> rerun{true};         // cut-states --rerun
};

// A job's own copy of an appliance and patch.
struct Slot {
  std::string dir, run, patch;
};

struct CaseWork {
  int index = 0;
  CaseSetup setup;
  Case result;
  bool ready = false;
  std::vector<long> picks;
  std::mutex mutex;  // guards result while jobs add runs
};

struct Task {
  size_t case_index;
  std::string matrix;  // errorK or callK, kill (with the second runs when asked for), cache, rollback
  long action = 0;     // the error matrices' and the roll-back's failed action
  double weight = 1;   // for the time estimate
};

// Brings the slot's copy back to the case's appliance and patch, copying only what the last run changed
// (disk images only in the blocks that differ). The flash image is always compared: the device daemon
// writes it through a shared mapping, which does not move its time.
bool Restore(const Slot &slot, const CaseSetup &c, std::string *error) {
  auto flash_image = [](const std::string &rel) { return rel == "flash/flash.img"; };
  if (!SyncTree(c.app, slot.run, flash_image, error)) return false;
  return !c.patch_inside.empty() || SyncTree(c.patch, slot.patch, [](const std::string &) { return false; }, error);
}

// The case's command with its host patch paths pointing at the slot's copy.
std::vector<std::string> SlotCommand(const CaseSetup &c, const std::string &patch) {
  std::vector<std::string> cmd;
  for (const auto &a : c.command)
    cmd.push_back(!c.patch_inside.empty() || a.rfind(c.patch, 0) != 0 ? a : patch + a.substr(c.patch.size()));
  return cmd;
}

// "R:0:      " -> "R:0"; "-" when there is none.
std::string ProgressRecord(const std::string &app) {
  std::string text;
  if (!ReadFile(app + "/state/tmp/update.progress", &text)) return "-";
  auto pieces = SplitOn(text, ':');
  if (pieces.size() < 2) return "?";
  return Trim(pieces[0]) + ":" + Trim(pieces[1]);
}

// Text about a run with what differs from slot to slot and run to run made the same.
std::string Stable(std::string text, const Slot &slot) {
  for (const auto &[from, to] : {std::pair{slot.patch, std::string("PATCH")}, std::pair{slot.run, std::string("RUN")}}) {
    for (size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
  }
  return StableTarget(text);
}

std::string LastLauncherLine(const std::string &log) {
  std::string text, last;
  if (!ReadFile(log, &text)) return "";
  for (const auto &line : SplitOn(text, '\n'))
    if (line.rfind("zmxsim: ", 0) == 0) last = line;
  return last;
}

class Vetting {
 public:
  Vetting(const RunnerConfig &config, Timing *timing, std::string *error)
      : config_(config), timing_(timing), error_(error) {}

  bool Run(Vet *vet);

 private:
  std::vector<std::string> RunArgs(const Slot &slot, const CaseSetup &c, const std::vector<std::string> &extra) const;
  std::vector<std::string> ReproRun(const CaseSetup &c, const std::vector<std::string> &extra) const;
  std::vector<std::string> CheckArgs(const Slot &slot, const CaseSetup &c) const;
  // Runs the update in the slot and boot-checks it; fills exit status, progress and words of *run.
  bool UpdateAndCheck(Slot *slot, CaseWork &w, const std::vector<std::string> &extra, zmxsim::vet::Run *run,
                      std::string *last_line);
  void SetUp(size_t index, Slot *slot);
  void ErrorRun(const Task &t, Slot *slot);
  void CutMatrix(const Task &t, Slot *slot);
  void RollbackMatrix(const Task &t, Slot *slot);
  std::vector<Task> RollbackTasks();
  std::vector<std::string> CutArgs(const Slot &slot, const CaseSetup &c, const std::string &mode) const;
  void Pool(size_t count, const std::function<void(size_t, Slot *)> &fn, const std::function<double(size_t)> &weight,
            const char *label);
  void AddTime(double Timing::*field, double seconds, int Timing::*counter = nullptr) {
    std::lock_guard<std::mutex> lock(timing_mutex_);
    timing_->*field += seconds;
    if (counter) ++(timing_->*counter);
  }
  void Gap(CaseWork &w, const std::string &text) {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (std::find(w.result.gaps.begin(), w.result.gaps.end(), text) == w.result.gaps.end()) w.result.gaps.push_back(text);
  }
  bool Wants(const char *matrix) const {
    return std::find(config_.matrices.begin(), config_.matrices.end(), matrix) != config_.matrices.end();
  }
  void Note(CaseWork &w, const std::string &text) {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (std::find(w.result.notes.begin(), w.result.notes.end(), text) == w.result.notes.end())
      w.result.notes.push_back(text);
  }

  const RunnerConfig &config_;
  Timing *timing_;
  std::string *error_;
  std::mutex timing_mutex_;
  Capabilities caps_;
  std::vector<std::unique_ptr<CaseWork>> cases_;
  std::vector<Task> tasks_;
  std::vector<Slot> slots_;
};

std::vector<std::string> Vetting::RunArgs(const Slot &slot, const CaseSetup &c, const std::vector<std::string> &extra) const {
  std::vector<std::string> argv = {config_.zmxsim, "run", slot.run, "--keep-tmp"};
  if (std::find(c.run_options.begin(), c.run_options.end(), "--fast-time") == c.run_options.end())
    argv.push_back("--fast-time");
  if (c.patch_inside.empty()) argv.insert(argv.end(), {"--bind", slot.patch});
  argv.insert(argv.end(), c.run_options.begin(), c.run_options.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("--");
  for (auto &a : SlotCommand(c, slot.patch)) argv.push_back(a);
  return argv;
}

// The commands that reproduce a run in folders FIX (the fixture), RUN and PATCH of the current directory.
std::vector<std::string> Vetting::ReproRun(const CaseSetup &c, const std::vector<std::string> &extra) const {
  std::vector<std::string> lines = c.make;
  lines.push_back("cp -a --sparse=always FIX/app RUN" + std::string(c.patch_inside.empty() ? "; cp -a FIX/patch PATCH" : ""));
  Slot repro{"", "RUN", "$PWD/PATCH"};
  auto argv = RunArgs(repro, c, extra);
  argv[0] = "zmxsim";
  lines.push_back(ShellLine(argv));
  return lines;
}

std::vector<std::string> Vetting::CheckArgs(const Slot &slot, const CaseSetup &c) const {
  std::vector<std::string> argv = {config_.zmxsim, "boot-check", slot.run, "--reference", c.app};
  if (c.patch_inside.empty()) {
    argv.insert(argv.end(), {"--patch", slot.patch, "--patch-before", c.patch});
  } else if (caps_.patch_inside) {
    argv.insert(argv.end(), {"--patch-inside", c.patch_inside, "--patch-before", c.patch});
  } else {
    argv.insert(argv.end(), {"--patch", c.patch, "--patch-before", c.patch});
  }
  if (c.no_staging) argv.push_back("--no-staging");
  return argv;
}

bool Vetting::UpdateAndCheck(Slot *slot, CaseWork &w, const std::vector<std::string> &extra, zmxsim::vet::Run *run,
                             std::string *last_line) {
  const CaseSetup &c = w.setup;
  std::string error;
  double t0 = Now();
  if (!Restore(*slot, c, &error)) {
    run->exit_status = -1;
    run->words = error;
    return false;
  }
  double t1 = Now();
  AddTime(&Timing::restore, t1 - t0, &Timing::restores);
  std::string log = slot->dir + "/run.log";
  run->exit_status = Spawn(RunArgs(*slot, c, extra), log, config_.timeout_s);
  run->progress = ProgressRecord(slot->run);
  *last_line = Stable(LastLauncherLine(log), *slot);
  double t2 = Now();
  AddTime(&Timing::update, t2 - t1, &Timing::updates);
  std::string out;
  auto check = CheckArgs(*slot, c);
  int rc = SpawnCapture(check, &out, config_.timeout_s);
  if (rc == 2 && !c.patch_inside.empty() && caps_.patch_inside &&
      out.find("unexpected argument '--patch-inside'") != std::string::npos) {
    caps_.patch_inside = false;
    Gap(w, "patch: boot-check has no --patch-inside, so the patch on the volume was not checked");
    rc = SpawnCapture(CheckArgs(*slot, c), &out, config_.timeout_s);
  }
  AddTime(&Timing::check, Now() - t2, &Timing::checks);
  run->words = Stable(Trim(out.substr(0, out.find('\n'))), *slot);
  if (rc != 0 && rc != 1) {
    run->words = "boot-check failed: " + Trim(out);
    return false;
  }
  return true;
}

void Vetting::SetUp(size_t index, Slot *slot) {
  CaseWork &w = *cases_[index];
  double t0 = Now();
  std::string error;
  MakeResult made = MakeCase(config_.zmxsim, caps_.fixture_tool, config_.patch, config_.updater, config_.seed,
                             Format("%s/case.%zu", config_.work.c_str(), index), &w.setup, &error);
  w.result.description = w.setup.description;
  if (made == MakeResult::kNotApplicable) {
    w.result.notes.push_back("not applicable: " + error);
    return;
  }
  if (made == MakeResult::kFailed) {
    w.result.gaps.push_back("plain: the fixture could not be made: " + error);
    return;
  }
  zmxsim::vet::Run plain;
  plain.matrix = "plain";
  plain.id = "plain";
  std::string last;
  std::vector<std::string> count = {"--count-actions"};
  if (!config_.calls.empty()) count.insert(count.end(), {"--count-calls", config_.calls});
  bool checked = UpdateAndCheck(slot, w, count, &plain, &last);
  std::string actions, calls;
  if (!ReadFile(slot->run + "/records/actions.log", &actions) || !ParseActions(Stable(actions, *slot), &w.result.actions)) {
    w.result.gaps.push_back("plain: the update's writing actions could not be counted (" + last + ")");
  }
  if (!config_.calls.empty() &&
      (!ReadFile(slot->run + "/records/calls.log", &calls) || !ParseActions(Stable(calls, *slot), &w.result.calls))) {
    w.result.gaps.push_back("plain: the update's calls of the kinds " + config_.calls + " could not be counted (" + last + ")");
  }
  if (checked) {
    ClassifyPlainRun(&plain);
  } else {
    plain.outcome = "error";
    plain.why = plain.words;
  }
  if (!plain.ok) plain.reproduce = ReproRun(w.setup, count);
  // Each shard counts the update for itself; the plain run is recorded by one of them.
  if (index % static_cast<size_t>(config_.shards) == static_cast<size_t>(config_.shard - 1))
    w.result.runs.push_back(plain);
  w.picks = PickActions(config_.calls.empty() ? w.result.actions : w.result.calls, config_.stride, config_.at);
  w.ready = !w.result.actions.empty();
  AddTime(&Timing::setup, Now() - t0);
}

void Vetting::ErrorRun(const Task &t, Slot *slot) {
  CaseWork &w = *cases_[t.case_index];
  int repeat = RepeatOf(t.matrix);
  std::string spec = Format("%ld:%s%s", t.action, config_.errno_name.c_str(), repeat == 1 ? "" : Format(":%d", repeat).c_str());
  std::vector<std::string> fail = {"--fail-at", spec};
  if (!config_.calls.empty()) fail = {"--fail-call", config_.calls + ":" + spec};
  zmxsim::vet::Run r;
  r.matrix = t.matrix;
  // A failed call is numbered among the calls, not the actions: it has no place among the actions.
  r.id = Format("%s@%ld", config_.calls.empty() ? "fail" : "call", t.action);
  r.action = config_.calls.empty() ? t.action : 0;
  r.seq = t.action;
  std::string last;
  if (UpdateAndCheck(slot, w, fail, &r, &last)) {
    ClassifyFailedRun(repeat, &r);
    if (!config_.calls.empty()) ClassifyFailedCall(last, &r);
    if (last.find("before the failure at") != std::string::npos) r.why += (r.why.empty() ? "" : "; ") + std::string("not reached");
  } else {
    r.outcome = "error";
    r.why = r.words;
  }
  if (!r.ok) {
    r.reproduce = ReproRun(w.setup, fail);
    r.reproduce.push_back(ShellLine({"zmxsim", "boot-check", "RUN", "--reference", "FIX/app", "--patch",
                                     w.setup.patch_inside.empty() ? "PATCH" : "FIX/patch", "--patch-before", "FIX/patch"}));
    if (!last.empty()) r.why += " [" + last + "]";
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  w.result.runs.push_back(std::move(r));
}

// `zmxsim cut-states` of the run recorded in the slot, in mode kill or cache, without --rerun.
std::vector<std::string> Vetting::CutArgs(const Slot &slot, const CaseSetup &c, const std::string &mode) const {
  std::vector<std::string> argv = {config_.zmxsim, "cut-states", slot.run, "--reference", c.app};
  if (!c.patch_inside.empty() && caps_.patch_inside) argv.insert(argv.end(), {"--patch-inside", c.patch_inside, "--patch-before", c.patch});
  else argv.insert(argv.end(), {"--patch", c.patch_inside.empty() ? slot.patch : c.patch});
  // An update that stages no archive (a small update) is judged as boot-check judges its plain run.
  if (c.no_staging) argv.push_back("--no-staging");
  argv.insert(argv.end(), {"--mode", mode, "--subsets", std::to_string(config_.subsets), "--seed", std::to_string(config_.seed)});
  // Inside a run of equal actions the cuts are sampled as the error matrix samples its actions.
  if (config_.stride > 1) argv.insert(argv.end(), {"--sample", std::to_string(config_.stride)});
  return argv;
}

// The command that builds and checks cut id of a recording in RUN, from the cut-states command that found it.
std::string ReproCut(const std::vector<std::string> &argv, const Slot &slot, const CaseSetup &c, const std::string &id) {
  std::vector<std::string> cut = {"zmxsim"};
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string &a = argv[i];
    if (a == "--sample" || a == "--range") {
      ++i;
      continue;
    }
    cut.push_back(a == slot.run ? "RUN" : a == slot.patch ? "PATCH" : a == c.patch ? "FIX/patch" : a == c.app ? "FIX/app" : a);
  }
  cut.insert(cut.end(), {"--only", id, "--out", "STATE"});
  return ShellLine(cut);
}

void Vetting::CutMatrix(const Task &t, Slot *slot) {
  CaseWork &w = *cases_[t.case_index];
  const CaseSetup &c = w.setup;
  std::vector<std::string> record = {"--cache-disks", "--count-actions"};
  if (t.matrix == "kill") record.push_back("--settle-actions");
  std::string error;
  double t0 = Now();
  if (!Restore(*slot, c, &error)) {
    Gap(w, t.matrix + ": " + error);
    return;
  }
  double t1 = Now();
  AddTime(&Timing::restore, t1 - t0, &Timing::restores);
  std::string log = slot->dir + "/run.log";
  int rc = Spawn(RunArgs(*slot, c, record), log, config_.timeout_s);
  double t2 = Now();
  AddTime(&Timing::record, t2 - t1);
  if (rc != 0) Note(w, Format("%s: the recorded update ended with exit %d (%s)", t.matrix.c_str(), rc, Stable(LastLauncherLine(log), *slot).c_str()));
  std::vector<std::string> argv = CutArgs(*slot, c, t.matrix);
  std::vector<std::string> with_rerun = argv;
  // The second run needs the patch on the appliance's volume, so that each cut state holds it as the cut left it.
  const bool wants_rerun = t.matrix == "kill" && Wants("rerun");
  bool rerun = wants_rerun && caps_.rerun && !c.patch_inside.empty();
  if (rerun) {
    // About kSecondRuns of the kill cuts checked: a second run costs a whole update and a check.
    long stride = std::max<long>(1, static_cast<long>(w.picks.size() + 1) / kSecondRuns);
    with_rerun.insert(with_rerun.end(), {"--rerun", "--stride", std::to_string(stride), "--"});
    for (auto &a : SlotCommand(c, slot->patch)) with_rerun.push_back(a);
  }
  std::string out;
  rc = SpawnCapture(with_rerun, &out, kCutStatesTimeoutS);
  if (rerun && rc == 2 && out.find("usage") != std::string::npos && out.find("--rerun") == std::string::npos) {
    caps_.rerun = false;
    rerun = false;
    rc = SpawnCapture(argv, &out, kCutStatesTimeoutS);
  }
  if (wants_rerun && !rerun)
    Gap(w, c.patch_inside.empty() ? "rerun: the patch stays on the host, so the cut states do not hold it: no second run"
                                  : "rerun: cut-states has no --rerun, so no second run was made after the cuts");
  AddTime(&Timing::cuts, Now() - t2, &Timing::cut_matrices);
  if (rc != 0 && rc != 1) {
    // Its own messages say why; the rows it printed before still count.
    std::string why;
    for (const auto &line : SplitOn(out, '\n'))
      if (line.rfind("zmxsim: ", 0) == 0) why += (why.empty() ? "" : " ") + line.substr(8);
    Gap(w, Format("%s: cut-states ended with exit %d: ", t.matrix.c_str(), rc) + (why.empty() ? "no message" : why));
  }
  std::vector<zmxsim::vet::Run> rows;
  ParseCutRows(t.matrix, out, &rows);
  for (const auto &line : SplitOn(out, '\n'))
    if (line.rfind("# ", 0) == 0 && line.find("recording whole: no") != std::string::npos)
      Note(w, t.matrix + ": " + line.substr(2));
  auto repro = ReproRun(c, record);
  for (auto &r : rows) {
    r.words = Stable(r.words, *slot);
    if (r.outcome != "unbootable" && r.ok) continue;
    r.reproduce = repro;
    r.reproduce.push_back(ReproCut(argv, *slot, c, r.id));
    if (r.matrix == "rerun") {
      std::vector<std::string> again = {"zmxsim", "run", "STATE", "--fast-time", "--"};
      for (auto &a : SlotCommand(c, "PATCH")) again.push_back(a);
      r.reproduce.push_back(ShellLine(again));
    }
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  for (auto &r : rows) w.result.runs.push_back(std::move(r));
}

// The roll-backs worth cutting: of the runs of error1 (one failed action) that ended old, after a failure past
// the checks, in each step of the update the first, the last and every stride-th, in the order of the actions.
// A failure later in the same step leaves much the same to undo.
std::vector<Task> Vetting::RollbackTasks() {
  std::vector<Task> tasks;
  for (size_t ci = 0; ci < cases_.size(); ++ci) {
    const Case &c = cases_[ci]->result;
    std::vector<long> old;
    for (const auto &r : c.runs)
      if (r.matrix == "error1" && r.outcome == "old" && r.action > 0) old.push_back(r.action);
    std::sort(old.begin(), old.end());
    auto step_of = [&c](long n) {
      return n >= 1 && static_cast<size_t>(n) <= c.actions.size() ? c.actions[static_cast<size_t>(n) - 1].step : std::string();
    };
    for (size_t i = 0; i < old.size();) {
      const std::string step = step_of(old[i]);
      size_t end = i;
      while (end < old.size() && step_of(old[end]) == step) ++end;
      if (step != "checks" && !step.empty()) {
        for (size_t k = i; k < end; ++k)
          if (k == i || k + 1 == end || (k - i) % static_cast<size_t>(config_.stride) == 0)
            tasks.push_back({ci, "rollback", old[k], 1});
      }
      i = end;
    }
  }
  return tasks;
}

// The update with one action failing, recorded with disks that cache their writes, then cut in cache mode
// from the failed action on: every state the roll-back passes through. A cut that does not boot is one of the
// findings unless it lies where the design accepts one (the flash's writes in place, the renames of the boot
// image set), judged against the actions of this run, which after the failure are the roll-back's.
void Vetting::RollbackMatrix(const Task &t, Slot *slot) {
  CaseWork &w = *cases_[t.case_index];
  const CaseSetup &c = w.setup;
  const std::string fail = Format("%ld:%s", t.action, config_.errno_name.c_str());
  std::vector<std::string> record = {"--cache-disks", "--count-actions", "--fail-at", fail};
  std::string error;
  double t0 = Now();
  if (!Restore(*slot, c, &error)) {
    Gap(w, "rollback: " + error);
    return;
  }
  double t1 = Now();
  AddTime(&Timing::restore, t1 - t0, &Timing::restores);
  std::string log = slot->dir + "/run.log";
  int exit_status = Spawn(RunArgs(*slot, c, record), log, config_.timeout_s);
  std::string progress = ProgressRecord(slot->run);
  double t2 = Now();
  AddTime(&Timing::record, t2 - t1);
  Case recording;
  std::string actions;
  if (!ReadFile(slot->run + "/records/actions.log", &actions) || !ParseActions(Stable(actions, *slot), &recording.actions)) {
    Gap(w, Format("rollback: the actions of the run failed at %ld could not be read", t.action));
    return;
  }
  std::vector<std::string> argv = CutArgs(*slot, c, "cache");
  argv.insert(argv.end(), {"--range", Format("%ld..1000000000", t.action)});
  std::string out;
  int rc = SpawnCapture(argv, &out, kCutStatesTimeoutS);
  AddTime(&Timing::cuts, Now() - t2, &Timing::cut_matrices);
  if (rc != 0 && rc != 1) {
    std::string why;
    for (const auto &line : SplitOn(out, '\n'))
      if (line.rfind("zmxsim: ", 0) == 0) why += (why.empty() ? "" : " ") + line.substr(8);
    Gap(w, Format("rollback: cut-states of the run failed at %ld ended with exit %d: ", t.action, rc) +
               (why.empty() ? "no message" : why));
  }
  ParseCutRows("cache", out, &recording.runs);
  JudgeCuts(&recording);
  const std::string prefix = Format("fail@%ld:", t.action);
  auto repro = ReproRun(c, record);
  std::vector<zmxsim::vet::Run> rows;
  for (auto &r : recording.runs) {
    r.words = Stable(r.words, *slot);
    if (!r.ok) {
      const long next = r.action;
      std::string at = next == 0 ? "its end"
                       : static_cast<size_t>(next) <= recording.actions.size()
                           ? Format("its action %ld: ", next) + recording.actions[static_cast<size_t>(next) - 1].program +
                                 " " + recording.actions[static_cast<size_t>(next) - 1].call + " " +
                                 recording.actions[static_cast<size_t>(next) - 1].target
                           : Format("its action %ld", next);
      r.why = Format("%s, in the roll-back after the failure at %ld; cut before %s", r.why.c_str(), t.action, at.c_str());
      r.reproduce = repro;
      r.reproduce.push_back(ReproCut(argv, *slot, c, r.id));
    }
    r.matrix = "rollback";
    r.id = prefix + r.id;
    // The report places every cut of a roll-back at its failed action, in the order of the cuts.
    r.seq = t.action * 1000000 + r.seq;
    r.action = t.action;
    r.exit_status = exit_status;
    r.progress = progress;
    rows.push_back(std::move(r));
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  for (auto &r : rows) w.result.runs.push_back(std::move(r));
}

void Vetting::Pool(size_t count, const std::function<void(size_t, Slot *)> &fn, const std::function<double(size_t)> &weight,
                   const char *label) {
  std::atomic<size_t> next{0}, done{0};
  std::atomic<double> done_weight{0};
  double total_weight = 0;
  for (size_t i = 0; i < count; ++i) total_weight += weight(i);
  std::vector<std::thread> workers;
  size_t jobs = std::min(slots_.size(), std::max<size_t>(count, 1));
  for (size_t j = 0; j < jobs; ++j) {
    workers.emplace_back([&, j] {
      for (size_t i; (i = next++) < count;) {
        fn(i, &slots_[j]);
        double cur = done_weight.load();
        while (!done_weight.compare_exchange_weak(cur, cur + weight(i))) {
        }
        ++done;
      }
    });
  }
  double start = Now();
  if (config_.progress_bar) {
    while (done.load() < count) {
      double elapsed = Now() - start, w = done_weight.load();
      double left = w > 0 ? elapsed * (total_weight - w) / w : 0;
      constexpr int kWidth = 30;
      int filled = total_weight > 0 ? static_cast<int>(kWidth * w / total_weight) : 0;
      std::string bar(static_cast<size_t>(filled), '#');
      bar.resize(kWidth, '.');
      fprintf(stderr, "\r%-6s [%s] %zu done, %zu left, %s\033[K", label, bar.c_str(), done.load(), count - done.load(),
              w > 0 ? Format("about %d:%02d left", static_cast<int>(left) / 60, static_cast<int>(left) % 60).c_str()
                    : "estimating");
      fflush(stderr);
      usleep(250000);
    }
  }
  for (auto &t : workers) t.join();
  if (config_.progress_bar)
    fprintf(stderr, "\r%-6s %zu done in %.0f s\033[K\n", label, count, Now() - start);
}

bool Vetting::Run(Vet *vet) {
  double start = Now();
  std::vector<std::pair<std::string, std::string>> offered;
  caps_.fixture_tool = ListFixtures(config_.zmxsim, &offered);
  for (const auto &f : config_.fixtures) {
    bool known = caps_.fixture_tool ? std::any_of(offered.begin(), offered.end(), [&](const auto &o) { return o.first == f; })
                                    : f == "fresh";
    if (!known) {
      *error_ = "no fixture " + f + (caps_.fixture_tool ? ": zmxsim fixture list names them" : ": this simulator has only fresh");
      return false;
    }
  }
  if (!caps_.fixture_tool)
    vet->notes.push_back("this simulator has no `zmxsim fixture`: the fresh machine is made with `zmxsim create`, "
                         "the patch stays on the host");
  for (int j = 0; j < config_.jobs; ++j) {
    Slot s;
    s.dir = Format("%s/job.%d", config_.work.c_str(), j);
    s.run = s.dir + "/run";
    s.patch = s.dir + "/patch";
    if (!MkdirP(s.dir)) {
      *error_ = "cannot make " + s.dir;
      return false;
    }
    slots_.push_back(s);
  }
  for (const auto &model : config_.models) {
    for (const auto &fixture : config_.fixtures) {
      auto w = std::make_unique<CaseWork>();
      w->index = static_cast<int>(cases_.size());
      w->setup.model = w->result.model = model;
      w->setup.fixture = w->result.fixture = fixture;
      cases_.push_back(std::move(w));
    }
  }
  Pool(cases_.size(), [this](size_t i, Slot *slot) { SetUp(i, slot); }, [](size_t) { return 1.0; }, "setup");

  // Every shard lists the same tasks in the same order and takes every shards-th of them.
  size_t index = 0;
  std::vector<Task> all;
  for (size_t ci = 0; ci < cases_.size(); ++ci) {
    CaseWork &w = *cases_[ci];
    if (!w.ready) continue;
    double total = static_cast<double>(w.result.actions.size());
    // The roll-backs cut are those of error1's runs.
    std::vector<int> repeats = Wants("error") ? config_.repeats : std::vector<int>{};
    if (Wants("rollback") && config_.calls.empty() && std::find(repeats.begin(), repeats.end(), 1) == repeats.end())
      repeats.insert(repeats.begin(), 1);
    for (int repeat : repeats)
      for (long n : w.picks) all.push_back({ci, Format("%s%d", config_.calls.empty() ? "error" : "call", repeat), n, 1});
    if (Wants("kill") || Wants("rerun")) all.push_back({ci, "kill", 0, 2 + total / (Wants("rerun") ? 8 : 24)});
    if (Wants("cache")) all.push_back({ci, "cache", 0, 2 + total / 16});
  }
  for (auto &t : all)
    if (index++ % static_cast<size_t>(config_.shards) == static_cast<size_t>(config_.shard - 1)) tasks_.push_back(t);
  // The long cut matrices first, so that no job is left with one at the end.
  std::stable_sort(tasks_.begin(), tasks_.end(), [](const Task &a, const Task &b) { return a.weight > b.weight; });
  Pool(
      tasks_.size(),
      [this](size_t i, Slot *slot) {
        const Task &t = tasks_[i];
        if (t.matrix == "kill" || t.matrix == "cache") CutMatrix(t, slot);
        else ErrorRun(t, slot);
      },
      [this](size_t i) { return tasks_[i].weight; }, "runs");
  if (Wants("rollback")) {
    // Chosen from the runs of error1 that this shard ran, so the shards cut different roll-backs.
    tasks_ = RollbackTasks();
    Pool(
        tasks_.size(), [this](size_t i, Slot *slot) { RollbackMatrix(tasks_[i], slot); }, [](size_t) { return 1.0; },
        "rollbacks");
  }

  for (auto &w : cases_) {
    if (!w->ready && w->result.notes.empty() && w->result.gaps.empty()) w->result.gaps.push_back("plain: not run");
    if (w->result.notes.size() == 1 && w->result.notes[0].rfind("not applicable: ", 0) == 0 && w->result.runs.empty()) {
      vet->notes.push_back(w->result.model + " " + w->result.fixture + ": " + w->result.notes[0]);
      continue;
    }
    vet->cases.push_back(std::move(w->result));
  }
  timing_->wall = Now() - start;
  return true;
}

}  // namespace

bool RunVet(const RunnerConfig &config, Vet *vet, Timing *timing, std::string *error) {
  vet->patch = config.patch;
  vet->seed = config.seed;
  vet->stride = config.stride;
  vet->updater = config.updater;
  vet->errno_name = config.errno_name;
  vet->calls = config.calls;
  vet->subsets = config.subsets;
  Vetting v(config, timing, error);
  return v.Run(vet);
}

}  // namespace zmxsim::vet
