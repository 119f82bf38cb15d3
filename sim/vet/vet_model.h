// What a vet found: the writing actions of each model and fixture's update, every run of every matrix, and
// what follows from them (windows of cuts, verdicts). Everything here is derived from the actions and the
// runs alone, so a vet that ran in shards and one that ran whole give the same outputs.
#pragma once

#include <string>
#include <vector>

namespace zmxsim::vet {

struct Case;

// The matrices, in the order they are shown: plain, errorK (K actions in a row failed; error1 and error3 by
// default), callK (K calls of the kinds given failed), kill, cache, rerun, rollback (the cache cuts of the
// roll-backs of failed runs).
// The matrices that a case's runs or gaps name, in the order above (errorK and callK by K).
std::vector<std::string> MatricesOf(const Case &c);
// How many actions or calls in a row an errorK or callK matrix fails (K); 0 for other matrices.
int RepeatOf(const std::string &matrix);

struct Action {
  long n = 0;
  std::string program, call, target;
  std::string step;  // "boot images", "flash", "recover patch", "staging", "reboot replacement", or bookkeeping
};

// One run of the update, one cut state, or the second run after a cut.
struct Run {
  std::string matrix;   // one of the matrices above
  std::string id;       // "plain", "fail@N", the cut's id ("kill@N", "cache@N.f2", "cache@N~1"), or for a
                        // roll-back's cut the failed run's and the cut's ("fail@N:cache@M.f2")
  long action = 0;      // the failed action (also of a roll-back's cut), or the action a cut comes before
                        // (0: after the last)
  long seq = 0;         // order within the matrix: the action of a failed run, the row of a cut
  std::string outcome;  // old, new, mixed, unbootable, false-success, patch-lost, crash, timeout, error
  bool ok = false;      // meets the promise (an unbootable cut inside an accepted window is ok)
  int exit_status = -1;
  std::string progress;                // final progress record ("R:0", "P:-16"), "-" when none
  std::string words;                   // boot-check's words
  std::string why;                     // for a run that is not ok
  std::vector<std::string> reproduce;  // commands, for runs that are not ok
};

struct Window {
  std::string matrix, kind;  // kind: unbootable, mixed, unclean
  std::string first_id, last_id;
  long open_action = 0, close_action = 0;  // the actions that ran while the cuts of the window were possible
  int cuts = 0;
  int width = 0;      // actions
  std::string steps;  // the steps the window's actions belong to, joined by ", "
  bool accepted = false;
};

struct Case {
  std::string model, fixture, description;
  std::vector<Action> actions;
  std::vector<Action> calls;  // with --calls: the calls of those kinds, numbered on their own (calls.log)
  std::vector<Run> runs;
  std::vector<std::string> notes;  // what was done differently, and why
  std::vector<std::string> gaps;   // matrices or checks that could not be run: the case is incomplete
  // Derived by Summarize():
  std::vector<Window> windows;
  bool pass = false;
};

struct Vet {
  std::string patch;
  unsigned long long seed = 1;
  int stride = 1;
  std::string updater;           // with no patch: the updater put in each fixture's default patch
  std::string errno_name = "EIO";  // what the failed actions or calls return
  std::string calls;             // the kinds of call failed instead of actions ("" for actions)
  int subsets = 2;               // random subsets at each cache cut
  std::vector<Case> cases;
  std::vector<std::string> notes;
  bool pass = false;  // derived
};

// The step an action belongs to, from its call and target; "" for the progress and log records and other
// bookkeeping, which the timeline shows within the step around them.
std::string StepOf(const std::string &call, const std::string &target);

// The target with what differs from run to run made the same: random suffixes of temporary names, after a
// name that has a dot of its own (".zImage.9bd51cc2" -> ".zImage.XXXXXXXX", ".ZarnUpgrade.tar.nAdHnp" ->
// ".ZarnUpgrade.tar.XXXXXX", "checksum.zarn.recover.bptmoq" -> "checksum.zarn.recover.XXXXXX") and the
// numbers of deleted files ("/tmp/#190 (deleted)" -> "/tmp/#N (deleted)").
std::string StableTarget(const std::string &target);

// Parses actions.log lines ("N PID PROGRAM CALL TARGET"); steps filled, bookkeeping given the step before it
// ("checks" before the first step). Returns false on a malformed line.
[[nodiscard]] bool ParseActions(const std::string &text, std::vector<Action> *actions);

// Whether a cut window that spans these actions is one the design accepts: besides progress and log records,
// only flash writes, erases and flash requests in place, or renames of the boot image set.
bool AcceptedSpan(const std::vector<Action> &actions, long open_action, long close_action);

// Decides the kill and cache cuts of c->runs against c->actions (the actions of the run they cut): fills
// c->windows (runs of consecutive cuts of one kind) and the ok of each cut: an unbootable one is ok inside an
// accepted window (a subset state: of an accepted cut, or right after an accepted action).
void JudgeCuts(Case *c);

// Sorts the runs, fixes cut runs' ok from the windows (JudgeCuts), fills pass of every case and of the vet.
void Summarize(Vet *vet);

// Number of runs of a case in a matrix with the given outcome, and in all.
int CountOutcome(const Case &c, const std::string &matrix, const std::string &outcome);
int CountRuns(const Case &c, const std::string &matrix);
// Outcomes of a matrix's runs, in order of first appearance in a fixed order of severity.
std::vector<std::string> Outcomes(const Case &c, const std::string &matrix);

// One line: "x86 fresh: PASS  error1 83: old 60 new 23 | ... | windows: unbootable 4 actions at boot images (accepted)".
std::string VerdictLine(const Case &c);

// Sorts a run of an error matrix that exited 0 after its failed call (the launcher's last line, "zmxsim: call
// failed with ERRNO: N PID PROGRAM CALL TARGET"): a failed sync or close may have lost data that the update
// counts on, so the run is a false success, unless it was of the update's log (/var/log) or progress record
// (/tmp, a memory file system on the appliance). Other runs are left as they are.
void ClassifyFailedCall(const std::string &last_line, Run *run);

// Runs sort by matrix, then seq, then id.
bool RunBefore(const Run &a, const Run &b);

}  // namespace zmxsim::vet
