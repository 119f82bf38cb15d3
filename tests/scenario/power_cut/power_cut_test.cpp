// Power cuts in whole updates: `zmxsim run --count-actions` and `--cut-at N` stop the real updater
// before its N-th writing action, and `zmxsim boot-check` tells what the next boot would find. A few
// points of each model's matrix (bench/power_cut_matrix.sh runs all of them).
#include <unistd.h>

#include <fstream>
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

class PowerCut : public zmxsim_test::ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the device daemon needs /dev/fuse";
  }

  // The model's appliance (kept untouched as the reference) and its patch.
  void Make(const std::string &model) {
    ref_ = std::make_unique<Appliance>(std::vector<std::string>{"--model", model, "--build", "8451", "--volume", "256M"});
    ASSERT_TRUE(ref_->ok()) << ref_->error();
    base_ = ref_->HostDir();
    auto r = RunProcess({zmxsim_test::ZmxsimPath(), "mkpatch", base_ + "/patch.ref", "--model", model, "--updater",
                         Appliance::BuildPath("updater/updater"), "--image", "vendor:5000"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The update on fresh copies of the appliance and the patch, with further run options.
  RunResult Update(const std::vector<std::string> &options) {
    RunProcess({"/bin/rm", "-rf", Dir(), base_ + "/patch"});
    RunProcess({"/bin/cp", "-a", "--sparse=always", ref_->dir(), Dir()});
    RunProcess({"/bin/cp", "-a", base_ + "/patch.ref", base_ + "/patch"});
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "run", Dir(), "--keep-tmp", "--fast-time",
                                     "--bind", zmxsim_test::BuildDir(), "--bind", base_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", base_ + "/patch/updater"});
    // The updater runs traced (ptrace), where the sanitizer build's leak check cannot run.
    return RunProcess(argv, "", {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"}, 300);
  }

  // `zmxsim boot-check` of the last update's appliance: its first line.
  std::string BootCheck() {
    auto r = RunProcess({zmxsim_test::ZmxsimPath(), "boot-check", Dir(), "--reference", ref_->dir(), "--patch",
                         base_ + "/patch.ref"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  std::vector<std::string> Actions() {
    std::vector<std::string> lines;
    std::istringstream in(ReadHostFile(Dir() + "/records/actions.log").value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The number of the first counted action whose line matches pattern (0: none).
  static long First(const std::vector<std::string> &actions, const std::string &pattern) {
    std::regex re(pattern);
    for (const auto &a : actions) {
      if (std::regex_search(a, re)) return std::stol(a);
    }
    return 0;
  }

  std::string Dir() const { return base_ + "/run"; }

  // `zmxsim cut-states` of the last (recorded) update for one cut, built into base_/state: its row.
  RunResult CutState(const std::string &mode, const std::string &id, bool build_only = false) {
    RunProcess({"/bin/rm", "-rf", base_ + "/state"});
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "cut-states", Dir(), "--reference", ref_->dir(),
                                     "--patch", base_ + "/patch.ref", "--mode", mode, "--only", id, "--out",
                                     base_ + "/state"};
    if (build_only) argv.push_back("--build-only");
    return RunProcess(argv, "", {}, 300);
  }

  std::unique_ptr<Appliance> ref_;
  std::string base_;
  std::vector<std::string> actions_;  // of the model's whole update
};

TEST_F(PowerCut, CountsTheWritingActionsOfTheUpdaterAndEveryProgramItStarts) {
  Make("flash");
  RunResult r = Update({"--count-actions"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> actions = Actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_NE(r.err.find("zmxsim: " + std::to_string(actions.size()) + " writing actions\n"), std::string::npos) << r.err;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].rfind(std::to_string(i + 1) + " ", 0), 0u) << actions[i];
    // Pipes, terminals, /dev/null and the simulator's own records are not the appliance's storage.
    EXPECT_EQ(actions[i].find("/.zmxsim/"), std::string::npos) << actions[i];
    EXPECT_EQ(actions[i].find("/dev/null"), std::string::npos) << actions[i];
    EXPECT_EQ(actions[i].find("pipe:"), std::string::npos) << actions[i];
  }
  // The updater's own requests and writes, its children's writes, the status files.
  for (const char *pattern : {R"( updater ioctl MEMERASE /dev/mtd1$)", R"( updater write /dev/mtd1$)",
                              R"( updater ioctl SETFISENTRY /dev/mtd5$)", R"( dd write .*/g@izaf/mtd_zImage$)",
                              R"( xz write /volume1/\.ZarnUpgrade\.tar\.[^/]+$)", R"( updater write /tmp/update\.progress$)",
                              R"( cp (write|copy_file_range) /tmpRoot/\.zarn/\.patch\.[^/]*/zImage$)"})
    EXPECT_NE(First(actions, pattern), 0) << pattern;
  EXPECT_EQ(BootCheck(),
            "boot=- flash=new staged=ok recover=ok reboot=old bootable=yes clean=yes patch=- state=new lost=none "
            "leftover=none");
}

// The cut call never runs: the checksum file of the staged archive stays under its temporary name, and
// the unpacked archive, which takes its name only after its line is in place, under its own.
TEST_F(PowerCut, TheCutActionDoesNotHappenAndEverythingBeforeItStays) {
  Make("flash");
  ASSERT_EQ(Update({"--count-actions"}).status, 0);
  long n = First(Actions(), R"( rename /volume1/\.checksum\.zarn\..* -> /volume1/checksum\.zarn$)");
  ASSERT_GT(n, 0);
  RunResult r = Update({"--cut-at", std::to_string(n)});
  EXPECT_EQ(r.status, 137) << r.err;
  std::vector<std::string> actions = Actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_NE(actions.back().find(" -> /volume1/checksum.zarn"), std::string::npos) << actions.back();
  EXPECT_NE(r.err.find("zmxsim: power cut at action " + actions.back() + "\n"), std::string::npos) << r.err;
  auto listing = RunProcess({zmxsim_test::ZmxsimPath(), "run", Dir(), "--", "/bin/sh", "-c", "ls -a /volume1"});
  EXPECT_EQ(listing.out.find("\nchecksum.zarn\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("\n.checksum.zarn."), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("\nZarnUpgrade.tar\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("\n.ZarnUpgrade.tar."), std::string::npos) << listing.out;
  // Both temporaries are left behind.
  EXPECT_TRUE(std::regex_match(BootCheck(), std::regex(R"(boot=- flash=new staged=none recover=ok reboot=old bootable=yes )"
                                                       R"(clean=no patch=- state=mixed lost=none )"
                                                       R"(leftover=/volume1/\.ZarnUpgrade\.tar\.\w{6},/volume1/\.checksum\.zarn\.\w{6})")))
      << BootCheck();
  // Past the end: the update runs through and says the cut was not reached.
  r = Update({"--cut-at", "1000000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("before the cut at 1000000"), std::string::npos) << r.err;
}

struct CutCase {
  const char *model;
  const char *action;  // the first counted action matching this is cut
  std::string state;   // boot-check's line after the cut (a regular expression: temporaries have random names)
};

// The hidden copies of the boot images and their checksum file on a boot partition, in name order, as
// a regular expression.
std::string BootTemps(const std::string &dev) {
  std::string out;
  for (const char *name : {"checksum\\.zarn", "rd\\.gz", "vendor", "zImage"})
    out += (out.empty() ? "" : ",") + dev + ":/\\." + name + "\\.[0-9a-f]{8}";
  return out;
}

// A few points of each model's matrix: before the boot or flash step, the flash partitions' erase (a
// window no update order can close: the partition is rewritten where it lies), the boot images'
// renames, and the end.
const CutCase kCuts[] = {
    {"flash", R"( updater write /tmp/update\.progress$)",
     "boot=- flash=old staged=none recover=none reboot=old bootable=yes clean=yes patch=- state=old lost=none leftover=none"},
    {"flash", R"( updater write /dev/mtd1$)",
     "boot=- flash=bad staged=none recover=none reboot=old bootable=no clean=no patch=- state=mixed lost=none leftover=none"},
    {"flash", R"( updater ioctl SETGEOMETRY /dev/mtd2$)",
     "boot=- flash=mixed staged=none recover=none reboot=old bootable=yes clean=yes patch=- state=mixed lost=none "
     "leftover=none"},
    {"emmc", R"( updater write /tmp/bootmnt/\.rd\.gz\.)",
     "boot=old flash=- staged=none recover=none reboot=old bootable=yes clean=no patch=- state=old lost=none "
     R"(leftover=/dev/sda4:/\.rd\.gz\.[0-9a-f]{8},/dev/sda4:/\.zImage\.[0-9a-f]{8})"},
    {"emmc", R"( updater write /dev/mtd2$)",
     "boot=new flash=bad staged=none recover=none reboot=old bootable=no clean=no patch=- state=mixed lost=none leftover=none"},
    // The boot images used to be rewritten in place: a cut while zImage was written left a partition
    // that verified as neither set. Now they are written under temporary names first, which a cut leaves
    // behind (clean=no).
    {"x86", R"( updater write /tmp/bootmnt/\.zImage\.)",
     "boot=old flash=- staged=none recover=none reboot=old bootable=yes clean=no patch=- state=old lost=none "
     R"(leftover=/dev/zarnboot2:/\.zImage\.[0-9a-f]{8})"},
    {"x86", R"( updater write /tmp/bootmnt/\.checksum\.zarn\.)",
     "boot=old flash=- staged=none recover=none reboot=old bootable=yes clean=no patch=- state=old lost=none "
     "leftover=" + BootTemps("/dev/zarnboot2")},
    {"x86", R"( updater renameat /tmp/bootmnt/\.zImage\..* -> /tmp/bootmnt/zImage$)",
     "boot=old flash=- staged=none recover=none reboot=old bootable=yes clean=no patch=- state=old lost=none "
     "leftover=" + BootTemps("/dev/zarnboot2") + R"(,/dev/zarnboot2:/\.zImage\.[0-9a-f]{8})"},
};

TEST_F(PowerCut, WhatTheNextBootFindsAfterACut) {
  std::string model;
  for (const auto &c : kCuts) {
    SCOPED_TRACE(std::string(c.model) + " cut at " + c.action);
    if (model != c.model) {
      model = c.model;
      Make(model);
      ASSERT_EQ(Update({"--count-actions"}).status, 0);
      actions_ = Actions();
    }
    long n = First(actions_, c.action);
    ASSERT_GT(n, 0);
    RunResult r = Update({"--cut-at", std::to_string(n)});
    EXPECT_EQ(r.status, 137) << r.err;
    std::string state = c.state;
    if (model == "emmc") state = std::regex_replace(state, std::regex("flash=- "), "flash=old ");
    const std::string line = BootCheck();
    EXPECT_TRUE(std::regex_match(line, std::regex(state))) << line;
  }
}

// --cache-disks: the update through the recording disk daemon ends as the plain one does, and the
// recording replayed onto the appliance as it was gives the run's disks and flash byte for byte.
TEST_F(PowerCut, RecordedDisksEndAsThePlainUpdateAndTheRecordingReplaysToThem) {
  Make("emmc");
  RunResult plain = Update({"--count-actions"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string plain_state = BootCheck();
  EXPECT_EQ(plain_state,
            "boot=new flash=new staged=ok recover=ok reboot=old bootable=yes clean=yes patch=- state=new lost=none "
            "leftover=none");
  RunResult recorded = Update({"--count-actions", "--cache-disks"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(recorded.err.substr(recorded.err.rfind("zmxsim: ")), plain.err.substr(plain.err.rfind("zmxsim: ")));
  EXPECT_EQ(BootCheck(), plain_state);

  RunResult built = CutState("cache", "end", true);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "cache end 0 -\n");
  for (const char *image : {"disks/sda.img", "flash/flash.img"}) {
    auto replayed = ReadHostFile(base_ + "/state/" + image), run = ReadHostFile(Dir() + "/" + image);
    ASSERT_TRUE(replayed && run) << image;
    EXPECT_TRUE(*replayed == *run) << image << " of the recording differs from the run's";
  }
  RunResult checked = CutState("cache", "end");
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out,
            "cache end 0 yes boot=new flash=new staged=ok recover=ok reboot=old clean=yes patch=- state=new lost=none "
            "leftover=none\n");
  // Kill states need the caches written back at each action.
  RunResult refused = CutState("kill", "end");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--settle-actions"), std::string::npos) << refused.err;
}

struct RecordedCut {
  const char *model;
  const char *mode;    // "kill" (recorded with --settle-actions) or "cache"
  const char *action;  // the cut comes right before the first counted action matching this
  std::string row;     // cut-states' row after "MODE ID N " (a regular expression)
  int later = 0;       // or this many actions after it
};

// Cuts of each model built from one recording: the boot images' renames (the window that stays: the
// partition holds a mixed set while they are renamed one by one), a cut losing the disks' cache before
// the boot set is in place, and the recover patch, which used to be copied file by file into its place
// (a cut left files without their checksum file) and is now built beside it and swapped in.
const RecordedCut kRecordedCuts[] = {
    // Besides the copies not yet renamed, the old kernel and ramdisk keep a second name until the set is
    // in place, so that a failed rename is undone by renaming them back.
    {"x86", "kill", R"( updater renameat /tmp/bootmnt/\.rd\.gz\..* -> /tmp/bootmnt/rd\.gz$)",
     "no boot=mixed flash=- staged=none recover=none reboot=old clean=no patch=- state=mixed lost=none "
     R"(leftover=/dev/zarnboot2:/\.checksum\.zarn\.[0-9a-f]{8},/dev/zarnboot2:/\.rd\.gz\.[0-9a-f]{8},)"
     R"(/dev/zarnboot2:/\.rd\.gz\.[0-9a-f]{8},/dev/zarnboot2:/\.vendor\.[0-9a-f]{8},)"
     R"(/dev/zarnboot2:/\.zImage\.[0-9a-f]{8})"},
    // The cache lost the renames: the hidden copies of the new set stay (the saved old images were synced
    // into the backup folder before).
    {"x86", "cache", R"( updater renameat /tmp/bootmnt/\.zImage\..* -> /tmp/bootmnt/zImage$)",
     "yes boot=old flash=- staged=none recover=none reboot=old clean=no patch=- state=old lost=none "
     "leftover=" + BootTemps("/dev/zarnboot2")},
    {"x86", "kill", R"( cp (write|copy_file_range) /tmpRoot/\.zarn/\.patch\.[^/]*/updater$)",
     "yes boot=new flash=- staged=none recover=none reboot=old clean=no patch=- state=mixed lost=none "
     R"(leftover=/dev/sda1:/\.zarn/\.patch\.\w{6})"},
    {"x86", "kill", R"( updater rename(at2?)? /tmpRoot/\.zarn/\.patch\.[^ ]* -> /tmpRoot/\.zarn/patch$)",
     "yes boot=new flash=- staged=none recover=none reboot=old clean=no patch=- state=mixed lost=none "
     R"(leftover=/dev/sda1:/\.zarn/\.patch\.\w{6})"},
    {"x86", "cache", R"( updater write /tmp/update\.progress$)",
     "yes boot=old flash=- staged=none recover=none reboot=old clean=yes patch=- state=old lost=none leftover=none"},
    // The staged archive and its checksum line used to reach the disk only when the volume was unmounted;
    // now both are durable once the archive has its name.
    {"x86", "cache", R"( updater rename /volume1/\.ZarnUpgrade\.tar\..* -> /volume1/ZarnUpgrade\.tar$)",
     "yes boot=new flash=- staged=ok recover=ok reboot=old clean=yes patch=- state=new lost=none leftover=none", 1},
};

TEST_F(PowerCut, CutsBuiltFromOneRecording) {
  std::string model, mode;
  for (const auto &c : kRecordedCuts) {
    SCOPED_TRACE(std::string(c.model) + " " + c.mode + " cut before " + c.action);
    if (model != c.model || mode != c.mode) {
      model = c.model;
      mode = c.mode;
      Make(model);
      std::vector<std::string> options = {"--count-actions", "--cache-disks"};
      if (mode == "kill") options.push_back("--settle-actions");
      RunResult r = Update(options);
      ASSERT_EQ(r.status, 0) << r.err;
      actions_ = Actions();
    }
    long n = First(actions_, c.action);
    ASSERT_GT(n, 0);
    n += c.later;
    std::string id = mode + "@" + std::to_string(n);
    RunResult r = CutState(mode, id);
    EXPECT_LE(r.status, 1) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(mode + " " + id + " " + std::to_string(n) + " " + c.row + "\n")))
        << r.out;
  }
}

}  // namespace

namespace {

// A file of /volume1 (sda3) in an appliance folder, read straight from the disk image. The journal is not
// replayed: a rewrite in place changes the file's blocks, never where they are.
std::string VolumeFile(const std::string &dir, const std::string &path) {
  const std::string script =
      "p=$1; set -- $(grep '^part=sda 3 ' \"$0/appliance.conf\"); "
      "debugfs -R \"cat $p\" \"$0/disks/sda.img?offset=$(($3 * 512))\" 2>/dev/null";
  return RunProcess({"/bin/sh", "-c", script, dir, path}).out;
}

}  // namespace

// A program that rewrites a file in place and then syncs it: just before the sync's flush the new data
// is all in the disk's cache, and a disk may keep any of its sectors. The cuts at actions and after
// flushes (the worst case) find the file old or new; the subsets before the flush find it torn.
TEST_F(PowerCut, ARewriteInPlaceIsTornInTheStatesBeforeItsFlush) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string old_data(262144, 'o'), new_data(262144, 'n');
  ASSERT_EQ(app.Shell("head -c 262144 /dev/zero | tr '\\0' o > /volume1/data && sync").status, 0);
  base_ = app.HostDir();
  std::ofstream(base_ + "/new.bin") << new_data;
  const std::string run = base_ + "/run", patch = base_ + "/patch";
  RunProcess({"/bin/cp", "-a", "--sparse=always", app.dir(), run});
  ASSERT_EQ(RunProcess({zmxsim_test::ZmxsimPath(), "mkpatch", patch, "--model", "x86", "--no-updater"}).status, 0);
  RunResult r = RunProcess({zmxsim_test::ZmxsimPath(), "run", run, "--bind", base_, "--count-actions", "--cache-disks",
                            "--", "dd", "if=" + base_ + "/new.bin", "of=/volume1/data", "conv=notrunc,fsync", "bs=64k",
                            "status=none"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto state_in = [&](const std::string &dir) {
    std::string data = VolumeFile(dir, "/data");
    return data == old_data ? "old" : data == new_data ? "new" : "torn";
  };
  EXPECT_EQ(state_in(run), "new");
  // The state of one cut: "old", "new" or "torn"; "" when the recording has no such cut.
  auto state_of = [&](const std::string &id) -> std::string {
    RunProcess({"/bin/rm", "-rf", base_ + "/state"});
    RunResult built = RunProcess({zmxsim_test::ZmxsimPath(), "cut-states", run, "--reference", app.dir(), "--patch",
                                  patch, "--mode", "cache", "--subsets", "8", "--only", id, "--out", base_ + "/state",
                                  "--build-only"});
    return built.status == 0 ? state_in(base_ + "/state") : "";
  };
  // The sync's flush is the first after the last action.
  EXPECT_EQ(state_of("cache@end.b1"), "old");
  EXPECT_EQ(state_of("cache@end.f1"), "new");
  bool torn = false;
  for (int s = 1; s <= 8 && !torn; ++s) torn = state_of("cache@end.b1~" + std::to_string(s)) == "torn";
  EXPECT_TRUE(torn) << "no subset before the sync's flush tears the rewrite";
}

// The flash daemon changes a directory entry by erasing the directory's block and programming it anew:
// a cut inside the erase, or between the two, leaves no directory; once half of the block is programmed
// the entries (at its start) are there.
TEST_F(PowerCut, ACutInsideADirectoryChangeOfTheFlashLosesTheDirectory) {
  Make("flash");
  RunResult r = Update({"--count-actions", "--cache-disks"});
  ASSERT_EQ(r.status, 0) << r.err;
  long n = First(Actions(), R"( updater ioctl SETFISENTRY /dev/mtd5$)");
  ASSERT_GT(n, 0);
  const std::string interval = "cache@" + std::to_string(n + 1);
  const std::pair<std::string, std::string> kRows[] = {
      {".m1", "no boot=- flash=bad "}, {".m2-", "no boot=- flash=bad "}, {".m2", "yes boot=- flash=mixed "}};
  for (const auto &[cut, row] : kRows) {
    RunResult c = CutState("cache", interval + cut);
    EXPECT_LE(c.status, 1) << c.err;
    EXPECT_EQ(c.out.rfind("cache " + interval + cut + " " + std::to_string(n + 1) + " " + row, 0), 0u) << c.out;
  }
}

// A failed update recorded with its disks' caches: the cuts after the failed action fall in the roll-back,
// which ends with the old boot images.
TEST_F(PowerCut, TheRollBackOfAFailedUpdateIsCutToo) {
  Make("x86");
  ASSERT_EQ(Update({"--count-actions"}).status, 0);
  long n = First(Actions(), R"( updater renameat /tmp/bootmnt/\.rd\.gz\..* -> /tmp/bootmnt/rd\.gz$)");
  ASSERT_GT(n, 0);
  RunResult r = Update({"--count-actions", "--cache-disks", "--fail-at", std::to_string(n)});
  ASSERT_NE(r.status, 0) << r.err;
  const long last = static_cast<long>(Actions().size());
  ASSERT_GT(last, n + 2) << "no roll-back after the failed action";
  const std::string id = "cache@" + std::to_string(last);
  RunResult c = CutState("cache", id);
  EXPECT_LE(c.status, 1) << c.err;
  EXPECT_EQ(c.out.rfind("cache " + id + " " + std::to_string(last) + " ", 0), 0u) << c.out;
  c = CutState("cache", "end");
  EXPECT_EQ(c.out.rfind("cache end 0 yes boot=old ", 0), 0u) << c.out;
}
