// `zmxsim cut-states RUNDIR --reference REFDIR (--patch PATCH | --patch-inside PATH) [--patch-before COPY]
//                    [--no-staging] --mode kill|cache [--subsets K] [--seed S] [--only ID --out STATEDIR
//                    [--build-only]] [--range N..M] [--rerun [--stride K] [--jobs J] -- COMMAND [ARG...]]`
// Checks every power cut of one recorded update: builds the disks and flash of each cut from RUNDIR's
// recording (see cut_state.h) on top of REFDIR (the appliance before the update), and runs
// `zmxsim boot-check --replay` on each distinct state. One line per cut:
//   MODE ID NEXT_ACTION BOOTABLE WORDS [rerun=EXIT:STATE] [=ID]
// where WORDS are boot-check's words without bootable=, and "=ID" names the earlier cut whose state was
// the same. Each part (boot partition, flash, staged archive, recover patch, the patch on its volume) is
// examined once per distinct content of its region: a state whose parts were all seen before is not
// checked again. Then the windows (cut_state_windows.h), "# N cuts, M states checked, recording whole:
// yes|no", and with --rerun the cuts after which the update run again did not finish it.
// With --only, builds that one cut's state into STATEDIR (an appliance `zmxsim run` boots) and checks it;
// with --build-only it is not checked (boot-check --replay changes the images it mounts) and the line
// says "-" for the result.
// --no-staging is boot-check's (an update that stages no system archive: a small or group update), for
// every check, the reruns' too.
// --range N..M checks only the cuts whose next action lies from N to M (the end counts as the action after
// the last); the rest of the output is about those.
// --sample K checks, inside each run of equal actions (one program, call and target in a row, such as the
// block writes of one copy), only the cuts before its first and last action and before every K-th; the
// other cuts get no row, and "# sampled ..." says how many were left out.
// --rerun boots every cut state (every K-th with --stride K, and always the first and the last) with
// `zmxsim run STATE --fast-time -- COMMAND...`, then boot-checks it as a new update. The patch must lie on
// a volume of the appliance (--patch-inside), so that each state holds it as the cut left it. --jobs J runs
// J of them at a time; each row is printed once its rerun has ended.
// A state that boot-check could not examine gets "?" for BOOTABLE and, after its row, "# unexamined ID:
// WHY" (also on standard error). boot-check and the reruns run this very program (SelfExe()).
// Exit status 0 when every cut boots (and every rerun finishes the update), 1 otherwise, 2 for bad usage,
// a recording that cannot be read, or a state not examined; every exit 2 says why on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "boot_facts.h"
#include "cut_state.h"
#include "cut_state_rerun.h"
#include "cut_state_windows.h"
#include "subcommands.h"
#include "util.h"

namespace zmxsim {
namespace {

struct Options {
  std::string rundir, reference, patch, patch_inside, patch_before, mode, only, out;
  int subsets = 0;
  std::uint64_t seed = 1;
  bool build_only = false;
  bool rerun = false;
  bool no_staging = false;
  std::uint64_t stride = 1;
  std::uint64_t jobs = 1;  // reruns at a time
  std::uint64_t sample = 1;  // --sample: every K-th cut inside a run of equal actions
  long first = 0, last = 0;  // --range: the cuts whose next action lies in first..last (0: no limit)
  std::vector<std::string> command;  // after "--"
  // The patch options of boot-check, and what the update stages.
  std::vector<std::string> PatchArgs() const {
    std::vector<std::string> args;
    if (!patch.empty()) args = {"--patch", patch};
    if (!patch_inside.empty()) args = {"--patch-inside", patch_inside};
    if (!patch_before.empty()) args.insert(args.end(), {"--patch-before", patch_before});
    if (no_staging) args.push_back("--no-staging");
    return args;
  }
};

int Usage() {
  Error("cut-states: usage: zmxsim cut-states RUNDIR --reference REFDIR (--patch PATCH | --patch-inside PATH) "
        "[--patch-before COPY] [--no-staging] --mode kill|cache [--subsets K] [--seed S] [--only ID --out STATEDIR [--build-only]] "
        "[--range N..M] [--sample K] [--rerun [--stride K] [--jobs J] -- COMMAND [ARG...]]");
  return kExitUsage;
}

// An absolute path for a folder given on the command line (a relative one would leave links dangling).
std::string Absolute(const std::string &path) {
  char real[PATH_MAX];
  return !path.empty() && realpath(path.c_str(), real) ? std::string(real) : path;
}

int ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t n = 0;
    if (a == "--") {
      o->command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 < argc && (a == "--reference" || a == "--patch" || a == "--patch-inside" || a == "--patch-before" ||
                         a == "--mode" || a == "--only" || a == "--out")) {
      std::string v = argv[++i];
      (a == "--reference"      ? o->reference
       : a == "--patch"        ? o->patch
       : a == "--patch-inside" ? o->patch_inside
       : a == "--patch-before" ? o->patch_before
       : a == "--mode"         ? o->mode
       : a == "--only"         ? o->only
                               : o->out) = v;
    } else if (a == "--subsets" && i + 1 < argc && ParseUint(argv[i + 1], &n) && n <= 1000) {
      o->subsets = static_cast<int>(n);
      ++i;
    } else if (a == "--seed" && i + 1 < argc && ParseUint(argv[i + 1], &n)) {
      o->seed = n;
      ++i;
    } else if (a == "--stride" && i + 1 < argc && ParseUint(argv[i + 1], &n) && n > 0) {
      o->stride = n;
      ++i;
    } else if (a == "--sample" && i + 1 < argc && ParseUint(argv[i + 1], &n) && n > 0) {
      o->sample = n;
      ++i;
    } else if (a == "--range" && i + 1 < argc) {
      const auto ends = SplitOn(argv[++i], '.');
      uint64_t from = 0, to = 0;
      if (ends.size() != 3 || !ends[1].empty() || !ParseUint(ends[0], &from) || !ParseUint(ends[2], &to) || from > to ||
          from == 0)
        return Usage();
      o->first = static_cast<long>(from);
      o->last = static_cast<long>(to);
    } else if (a == "--jobs" && i + 1 < argc && ParseUint(argv[i + 1], &n) && n > 0 && n <= 64) {
      o->jobs = n;
      ++i;
    } else if (a == "--build-only") {
      o->build_only = true;
    } else if (a == "--rerun") {
      o->rerun = true;
    } else if (a == "--no-staging") {
      o->no_staging = true;
    } else if (!a.empty() && a[0] != '-' && o->rundir.empty()) {
      o->rundir = a;
    } else {
      return Usage();
    }
  }
  if (o->rundir.empty() || o->reference.empty() || o->patch.empty() == o->patch_inside.empty() ||
      (!o->patch_inside.empty() && o->patch_before.empty()) || (o->mode != "kill" && o->mode != "cache") ||
      o->only.empty() != o->out.empty() || (o->build_only && o->only.empty()) || o->rerun == o->command.empty() ||
      (o->rerun && !o->only.empty()) || ((o->first || o->sample > 1) && !o->only.empty())) {
    return Usage();
  }
  if (o->rerun && o->patch_inside.empty()) {
    Error("cut-states: --rerun needs the patch on a volume of the appliance (--patch-inside PATH --patch-before "
          "COPY): only then does each cut state hold the patch directory as the cut left it");
    return kExitUsage;
  }
  for (std::string *path : {&o->rundir, &o->reference, &o->patch, &o->patch_before}) *path = Absolute(*path);
  return 0;
}

// What a program said on standard error ("zmxsim: " lines, joined), else its last line; empty when silent.
std::string Messages(const std::string &out) {
  std::string said, last;
  for (const auto &line : SplitOn(out, '\n')) {
    if (line.rfind("zmxsim: ", 0) == 0) said += (said.empty() ? "" : "; ") + line.substr(8);
    if (!Trim(line).empty()) last = Trim(line);
  }
  return said.empty() ? last : said;
}

// Runs boot-check on a state for the given parts. True with *facts when it examined the state (exit 0
// or 1); false with *why = how it ended and what it said.
bool BootCheck(const std::string &state, const Options &o, const std::string &parts, MachineFacts *facts,
               std::string *why) {
  std::vector<std::string> argv = {SelfExe(), "boot-check", state, "--reference", o.reference,
                                   "--replay", "--facts", "--parts", parts};
  for (const auto &a : o.PatchArgs()) argv.push_back(a);
  std::string out, facts_line;
  int rc = RunProgram(argv, &out);
  // The facts are its one line on standard output; its own messages start with "zmxsim: ".
  for (const auto &line : SplitOn(out, '\n')) {
    if (line.rfind("zmxsim: ", 0) != 0 && facts_line.empty()) facts_line = line;
  }
  *facts = ParseFacts(facts_line);
  if (rc == 0 || rc == 1) return true;
  const std::string said = Messages(out);
  *why = Format("boot-check exited %d%s%s", rc, said.empty() ? " and said nothing" : ": ", said.c_str());
  return false;
}

// The actions whose cuts --sample K leaves out: in each run of equal actions of actions.log ("N PID PROGRAM
// CALL TARGET" lines), all but the first, the last and every K-th. Empty when the log cannot be read.
std::set<long> ActionsLeftOut(const std::string &actions_log, std::uint64_t k) {
  std::string text;
  std::set<long> left_out;
  if (!ReadFile(actions_log, &text)) return left_out;
  std::vector<std::pair<long, std::string>> actions;  // number, what it did and to what
  for (const auto &line : SplitOn(text, '\n')) {
    const auto words = SplitOn(line, ' ');
    uint64_t n = 0;
    if (words.size() < 3 || !ParseUint(words[0], &n)) continue;
    const std::size_t what = line.find(' ', line.find(' ') + 1);
    actions.push_back({static_cast<long>(n), line.substr(what + 1)});
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0 && actions[i].second != actions[i - 1].second) start = i;
    const bool last_of_run = i + 1 == actions.size() || actions[i + 1].second != actions[i].second;
    if (i != start && !last_of_run && (i - start) % k != 0) left_out.insert(actions[i].first);
  }
  return left_out;
}

// The files of a "missing:F,...;changed:..." patch word that are missing.
std::set<std::string> MissingFiles(const std::string &patch) {
  std::set<std::string> files;
  for (const auto &part : SplitOn(patch, ';')) {
    if (part.rfind("missing:", 0) != 0) continue;
    for (const auto &f : SplitOn(part.substr(8), ',')) files.insert(f);
  }
  return files;
}

class Checker {
 public:
  Checker(const Options &o, CutStates *states, const std::string &scratch)
      : o_(o), states_(states), scratch_(scratch) {}
  ~Checker() {
    for (auto &job : running_) job.thread.join();
  }
  Checker(const Checker &) = delete;
  Checker &operator=(const Checker &) = delete;

  // Checks every cut (or the one of --only); false with *error set when a state cannot be built.
  bool Run(const std::vector<CutPoint> &points, std::string *error);
  int checked() const { return checked_; }
  int worst() const { return worst_; }
  // The cuts whose state boot-check could not examine, and the first of them.
  int unexamined() const { return unexamined_; }
  const std::string &first_unexamined() const { return first_unexamined_; }
  bool found() const { return found_; }
  const std::vector<CutRow> &rows() const { return rows_; }
  // Prints the reruns that did not finish the update; false when there was one.
  bool PrintRerunFindings() const;
  // The cuts --sample left out.
  int skipped() const { return skipped_; }

 private:
  // The words of point p (boot-check run on the parts not seen before); false when it could not be built.
  bool RunCuts(const std::vector<CutPoint> &points, std::string *error);  // Run without the final wait
  // *why is set when boot-check could not examine the state (then *words are those of the parts it had).
  bool Check(const CutPoint &p, MachineWords *words, std::string *why, std::string *error);
  // Starts the rerun of point p (or takes that of same_as, the same state), at most --jobs at a time.
  bool RunAgain(const CutPoint &p, const std::string &same_as, std::string *error);
  // Waits for the oldest rerun still running.
  void JoinOldest();
  // Prints the rows whose reruns have ended, in order.
  void Flush();

  const Options &o_;
  CutStates *states_;
  std::string scratch_;
  // Per part, the facts found for each content of its region.
  std::map<std::string, std::map<std::vector<std::size_t>, PartFacts>> part_facts_;
  std::map<std::vector<std::size_t>, std::string> first_id_;
  struct Job {
    std::string id, state;
    std::thread thread;
  };
  std::deque<Job> running_;
  std::map<std::string, std::unique_ptr<Rerun>> results_;  // by the id of the cut run again
  std::set<std::string> done_;                             // those whose run has ended
  std::map<std::string, std::string> rerun_of_;            // cut id -> the id whose result it takes
  std::vector<std::string> rerun_order_;
  struct Row {
    std::string head, tail, rerun;  // rerun: the cut id of the rerun word between them, or ""
    std::string why;                // why the state could not be examined, or ""
  };
  std::deque<Row> unprinted_;
  int serial_ = 0;
  std::vector<CutRow> rows_;
  int checked_ = 0, worst_ = 0, unexamined_ = 0, skipped_ = 0;
  std::string first_unexamined_;
  bool found_ = false;
};

bool Checker::Check(const CutPoint &p, MachineWords *words, std::string *why, std::string *error) {
  auto keys = states_->PartKeys(p);
  if (!o_.patch_before.empty() && !keys.count("patch")) keys["patch"] = {};  // a patch on the host
  std::string need;
  for (const auto &[part, key] : keys) {
    // A subset of the cached writes leaves the root as it is: it has no cache.
    const bool subset_changes = p.subset && part != "reboot";
    if (subset_changes || !o_.only.empty() || !part_facts_[part].count(key)) need += (need.empty() ? "" : ",") + part;
  }
  MachineFacts facts;
  if (!need.empty()) {
    if (!states_->Advance(p.applied, error)) return false;
    const std::string state = o_.only.empty() ? scratch_ + "/state" : o_.out;
    const auto need_parts = SplitOn(need, ',');
    if (!states_->Materialize(p, o_.seed, state, error, o_.only.empty() ? &need_parts : nullptr)) return false;
    if (!o_.only.empty() && !CompleteAppliance(state, o_.rundir, o_.reference, error)) return false;
    if (o_.build_only) return true;
    MachineFacts found;
    const bool examined = BootCheck(state, o_, need, &found, why);
    if (o_.only.empty()) RemoveTree(state);
    ++checked_;
    for (const auto &part : need_parts) {
      facts[part] = found[part];
      if (examined && !p.subset) part_facts_[part][keys[part]] = found[part];
    }
  }
  for (const auto &[part, key] : keys) {
    if (!facts.count(part) && part_facts_[part].count(key)) facts[part] = part_facts_[part][key];
  }
  *words = Summarize(facts);
  return true;
}

bool Checker::RunAgain(const CutPoint &p, const std::string &same_as, std::string *error) {
  rerun_order_.push_back(p.id);
  if (auto earlier = rerun_of_.find(same_as); !same_as.empty() && earlier != rerun_of_.end()) {
    rerun_of_[p.id] = earlier->second;  // the same disks and flash: the same second run
    return true;
  }
  while (running_.size() >= o_.jobs) JoinOldest();
  if (!states_->Advance(p.applied, error)) return false;
  const std::string state = scratch_ + Format("/rerun%d", ++serial_);
  if (!states_->Materialize(p, o_.seed, state, error) || !CompleteAppliance(state, o_.rundir, o_.reference, error))
    return false;
  Rerun *result = (results_[p.id] = std::make_unique<Rerun>()).get();
  rerun_of_[p.id] = p.id;
  std::vector<std::string> command = o_.command, patch = o_.PatchArgs();
  std::string reference = o_.reference;
  running_.push_back({p.id, state, std::thread([=] { *result = RerunState(state, command, reference, patch); })});
  return true;
}

void Checker::JoinOldest() {
  Job &job = running_.front();
  job.thread.join();
  RemoveTree(job.state);
  done_.insert(job.id);
  running_.pop_front();
  Flush();
}

void Checker::Flush() {
  while (!unprinted_.empty()) {
    const Row &row = unprinted_.front();
    std::string word;
    if (!row.rerun.empty()) {
      const std::string &source = rerun_of_.at(row.rerun);
      if (!done_.count(source)) break;
      const Rerun &r = *results_.at(source);
      word = Format(" rerun=%d:%s", r.exit_status, r.state.c_str());
    }
    printf("%s%s%s\n", row.head.c_str(), word.c_str(), row.tail.c_str());
    if (!row.why.empty()) printf("# unexamined %s\n", row.why.c_str());
    unprinted_.pop_front();
  }
  fflush(stdout);
}

bool Checker::Run(const std::vector<CutPoint> &points, std::string *error) {
  bool ok = RunCuts(points, error);
  while (!running_.empty()) JoinOldest();
  return ok;
}

bool Checker::RunCuts(const std::vector<CutPoint> &points, std::string *error) {
  // The cuts to check: all, one (--only), or those of --range (the end counts as the action after the last).
  long actions = 0;
  for (const auto &p : points) actions = std::max(actions, p.next_action);
  std::set<long> sampled_out;
  if (o_.sample > 1) sampled_out = ActionsLeftOut(o_.rundir + "/records/actions.log", o_.sample);
  std::vector<bool> chosen;
  for (const auto &p : points) {
    const long next = p.next_action ? p.next_action : actions + 1;
    bool in_range = o_.only.empty() ? !o_.first || (next >= o_.first && next <= o_.last) : p.id == o_.only;
    // A cut after the last action, or before one the log does not list, is always checked.
    const bool left_out = in_range && sampled_out.count(p.next_action) != 0;
    if (left_out) ++skipped_;
    chosen.push_back(in_range && !left_out);
  }
  const std::size_t last = chosen.rend() - std::find(chosen.rbegin(), chosen.rend(), true) - 1;
  std::size_t ordinal = 0;  // among the chosen cuts, for the reruns' stride
  for (std::size_t i = 0; i < points.size(); ++i) {
    const CutPoint &p = points[i];
    if (!chosen[i]) {
      if (!states_->Advance(p.applied, error)) return false;
      continue;
    }
    found_ = true;
    std::string same_id;
    std::vector<std::size_t> whole = p.applied;  // the disks, the flash and the root
    whole.push_back(states_->RootKey(p));
    if (auto f = first_id_.find(whole); !p.Derived() && f != first_id_.end()) same_id = f->second;
    MachineWords w;
    std::string why;
    if (!Check(p, &w, &why, error)) return false;
    const bool examined = why.empty();
    if (!examined) {
      Error("cut-states: %s: the state could not be examined: %s", p.id.c_str(), why.c_str());
      if (unexamined_++ == 0) first_unexamined_ = p.id;
    }
    if (o_.build_only) {
      printf("%s %s %ld -\n", o_.mode.c_str(), p.id.c_str(), p.next_action);
      return true;
    }
    if (!p.Derived()) first_id_.emplace(whole, p.id);
    const bool rerun = o_.rerun && (ordinal++ % o_.stride == 0 || i == last);
    if (rerun && !RunAgain(p, same_id, error)) return false;
    if (!examined) worst_ = 2;
    else if (!w.bootable && worst_ == 0) worst_ = 1;
    rows_.push_back({p.id, p.next_action, p.subset != 0, w.bootable, w.state == "mixed", w.clean});
    unprinted_.push_back({Format("%s %s %ld %s %s", o_.mode.c_str(), p.id.c_str(), p.next_action,
                                 !examined ? "?" : w.bootable ? "yes" : "no", w.Line(false).c_str()),
                          same_id.empty() ? "" : " =" + same_id, rerun ? p.id : "",
                          examined ? "" : p.id + ": " + why});
    Flush();
    if (!o_.only.empty()) break;
  }
  return true;
}

bool Checker::PrintRerunFindings() const {
  // What a whole update takes out of the patch directory (moved to the volume) may be missing; more may not.
  // The recorded run's own appliance is the whole update's end.
  std::vector<std::string> argv = {SelfExe(), "boot-check", o_.rundir, "--reference", o_.reference,
                                   "--facts", "--parts", "patch"};
  for (const auto &a : o_.PatchArgs()) argv.push_back(a);
  std::string out;
  RunProgram(argv, &out);
  const std::set<std::string> consumed = MissingFiles(ParseFacts(out.substr(0, out.find('\n')))["patch"]["patch"]);
  int findings = 0;
  for (const auto &id : rerun_order_) {
    const Rerun &r = *results_.at(rerun_of_.at(id));
    std::string why;
    if (r.exit_status != 0)
      why += Format("; the update exited %d", r.exit_status) + (r.said.empty() ? "" : " (" + r.said + ")");
    if (r.state == "?") why += "; boot-check could not examine the result";
    if (r.state != "new") why += "; state=" + r.state;
    if (r.clean != "yes") why += "; not clean";
    for (const auto &f : MissingFiles(r.patch)) {
      if (!consumed.count(f)) why += "; patch file " + f + " missing";
    }
    if (why.empty()) continue;
    ++findings;
    printf("# rerun %s %d:%s: %s | %s\n", id.c_str(), r.exit_status, r.state.c_str(), why.substr(2).c_str(),
           r.line.c_str());
  }
  printf("# rerun: %zu states run again, %d did not end wholly new\n", rerun_order_.size(), findings);
  return findings == 0;
}

}  // namespace

int CmdCutStates(int argc, char **argv) {
  Options o;
  if (int rc = ParseOptions(argc, argv, &o); rc != 0) return rc;
  if (geteuid() != 0) {
    Error("cut-states: must run as root (boot-check mounts the partitions)");
    return kExitUsage;
  }
  CutStates states;
  std::string error;
  if (!states.Load(o.rundir, &error)) {
    Error("cut-states: %s", error.c_str());
    return kExitUsage;
  }
  if (o.mode == "kill" && !states.settled()) {
    Error("cut-states: %s was not recorded with --settle-actions: its kill states cannot be built", o.rundir.c_str());
    return kExitUsage;
  }
  // The patch's volume is one more part whose region decides its word.
  std::vector<std::pair<std::string, std::string>> extra;
  if (!o.patch_inside.empty()) {
    Appliance ref;
    const VolumeDesc *v = LoadAppliance(o.reference, &ref, &error) ? VolumeHolding(ref, o.patch_inside) : nullptr;
    if (!v) {
      Error("cut-states: %s", error.empty() ? (o.patch_inside + " is on no volume of the appliance").c_str() : error.c_str());
      return kExitUsage;
    }
    extra.push_back({"patch", v->device});
  }
  const char *tmp = getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/zmxsim-cut-states.XXXXXX";
  if (!mkdtemp(scratch.data())) {
    Error("cut-states: cannot create a scratch directory");
    return kExitUsage;
  }
  auto fail = [&](const std::string &why) {
    RemoveTree(scratch);
    Error("cut-states: %s", why.c_str());
    return kExitUsage;
  };
  if (!states.Start(o.reference, scratch + "/work", &error)) return fail(error);
  auto points = o.mode == "kill" ? states.KillPoints() : states.CachePoints(o.subsets);
  if (!states.LoadParts(o.reference, &error, extra)) return fail(error);
  Checker checker(o, &states, scratch);
  if (!checker.Run(points, &error)) return fail(error);
  if (!checker.found()) return fail(o.only.empty() ? "no cut in the range" : "no cut " + o.only + " in this recording");
  int worst = checker.worst();
  if (o.only.empty()) {
    PrintWindows(checker.rows(), o.rundir + "/records/actions.log");
    if (o.sample > 1)
      printf("# sampled every %llu-th cut inside runs of equal actions: %d cuts left out\n",
             static_cast<unsigned long long>(o.sample), checker.skipped());
    std::string diff;
    bool whole = states.MatchesRun(&diff);
    printf("# %zu cuts, %d states checked, recording whole: %s\n", checker.rows().size(), checker.checked(),
           whole ? "yes" : ("no (" + diff + " differs)").c_str());
    if (o.rerun && !checker.PrintRerunFindings() && worst == 0) worst = 1;
  }
  if (checker.unexamined() > 0) {
    Error("cut-states: %d of the cuts checked could not be examined (the first: %s); their rows say \"?\" and a "
          "line \"# unexamined ID: WHY\" follows each",
          checker.unexamined(), checker.first_unexamined().c_str());
  }
  RemoveTree(scratch);
  return worst;
}

}  // namespace zmxsim
