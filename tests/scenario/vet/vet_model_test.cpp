// What the vet makes of its runs: the class of each failed run, the rows of a cut matrix, the windows of cuts
// and which of them the design accepts, the sampled actions, and results.json read back as written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vet_classify.h"
#include "vet_json.h"
#include "vet_model.h"
#include "vet_cases.h"

namespace {

using namespace zmxsim::vet;
using VetRun = zmxsim::vet::Run;  // testing::Test has a Run() of its own

// Each row is a run after an injected fault: its exit status, progress record and state words, and
// how often the fault repeats. It also gives the outcome and ok flag that ClassifyFailedRun must
// set. For example, exit 16 with P:-21 and an old state is "bad-exit" after one failure but "old"
// after three, and exit 0 with the state still old is "false-success".
TEST(VetClassify, FailedRunsSortedByWhatTheyLeave) {
  struct Row {
    int exit_status;
    const char *progress, *words;
    // Passed as ClassifyFailedRun's first argument: how many times the fault repeats.
    int repeat;
    const char *outcome;
    bool ok;
  };
  const Row rows[] = {
      {0, "R:0", "boot=new bootable=yes patch=intact state=new", 1, "new", true},
      // The volume had no room to unpack: the update moved the archive out of the patch.
      {0, "R:0", "boot=new bootable=yes patch=missing:hda1.tgz state=new", 1, "new", true},
      {16, "P:-16", "boot=old bootable=yes patch=intact state=old", 1, "old", true},
      {0, "R:0", "boot=old bootable=yes patch=intact state=old", 1, "false-success", false},
      {0, "C:50", "boot=new bootable=yes patch=intact state=new", 1, "false-success", false},
      {16, "P:-16", "boot=mixed bootable=no patch=intact state=mixed", 1, "unbootable", false},
      {16, "P:-16", "boot=new bootable=yes patch=intact state=mixed", 1, "mixed", false},
      {16, "P:-16", "boot=old bootable=yes patch=missing:zImage state=old", 1, "patch-lost", false},
      {16, "P:-21", "boot=old bootable=yes patch=intact state=old", 1, "bad-exit", false},
      // Three failures in a row fail the progress record's own writes: the record does not decide.
      {16, "P:-21", "boot=old bootable=yes patch=intact state=old", 3, "old", true},
      {42, "P:-42", "boot=old bootable=yes patch=intact state=old", 1, "bad-exit", false},
      {139, "P:30", "boot=old bootable=yes patch=intact state=old", 1, "crash", false},
      // A failed reboot replacement: the updater's own 255, not a signal.
      {255, "C:-255", "boot=old bootable=yes patch=intact state=old", 1, "old", true},
      {124, "P:30", "boot=old bootable=yes patch=intact state=old", 1, "timeout", false},
  };
  for (const auto &row : rows) {
    VetRun r;
    r.exit_status = row.exit_status;
    r.progress = row.progress;
    r.words = row.words;
    ClassifyFailedRun(row.repeat, &r);
    EXPECT_EQ(r.outcome, row.outcome) << row.exit_status << " " << row.progress << " " << row.words;
    EXPECT_EQ(r.ok, row.ok) << row.words;
    // why is empty exactly when the run is ok, so every finding carries its reason.
    EXPECT_EQ(r.why.empty(), row.ok) << r.why;
  }
  // Exit 16 with an old, bootable state passes as "old" after a fault above, but ClassifyPlainRun,
  // for a run with no fault injected, must not accept it.
  VetRun failed;
  failed.exit_status = 16;
  failed.progress = "P:-16";
  failed.words = "bootable=yes patch=intact state=old";
  ClassifyPlainRun(&failed);
  EXPECT_FALSE(failed.ok) << "a plain update that fails is a finding";
}

// Each row starts from a run that ClassifyFailedRun calls "new", and ClassifyFailedCall then reads
// the simulator's last line about the failed call. In these rows only an fsync or close under
// /volume1 makes it "false-success". Failures on the log, the progress record, a mkdir, or a
// command that ended before the failure keep "new".
TEST(VetClassify, SuccessAfterAFailedSyncOrCloseOfDataIsFalse) {
  const struct {
    const char *last_line;
    const char *outcome;
  } rows[] = {
      {"zmxsim: call failed with EIO: 5 41 updater fsync /volume1", "false-success"},
      {"zmxsim: 3 calls failed with EIO from: 9 41 cp close /volume1/zarnb@ckup/.zImage.XXXXXXXX", "false-success"},
      // The update's log and progress record: a memory file system, or nothing the update counts on.
      {"zmxsim: call failed with EIO: 1 41 updater fsync /var/log/zarnupdate.log", "new"},
      {"zmxsim: call failed with EIO: 2 41 updater fsync /tmp/update.progress", "new"},
      // Failing a folder's creation is not a loss the update can miss.
      {"zmxsim: call failed with EIO: 4 41 updater mkdir /volume1/zarnb@ckup", "new"},
      {"zmxsim: the command ended after 30 calls, before the call failure at 40", "new"},
  };
  for (const auto &row : rows) {
    VetRun r;
    r.exit_status = 0;
    r.progress = "R:0";
    r.words = "bootable=yes patch=intact state=new";
    ClassifyFailedRun(1, &r);
    ClassifyFailedCall(row.last_line, &r);
    EXPECT_EQ(r.outcome, row.outcome) << row.last_line;
  }
}

// MatricesOf lists the runs' matrices in a fixed order of kinds, whatever the order of the runs.
// error10 comes after error3, so repeats compare as numbers: as text, "error10" would sort first.
TEST(VetModel, MatricesOfAnyRepeatSortByKind) {
  Case c;
  for (const char *m : {"rerun", "error10", "kill", "call1", "error3", "plain", "cache", "error1"}) {
    VetRun r;
    r.matrix = m;
    c.runs.push_back(r);
  }
  EXPECT_EQ(MatricesOf(c), (std::vector<std::string>{"plain", "error1", "error3", "error10", "call1", "kill", "cache",
                                                     "rerun"}));
  // RepeatOf takes the number ending an error matrix's name, 10 for "error10"; a name without one,
  // like "kill", gives 0.
  EXPECT_EQ(RepeatOf("error10"), 10);
  EXPECT_EQ(RepeatOf("kill"), 0);
}

// ParseCutRows turns each row into a run: matrix, id, action, a yes, no or ? mark, then state
// words. A rerun= field adds a "rerun" run right after its cut, so four rows give six runs, and
// the "#" line gives none.
TEST(VetClassify, CutRowsAndTheirSecondRuns) {
  std::vector<VetRun> runs;
  // kill@6 has clean=no and a mixed boot, so it is "unbootable", and the ? of kill@7 makes
  // "error". Rerun 0:new is ok, 16:old is not.
  ParseCutRows("kill",
               "kill kill@4 4 yes boot=old flash=- clean=yes state=old\n"
               "kill kill@5 5 yes boot=new flash=- clean=yes state=mixed rerun=0:new =kill@4\n"
               "kill kill@6 6 no boot=mixed flash=- clean=no state=mixed rerun=16:old\n"
               "kill kill@7 7 ? boot=old\n"
               "# 4 cuts, 3 states checked, recording whole: yes\n",
               &runs);
  ASSERT_EQ(runs.size(), 6u);
  std::vector<std::string> got;
  for (const auto &r : runs) got.push_back(r.matrix + " " + r.id + " " + r.outcome + (r.ok ? " ok" : " not-ok"));
  EXPECT_EQ(got, (std::vector<std::string>{"kill kill@4 old ok", "kill kill@5 mixed ok", "rerun kill@5 new ok",
                                           "kill kill@6 unbootable not-ok", "rerun kill@6 old not-ok",
                                           "kill kill@7 error not-ok"}));
  // runs[3] is kill@6: its action is the row's third field, while its seq, 3, follows the order of
  // the rows.
  EXPECT_EQ(runs[3].action, 6);
  EXPECT_EQ(runs[3].seq, 3);
  EXPECT_EQ(runs[1].words.find("=kill@4"), std::string::npos) << "the same-state mark is no word of the state";
}

// A small x86-like update: progress, a boot image written under a temporary name, the boot set renamed in
// place, then the staged archive written and renamed.
Case SmallCase() {
  Case c;
  c.model = "x86";
  c.fixture = "fresh";
  // One action per line: sequence number, a second number, program, call and target; a rename
  // reads "from -> to".
  const std::string log =
      "1 6 updater write /tmp/update.progress\n"
      "2 6 updater write /tmp/bootmnt/.zImage.0a1b2c3d\n"
      "3 6 updater renameat /tmp/bootmnt/.zImage.0a1b2c3d -> /tmp/bootmnt/zImage\n"
      "4 6 updater renameat /tmp/bootmnt/.rd.gz.0a1b2c3e -> /tmp/bootmnt/rd.gz\n"
      "5 9 xz write /volume1/.ZarnUpgrade.tar.aB3dE5\n"
      "6 6 updater rename /volume1/.ZarnUpgrade.tar.aB3dE5 -> /volume1/ZarnUpgrade.tar\n";
  // EXPECT rather than ASSERT, since a gtest ASSERT can only return from a function returning
  // void.
  EXPECT_TRUE(ParseActions(log, &c.actions));
  return c;
}

// A kill-matrix cut at action next: a cut that boots keeps the given state and is ok, one that
// does not is "unbootable" with clean=no. The "end" cut passes 0 and gets seq 100, after all six
// of SmallCase's actions.
VetRun Cut(const std::string &id, long next, bool boots, const char *state = "old") {
  VetRun r;
  r.matrix = "kill";
  r.id = id;
  r.action = next;
  r.seq = next == 0 ? 100 : next;
  r.outcome = boots ? state : "unbootable";
  r.ok = boots;
  r.words = std::string("clean=") + (boots ? "yes" : "no") + " state=" + state;
  return r;
}

// ParseActions gives each action a step and a target whose random suffix becomes as many X's. The
// eight characters of ".zImage.0a1b2c3d" give eight X's and ".tar.aB3dE5" gives six.
TEST(VetModel, ActionsGetStepsAndStableTargets) {
  Case c = SmallCase();
  ASSERT_EQ(c.actions.size(), 6u);
  EXPECT_EQ(c.actions[0].step, "checks");
  EXPECT_EQ(c.actions[1].step, "boot images");
  EXPECT_EQ(c.actions[4].step, "staging");
  EXPECT_EQ(c.actions[1].target, "/tmp/bootmnt/.zImage.XXXXXXXX");
  EXPECT_EQ(c.actions[5].target, "/volume1/.ZarnUpgrade.tar.XXXXXX -> /volume1/ZarnUpgrade.tar");
  // A number after # becomes N and random suffixes become X's, while ".vendor" without a suffix,
  // ".gz" and "mtd2" stay as they are.
  const std::pair<const char *, const char *> stable[] = {
      {"/tmp/#190 (deleted)", "/tmp/#N (deleted)"},
      {"/tmpRoot/.zarn/.patch.8k6eX9/rd.bin", "/tmpRoot/.zarn/.patch.XXXXXX/rd.bin"},
      {"/tmp/bootmnt/.vendor.8fbbeda4", "/tmp/bootmnt/.vendor.XXXXXXXX"},
      {"/tmp/checksum.zarn.recover.bptmoq", "/tmp/checksum.zarn.recover.XXXXXX"},
      {"/tmp/bootmnt/.vendor", "/tmp/bootmnt/.vendor"},  // a name, not a suffix
      {"/volume1/ZarnUpgrade.tar.gz", "/volume1/ZarnUpgrade.tar.gz"},
      {"/dev/mtd2", "/dev/mtd2"},
  };
  for (const auto &[in, out] : stable) EXPECT_EQ(StableTarget(in), out) << in;
  // StepOf names a step from a call and a stable target, as the X's in the last case show.
  EXPECT_EQ(StepOf("ioctl", "MEMERASE"), "flash");
  EXPECT_EQ(StepOf("write", "/sbin/reboot"), "reboot replacement");
  EXPECT_EQ(StepOf("write", "/tmpRoot/.zarn/.patch.XXXXXX/zImage"), "recover patch");
}

// kill@4 opens an unbootable window at action 3, one action wide, in "boot images", which is
// accepted. kill@6 opens one at action 5 in "staging", which is not. kill@5 makes the mixed window
// between them.
TEST(VetModel, OnlyWindowsOfBootSetRenamesOrFlashWritesAreAccepted) {
  Case c = SmallCase();
  // Unbootable after action 3 (a rename of the boot set) and after action 5 (the staged archive written).
  c.runs = {Cut("kill@1", 1, true), Cut("kill@2", 2, true),  Cut("kill@3", 3, true), Cut("kill@4", 4, false),
            Cut("kill@5", 5, true, "mixed"), Cut("kill@6", 6, false), Cut("end", 0, true, "new")};
  Vet vet;
  vet.cases.push_back(c);
  Summarize(&vet);
  const Case &s = vet.cases[0];
  ASSERT_EQ(s.windows.size(), 3u);
  EXPECT_EQ(s.windows[0].kind, "unbootable");
  EXPECT_EQ(s.windows[0].open_action, 3);
  EXPECT_EQ(s.windows[0].width, 1);
  EXPECT_EQ(s.windows[0].steps, "boot images");
  EXPECT_TRUE(s.windows[0].accepted);
  EXPECT_EQ(s.windows[1].kind, "mixed");
  EXPECT_EQ(s.windows[2].open_action, 5);
  EXPECT_EQ(s.windows[2].steps, "staging");
  EXPECT_FALSE(s.windows[2].accepted);
  EXPECT_FALSE(s.pass);
  EXPECT_FALSE(vet.pass);
  // Summarize makes kill@4 ok because its window is accepted, and leaves only kill@6 not ok; that
  // window fails the case and the vet.
  for (const auto &r : s.runs) EXPECT_EQ(r.ok, r.id != "kill@6") << r.id;
  EXPECT_NE(VerdictLine(s).find("kill unbootable window 5..5, 1 action wide, 1 cut, at staging (NOT ACCEPTED)"),
            std::string::npos)
      << VerdictLine(s);
}

// A gap, a matrix the case could not run, makes the verdict INCOMPLETE and fails the vet although
// every run is ok. rfind at 0 checks that the line begins with it.
TEST(VetModel, MissingMatrixLeavesTheCaseIncomplete) {
  Case c = SmallCase();
  c.runs = {Cut("kill@1", 1, true), Cut("end", 0, true, "new")};
  c.gaps = {"rerun: cut-states has no --rerun"};
  Vet vet;
  vet.cases.push_back(c);
  Summarize(&vet);
  EXPECT_FALSE(vet.pass);
  EXPECT_EQ(VerdictLine(vet.cases[0]).rfind("x86 fresh: INCOMPLETE", 0), 0u) << VerdictLine(vet.cases[0]);
}

// Actions 2 to 11 are ten equal writes between two other actions. Stride 4 keeps the ends of that
// run (2 and 11), every fourth from its start (6 and 10) and the unlike actions 1 and 12. Stride 1
// keeps all twelve. A given list replaces the sample: {9, 3, 9} gives 3 and 9, sorted and each
// once.
TEST(VetModel, StrideSamplesRunsOfEqualActions) {
  std::vector<Action> actions;
  std::string log = "1 6 updater write /tmp/update.progress\n";
  for (int n = 2; n <= 11; ++n) log += std::to_string(n) + " 7 dd write /p/g@izaf/mtd_zImage\n";
  log += "12 6 updater renameat /tmp/bootmnt/.zImage.0a1b2c3d -> /tmp/bootmnt/zImage\n";
  ASSERT_TRUE(ParseActions(log, &actions));
  EXPECT_EQ(PickActions(actions, 4, {}), (std::vector<long>{1, 2, 6, 10, 11, 12}));
  EXPECT_EQ(PickActions(actions, 1, {}).size(), 12u);
  EXPECT_EQ(PickActions(actions, 4, {9, 3, 9}), (std::vector<long>{3, 9}));
}

// A vet written, read back and summarized again must give the same text byte for byte, quotes in
// reproduce and notes included. Another format or text that is not JSON is refused.
TEST(VetJson, ReadsBackWhatItWrites) {
  Case c = SmallCase();
  c.runs = {Cut("kill@4", 4, false), Cut("end", 0, true, "new")};
  c.runs[0].reproduce = {"zmxsim cut-states RUN --only kill@4 --out 'a b'"};
  c.notes = {"a \"quoted\" note"};
  Vet vet;
  vet.patch = "/p";
  vet.seed = 7;
  vet.stride = 3;
  vet.cases.push_back(c);
  Summarize(&vet);
  std::string text = ToJson(vet), error;
  Vet back;
  ASSERT_TRUE(FromJson(text, &back, &error)) << error;
  Summarize(&back);
  EXPECT_EQ(ToJson(back), text);
  EXPECT_FALSE(FromJson("{\"format\": \"something else\"}", &back, &error));
  EXPECT_FALSE(FromJson("not json", &back, &error));
}

}  // namespace
