// What a stopped machine holds, as users have it: the patch on its volume, an earlier update waiting
// for its reboot. `zmxsim boot-check` says what the machine lost and which temporaries an update left;
// `zmxsim cut-states` builds the state of each power cut of a recorded update, sums its windows up, and
// runs the same update again on a cut state (bench/power_cut_matrix.sh runs whole matrices).
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::Appliance;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunProcess;
using zmxsim_test::RunResult;

constexpr char kPatchInside[] = "/volume1/upd@te";

class MachineState : public zmxsim_test::ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the disk daemon needs /dev/fuse";
    ref_ = std::make_unique<Appliance>(std::vector<std::string>{"--model", "x86", "--build", "8451", "--volume", "256M"});
    ASSERT_TRUE(ref_->ok()) << ref_->error();
    base_ = ref_->HostDir();
    for (const char *seed : {"1", "2"}) {
      auto r = RunProcess({zmxsim_test::ZmxsimPath(), "mkpatch", Patch(seed), "--model", "x86", "--updater",
                           Appliance::BuildPath("updater/updater"), "--image", "vendor:5000", "--seed", seed});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // The patch where users put it: on the volume.
    ASSERT_EQ(Inside(ref_->dir(), std::string("cp -a ") + Patch("1") + " " + kPatchInside).status, 0);
  }

  std::string Patch(const std::string &seed) const { return base_ + "/patch" + seed; }

  static RunResult Zmxsim(std::vector<std::string> args, int timeout_s = 300) {
    args.insert(args.begin(), zmxsim_test::ZmxsimPath());
    // The updater runs traced (ptrace) in recorded runs, where the sanitizer build's leak check cannot run.
    return RunProcess(args, "", {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"}, timeout_s);
  }
  // A fresh copy of an appliance folder under base_.
  std::string Copy(const std::string &from, const std::string &name) {
    const std::string to = base_ + "/" + name;
    RunProcess({"/bin/rm", "-rf", to});
    EXPECT_EQ(RunProcess({"/bin/cp", "-a", "--sparse=always", from, to}).status, 0);
    return to;
  }
  RunResult Inside(const std::string &dir, const std::string &script) {
    return Zmxsim({"run", dir, "--bind", base_, "--", "/bin/sh", "-c", script});
  }
  // The update from the patch on the volume, with further run options.
  RunResult Update(const std::string &dir, const std::string &patch, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"run", dir, "--fast-time"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", patch + "/updater"});
    return Zmxsim(args);
  }
  // boot-check's first line for the patch at inside on the volume, as copy was before the run.
  std::string BootCheck(const std::string &dir, const std::string &ref, const std::string &inside = kPatchInside,
                        const std::string &copy = "") {
    auto r = Zmxsim({"boot-check", dir, "--reference", ref, "--patch-inside", inside, "--patch-before",
                     copy.empty() ? Patch("1") : copy});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  std::unique_ptr<Appliance> ref_;
  std::string base_;
};

// A machine holding an earlier update that waits for its reboot (staged archive, its checksum line, the
// recover patch, and the original reboot program that an earlier boot-loader update put aside) against
// what can happen to it. What the later update replaces is lost unless the machine ends wholly new.
TEST_F(MachineState, BootCheckTellsWhatTheMachineLostAndWhatAnUpdateLeftBehind) {
  const std::string pending = Copy(ref_->dir(), "pending");
  RunResult first = Update(pending, kPatchInside);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(Inside(pending, std::string("mv /sbin/reboot /sbin/reboot.bak && cp ") + kPatchInside +
                                "/updater /sbin/reboot && cp -a " + Patch("2") + " /volume1/later")
                .status,
            0);
  const std::string later = "/volume1/later", mount_system = "mkdir -p /tmp/s && mount /dev/sda1 /tmp/s && ";
  struct Case {
    const char *what;
    std::string inside;  // run in a copy of the pending machine
    std::string words;   // boot-check's words from staged= on (bootable= aside), against the later patch
  };
  const Case cases[] = {
      {"untouched", "true", "staged=ok recover=ok reboot=old bootable=yes clean=yes patch=intact state=old lost=none leftover=none"},
      {"the later update run whole", later + "/updater",
       "staged=ok recover=ok reboot=old bootable=yes clean=yes patch=intact state=new lost=none leftover=none"},
      {"the staged archive gone", "rm /volume1/ZarnUpgrade.tar",
       "staged=none recover=ok reboot=old bootable=yes clean=yes patch=intact state=mixed lost=ZarnUpgrade.tar leftover=none"},
      {"its checksum line gone", "grep -v ' ZarnUpgrade.tar ' /volume1/checksum.zarn >/tmp/c; cat /tmp/c >/volume1/checksum.zarn",
       "staged=bad recover=ok reboot=old bootable=yes clean=no patch=intact state=mixed lost=checksum-line leftover=none"},
      {"the recover patch gone", mount_system + "rm -r /tmp/s/.zarn/patch",
       "staged=ok recover=none reboot=old bootable=yes clean=yes patch=intact state=mixed lost=recover-patch leftover=none"},
      {"the original reboot program gone", "rm /sbin/reboot.bak",
       "staged=ok recover=ok reboot=mixed bootable=yes clean=yes patch=intact state=mixed lost=reboot.bak leftover=none"},
      {"a later patch file gone", "rm " + later + "/zImage",
       "staged=ok recover=ok reboot=old bootable=yes clean=yes patch=missing:zImage state=old lost=none leftover=none"},
      // Under the updater's temporary names: the unpacked archive, the volume's checksum file, the recover
      // patch built beside its place, a boot image.
      {"temporaries left", mount_system +
           "echo x >/volume1/.ZarnUpgrade.tar.Ab12Cd && echo x >/volume1/.checksum.zarn.Zz9y8X && "
           "mkdir /tmp/s/.zarn/.patch.Qw3rTy && umount /tmp/s && mount /dev/zarnboot2 /tmp/s && "
           "echo x >/tmp/s/.rd.gz.0badf00d",
       "staged=ok recover=ok reboot=old bootable=yes clean=no patch=intact state=old lost=none "
       "leftover=/dev/zarnboot2:/.rd.gz.0badf00d,/volume1/.ZarnUpgrade.tar.Ab12Cd,/volume1/.checksum.zarn.Zz9y8X,"
       "/dev/sda1:/.zarn/.patch.Qw3rTy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Copy(pending, "case");
    RunResult r = Inside(dir, c.inside);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string line = BootCheck(dir, pending, later, Patch("2"));
    EXPECT_EQ(line.substr(line.find(" staged=") + 1), c.words) << line;
  }
  // A temporary that the reference had too is named as one that was there before.
  const std::string leftover = Copy(pending, "leftover");
  ASSERT_EQ(Inside(leftover, "echo x >/volume1/.ZarnUpgrade.tar.Ab12Cd").status, 0);
  const std::string again = Copy(leftover, "again");
  EXPECT_NE(BootCheck(again, leftover).find(" clean=no ") , std::string::npos);
  EXPECT_NE(BootCheck(again, leftover).find(" leftover=/volume1/.ZarnUpgrade.tar.Ab12Cd(before)"), std::string::npos);
}

// The actions of a recorded update whose lines match pattern: the number of the first (0: none).
long FirstAction(const std::string &actions, const std::string &pattern) {
  std::istringstream in(actions);
  std::regex re(pattern);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, re)) return std::stol(line);
  }
  return 0;
}

// One recorded update (kill mode, the patch on the volume), a few cuts around the staged archive's
// rename: the rows, the windows they make, one cut built as an appliance that boots, and the update run
// again on the cut states.
TEST_F(MachineState, CutStatesSumsUpWindowsBuildsBootableStatesAndRunsTheUpdateAgain) {
  const std::string run = Copy(ref_->dir(), "run");
  RunResult recorded = Update(run, kPatchInside, {"--cache-disks", "--count-actions", "--settle-actions"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string actions = ReadHostFile(run + "/records/actions.log").value_or("");
  const long n = FirstAction(actions, R"( updater rename /volume1/\.ZarnUpgrade\.tar\.\w+ -> /volume1/ZarnUpgrade\.tar$)");
  ASSERT_GT(n, 0);
  const std::string at = std::to_string(n), after = std::to_string(n + 1), range = at + ".." + std::to_string(n + 2);
  const std::vector<std::string> cut = {"cut-states", run, "--reference", ref_->dir(), "--patch-inside", kPatchInside,
                                        "--patch-before", Patch("1"), "--mode", "kill", "--range", range};

  // Kill before the rename: the unpacked archive is still under its temporary name. The next cut has it
  // in place; the one after it is the same state. The update run again finishes from both.
  auto rerun = cut;
  rerun.insert(rerun.end(), {"--rerun", "--stride", "2", "--", std::string(kPatchInside) + "/updater"});
  RunResult r = Zmxsim(rerun);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string mixed = "yes boot=new flash=- staged=none recover=ok reboot=old clean=no patch=intact state=mixed "
                            "lost=none leftover=/volume1/\\.ZarnUpgrade\\.tar\\.\\w{6}";
  const std::string fresh = "yes boot=new flash=- staged=ok recover=ok reboot=old clean=yes patch=intact state=new "
                            "lost=none leftover=none";
  const std::regex rows("kill kill@" + at + " " + at + " " + mixed + " rerun=0:new\n" +
                        "kill kill@" + after + " " + after + " " + fresh + "\n" +
                        "kill kill@" + std::to_string(n + 2) + " " + std::to_string(n + 2) + " " + fresh +
                        " rerun=0:new =kill@" + after + "\n");
  EXPECT_TRUE(std::regex_search(r.out, rows)) << r.out;
  const std::string window = " kill@" + at + "..kill@" + at + " cuts=1 actions=1 \\| " + at +
                             " updater rename /volume1/\\.ZarnUpgrade\\.tar\\.\\w+ -> /volume1/ZarnUpgrade\\.tar \\| " + at +
                             " updater rename ";
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n# window mixed" + window))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n# window unclean" + window))) << r.out;
  EXPECT_NE(r.out.find("\n# windows: unbootable 0 (0 cuts), mixed 1 (1 cuts), unclean 1 (1 cuts)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n# 3 cuts, 2 states checked, recording whole: yes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n# rerun: 2 states run again, 0 did not end wholly new\n"), std::string::npos) << r.out;

  // A second run that does not finish the update (here: one that does nothing) is a finding; two at a
  // time, the rows keep their order.
  auto idle = cut;
  idle.insert(idle.end(), {"--rerun", "--stride", "2", "--jobs", "2", "--", "/bin/true"});
  r = Zmxsim(idle);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n# rerun kill@" + at + " 0:mixed: state=mixed; not clean \\| ")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^kill kill@" + at + " .* rerun=0:mixed\nkill kill@" + after +
                                                  " .*\nkill kill@" + std::to_string(n + 2) + " .* rerun=0:new =kill@" +
                                                  after + "\n")))
      << r.out;
  EXPECT_NE(r.out.find("\n# rerun: 2 states run again, 1 did not end wholly new\n"), std::string::npos) << r.out;

  // So is a second run that loses a file of the patch that the whole update kept.
  auto losing = std::vector<std::string>(cut.begin(), cut.end() - 1);
  losing.insert(losing.end(), {after + ".." + after, "--rerun", "--", "/bin/sh", "-c",
                               std::string(kPatchInside) + "/updater && rm " + kPatchInside + "/zImage"});
  r = Zmxsim(losing);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n# rerun kill@" + after + " 0:new: patch file zImage missing \\| ")))
      << r.out;

  // --sample 4 at the end of the run of xz's writes of the archive: the cuts before its last and every
  // fourth write are checked, the others left out and counted.
  const long w = FirstAction(actions, R"( xz write /volume1/\.ZarnUpgrade\.tar\.\w+$)");
  ASSERT_GT(w, 0);
  long last_write = w;
  while (FirstAction(actions, "^" + std::to_string(last_write + 1) + " \\d+ xz write /volume1/\\.ZarnUpgrade")) ++last_write;
  ASSERT_GE(last_write - w, 12) << actions;
  auto sampled = std::vector<std::string>(cut.begin(), cut.end() - 1);
  const long from = last_write - 9;
  sampled.insert(sampled.end(), {std::to_string(from) + ".." + std::to_string(last_write), "--sample", "4"});
  r = Zmxsim(sampled);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  long rows_seen = 0;
  for (long k = from; k <= last_write; ++k) {
    const bool kept = k == last_write || (k - w) % 4 == 0;
    const bool row = r.out.find("\nkill kill@" + std::to_string(k) + " ") != std::string::npos ||
                     r.out.rfind("kill kill@" + std::to_string(k) + " ", 0) == 0;
    EXPECT_EQ(row, kept) << k << "\n" << r.out;
    rows_seen += row;
  }
  EXPECT_NE(r.out.find("\n# sampled every 4-th cut inside runs of equal actions: " +
                       std::to_string(last_write - from + 1 - rows_seen) + " cuts left out\n"),
            std::string::npos)
      << r.out;

  // A small update stages no archive: with --no-staging the state after its last action, run again, reads
  // new, as boot-check reads the small update itself; without it, the missing archive makes it mixed.
  const std::string small = Copy(ref_->dir(), "small");
  const std::vector<std::string> smallUpdate = {std::string(kPatchInside) + "/updater", "-r", "/volume1"};
  std::vector<std::string> record = {"run", small, "--fast-time", "--cache-disks", "--count-actions", "--settle-actions", "--"};
  record.insert(record.end(), smallUpdate.begin(), smallUpdate.end());
  ASSERT_EQ(Zmxsim(record).status, 0);
  std::istringstream smallActions(ReadHostFile(small + "/records/actions.log").value_or(""));
  long count = 0;
  for (std::string line; std::getline(smallActions, line);) ++count;
  ASSERT_GT(count, 0);
  const std::string end = std::to_string(count + 1) + ".." + std::to_string(count + 1);
  for (bool noStaging : {true, false}) {
    std::vector<std::string> args = {"cut-states", small, "--reference", ref_->dir(), "--patch-inside", kPatchInside,
                                     "--patch-before", Patch("1"), "--mode", "kill", "--range", end};
    if (noStaging) args.push_back("--no-staging");
    args.insert(args.end(), {"--rerun", "--"});
    args.insert(args.end(), smallUpdate.begin(), smallUpdate.end());
    r = Zmxsim(args);
    EXPECT_NE(r.out.find(noStaging ? " state=new " : " state=mixed "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(noStaging ? " rerun=0:new" : " rerun=0:mixed"), std::string::npos) << r.out;
  }

  // Without the patch on the volume a cut state cannot hold it as the cut left it.
  auto host = std::vector<std::string>{"cut-states", run, "--reference", ref_->dir(), "--patch", Patch("1"),
                                       "--mode", "kill", "--rerun", "--", "/bin/true"};
  r = Zmxsim(host);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--patch-inside"), std::string::npos) << r.err;

  // One cut built from a relative RUNDIR, on a tmpfs where one can be had, boots and the update finishes.
  const std::string shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : base_;
  char out_template[] = "/dev/shm/zmxsim-cut-XXXXXX";
  std::string out = shm == "/dev/shm" && mkdtemp(out_template) ? out_template : base_ + "/cut";
  const std::string state = out + "/state";
  r = RunProcess({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", base_, zmxsim_test::ZmxsimPath(), "cut-states", "run",
                  "--reference", ref_->dir(), "--patch-inside", kPatchInside, "--patch-before", Patch("1"), "--mode",
                  "kill", "--only", "kill@" + at, "--out", state});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^kill kill@" + at + " " + at + " " + mixed + "\n$"))) << r.out;
  RunResult booted = Update(state, kPatchInside);
  EXPECT_EQ(booted.status, 0) << booted.err;
  EXPECT_EQ(BootCheck(state, ref_->dir()),
            "boot=new flash=- staged=ok recover=ok reboot=old bootable=yes clean=yes patch=intact state=new lost=none "
            "leftover=none");
  RunProcess({"/bin/rm", "-rf", out});
}

// The root file system is no simulated disk, but a cut state holds it as it was at the cut: here a
// reboot replacement done by hand (a copy of the patch's updater beside /sbin/reboot, the program put
// aside, the copy renamed into place) after a write to the volume. Each cut reads the reboot program as
// it was then, the copy is a leftover while it lies there, and the update run again starts from that root.
TEST_F(MachineState, CutStatesHoldTheRootAsItWasAtTheCut) {
  const std::string run = Copy(ref_->dir(), "root");
  const std::string replace = std::string("echo x > /volume1/before && cp ") + kPatchInside +
                              "/updater /sbin/.reboot.Ab12Cd && mv /sbin/reboot /sbin/reboot.bak && " +
                              "mv /sbin/.reboot.Ab12Cd /sbin/reboot";
  RunResult recorded = Zmxsim({"run", run, "--cache-disks", "--count-actions", "--settle-actions", "--", "/bin/sh", "-c",
                               replace});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string actions = ReadHostFile(run + "/records/actions.log").value_or("");
  const long aside = FirstAction(actions, R"( mv \w+ /sbin/reboot -> /sbin/reboot\.bak$)");
  ASSERT_GT(aside, 2) << actions;
  const long last = aside + 1;
  ASSERT_EQ(FirstAction(actions, "^" + std::to_string(last + 1) + " "), 0) << actions;
  const std::string end = std::to_string(last + 1);
  auto cuts = [&](const std::string &mode, const std::string &range, bool rerun) {
    std::vector<std::string> args = {"cut-states", run, "--reference", ref_->dir(), "--patch-inside", kPatchInside,
                                     "--patch-before", Patch("1"), "--mode", mode, "--range", range, "--sample", "8"};
    if (rerun) args.insert(args.end(), {"--rerun", "--", "/bin/sh", "-c", "test ! -e /sbin/reboot.bak"});
    return Zmxsim(args);
  };
  auto row = [](const RunResult &r, const std::string &id) {
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("(^|\n)(kill|cache) " + id + " [^\n]*")) ? m.str() : std::string();
  };

  RunResult r = cuts("kill", "1.." + end, false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(row(r, "kill@1").find(" reboot=old clean=yes "), std::string::npos) << r.out;
  EXPECT_NE(row(r, "kill@" + std::to_string(aside)).find(" reboot=old clean=no "), std::string::npos) << r.out;
  EXPECT_NE(row(r, "kill@" + std::to_string(aside)).find(" leftover=/usr/sbin/.reboot.Ab12Cd"), std::string::npos)
      << r.out;
  EXPECT_NE(row(r, "kill@" + std::to_string(last)).find(" reboot=mixed "), std::string::npos) << r.out;
  EXPECT_NE(row(r, "end").find(" reboot=new clean=yes "), std::string::npos) << r.out;

  // The second run starts from the root of its cut: no reboot.bak before the replacement, one inside it.
  r = cuts("kill", "1..1", true);
  EXPECT_NE(row(r, "kill@1").find(" rerun=0:"), std::string::npos) << r.out;
  r = cuts("kill", std::to_string(last) + ".." + std::to_string(last), true);
  EXPECT_NE(row(r, "kill@" + std::to_string(last)).find(" rerun=1:"), std::string::npos) << r.out;

  // Cache cuts, with subsets of the disks' cached writes, read the root of their cut too.
  r = cuts("cache", "1..1", false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(row(r, "cache@1\\.b1").find(" reboot=old clean=yes "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("reboot=new"), std::string::npos) << r.out;
  r = cuts("cache", end + ".." + end, false);
  EXPECT_NE(row(r, "end").find(" reboot=new clean=yes "), std::string::npos) << r.out;
}

}  // namespace
