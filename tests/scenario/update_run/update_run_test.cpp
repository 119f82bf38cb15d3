// The update run mode end to end: the real updater of a patch made by `zmxsim mkpatch` runs in a
// simulated appliance. Every progress record the updater writes is taken from a system-call trace
// (strace -P on the progress file), so the order of the records can be checked, not only the last.
//
// Started with ZMX_VERIFY_DIR=PATH this program checks PATH against its checksum file with the
// library's check inside the appliance and exits before any test runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "corelib/cksum.h"
#include "corelib/strutil.h"
#include "patch_tables.h"
#include "update_sequence_internal.h"
#include "self_path.h"
#include "zmxsim_fixture.h"

namespace {

// ZMX_FINISH=ROW[,ROW...]: the finish step after a flash plan that marks those rows of the flash table
// for writing; prints "finished=0|1 result=N stage=C".
void FinishAfterFlashPlan(const char *rows) {
  UPDTClearPatchTables();
  UPDTFillFlashRows();
  for (const char *p = rows; *p != '\0'; ++p)
    if (*p >= '0' && *p <= '9') gPatchInfo[*p - '0'].fneedupdate = 1;
  KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, "/tmp");
  UPDT_RUN_OPTIONS opts{};
  UPDT_UPDATE_RUN run{};
  run.opts = &opts;
  run.stage = UPDT_STAGE_STAGING;
  bool finished = UPDTFinishUpdate(&run);
  std::printf("finished=%d result=%d stage=%c\n", finished ? 1 : 0, run.result, run.stage);
  std::fflush(stdout);
}

int InsideCall() {
  if (const char *path = std::getenv("ZMX_VERIFY_DIR")) std::_Exit(KLIBCCksumVerifyDir(path) == 0 ? 0 : 1);
  if (const char *rows = std::getenv("ZMX_FINISH")) {
    FinishAfterFlashPlan(rows);
    std::_Exit(0);
  }
  return 0;
}

[[maybe_unused]] const int kInside = InsideCall();

using zmxsim_test::Appliance;
using zmxsim_test::RunOptions;
using zmxsim_test::RunResult;

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class UpdateRun : public zmxsim_test::ApplianceTest {
 protected:
  // A fresh appliance; the default is an installed x86 machine running build 8451 with a 256 MiB volume.
  void Create(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--model", "x86", "--build", "8451", "--volume", "256M"};
    args.insert(args.end(), extra.begin(), extra.end());
    app_ = std::make_unique<Appliance>(args);
    ASSERT_TRUE(app_->ok()) << app_->error();
    patch_ = app_->HostDir() + "/patch";
  }

  // A patch for the x86 model in the host directory every run sees; a "noflashupdate" patch unless
  // flash is asked for.
  void MakePatch(std::vector<std::string> extra = {}, bool flash = false, const std::string &dir = "") {
    if (!dir.empty()) patch_ = app_->HostDir() + "/" + dir;
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "mkpatch", patch_, "--model", "x86",
                                     "--updater", Appliance::BuildPath("updater/updater")};
    if (!flash) argv.push_back("--noflashupdate");
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = zmxsim_test::RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs the patch's updater with args, recording every write to the progress file.
  RunResult Update(std::vector<std::string> args = {}, const std::vector<std::string> &wrapper = {}) {
    std::vector<std::string> cmd = wrapper;
    for (const char *w : {"/usr/bin/strace", "-qq", "-e", "trace=write,pwrite64", "-e", "signal=none", "-P",
                          "/tmp/update.progress", "-o", "/tmp/progress.trace", "-s", "64"})
      cmd.push_back(w);
    cmd.push_back(patch_ + "/updater");
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOptions opt;
    opt.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check of the sanitizer build cannot run under ptrace
    return app_->Run(cmd, opt);
  }

  // The progress records in the order written, each as "STAGE:VALUE".
  std::vector<std::string> Trail() const {
    std::vector<std::string> records;
    std::string trace = app_->KeptFile("/tmp/progress.trace").value_or("");
    static const std::regex kWrite(R"re(write\(\d+, "([A-Z]):(-?\d+):)re");
    for (std::sregex_iterator it(trace.begin(), trace.end(), kWrite), end; it != end; ++it)
      records.push_back((*it)[1].str() + ":" + (*it)[2].str());
    return records;
  }

  std::string Progress() const { return app_->KeptFile("/tmp/update.progress").value_or(""); }
  std::string UpdateLog() const { return app_->KeptFile("/var/log/zarnupdate.log").value_or(""); }
  std::string Message() const { return app_->KeptFile("/tmp/update.message").value_or(""); }

  // True when path exists inside the appliance (volumes included).
  bool ExistsInside(const std::string &path) const { return app_->Run({"/usr/bin/test", "-e", path}).status == 0; }

  // The library's check of dir against its checksum file, inside the appliance.
  bool VerifiesInside(const std::string &dir) const {
    RunOptions opt;
    opt.env = {"ZMX_VERIFY_DIR=" + dir};
    return app_->Run({SelfPath()}, opt).status == 0;
  }

  // Runs script with the system partition mounted at /mnt.
  RunResult OnSystemPartition(const std::string &script) const {
    return app_->Shell("mount /dev/sda1 /mnt && { " + script + "; }; rc=$?; umount /mnt; exit $rc");
  }

  std::string HostFile(const std::string &name, const std::string &text) const {
    std::string path = app_->HostDir() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  // Free KiB of /volume1 as the updater computes them.
  long long VolumeFreeKB() const {
    auto r = app_->Run({"/usr/bin/stat", "-f", "-c", "%a %S", "/volume1"});
    long long blocks = 0, size = 0;
    std::sscanf(r.out.c_str(), "%lld %lld", &blocks, &size);
    return blocks * size / 1024;
  }

  std::unique_ptr<Appliance> app_;
  std::string patch_;
};

// The trail of a successful noflash update with a decompressed archive: no flash records, then
// "C" 0, the decompression values, "C" 70, "C" 100 and the final record twice.
void ExpectNoflashTrail(const std::vector<std::string> &trail, const std::string &done) {
  ASSERT_GE(trail.size(), 6u) << ::testing::PrintToString(trail);
  EXPECT_EQ(trail.front(), "C:0");
  std::size_t i = 1;
  int last = 0;
  for (; i < trail.size() && trail[i] != "C:70"; ++i) {
    ASSERT_EQ(trail[i].substr(0, 2), "C:") << ::testing::PrintToString(trail);
    int value = std::stoi(trail[i].substr(2));
    EXPECT_TRUE(value >= last && value <= 70) << ::testing::PrintToString(trail);
    last = value;
  }
  EXPECT_GE(i, 2u) << "no decompression record: " << ::testing::PrintToString(trail);
  EXPECT_EQ(std::vector<std::string>(trail.begin() + static_cast<long>(i), trail.end()),
            (std::vector<std::string>{"C:70", "C:100", done, done}));
}

TEST_F(UpdateRun, NoflashPatchIsStagedAndTheRecoverPatchVerifies) {
  Create();
  std::string fw = app_->HostDir() + "/fw";
  HostFile("fw/flash.bin", std::string(3000, 'f'));
  HostFile("fw/bin/upgrade", "#!/bin/sh\n");
  chmod(fw.c_str(), 0755);
  MakePatch({"--packages-size", "256", "--indexdb-size", "16", "--fw-tool", fw});
  auto r = Update();
  ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
  ExpectNoflashTrail(Trail(), "R:0");
  EXPECT_EQ(Progress(), "R:0:        ");
  EXPECT_TRUE(Contains(UpdateLog(), "\tCongratulations!! The update has been completed!! Do configupdate when next bootup.\n"));
  EXPECT_TRUE(Contains(app_->Syslog(), "==== Skip flash update ===="));

  for (const char *staged : {"/volume1/ZarnUpgrade.tar", "/volume1/ZarnUpgradePackages/zmxsim-package.zpk",
                             "/volume1/ZarnUpgradeIndexdb.txz", "/volume1/sas_fw_upgrade_tool/flash.bin"})
    EXPECT_TRUE(ExistsInside(staged)) << staged;
  for (const char *moved : {"packages", "indexdb.txz", "sas_fw_upgrade_tool"})
    EXPECT_FALSE(std::filesystem::exists(patch_ + "/" + moved)) << moved;
  EXPECT_TRUE(std::filesystem::exists(patch_ + "/hda1.tgz")) << "a decompressed archive stays in the patch";
  // The checksum line beside the staged archive, and the archive is the patch's unpacked tar.
  EXPECT_TRUE(VerifiesInside("/volume1"));
  EXPECT_EQ(app_->Shell("tar -tf /volume1/ZarnUpgrade.tar | grep -q 'etc.defaults/VERSION$'").status, 0);

  // The recover patch: small files and the firmware tool with their lines, and nothing else.
  auto listing = OnSystemPartition("cd /mnt/.zarn/patch && find . | sort");
  for (const char *want : {"./VERSION", "./zImage", "./rd.bin", "./updater", "./noflashupdate", "./checksum.zarn",
                           "./sas_fw_upgrade_tool/flash.bin", "./sas_fw_upgrade_tool/bin/upgrade"})
    EXPECT_TRUE(Contains(listing.out, std::string(want) + "\n")) << want << "\n" << listing.out;
  for (const char *unwanted : {"hda1.tgz", "indexdb", "packages"}) EXPECT_FALSE(Contains(listing.out, unwanted));
  EXPECT_EQ(OnSystemPartition("cd / && " + patch_ + "/updater -a /mnt").status, 0) << app_->Syslog();
}

TEST_F(UpdateRun, OptionSEndsWithStageS) {
  Create();
  MakePatch();
  auto r = Update({"-s"});
  ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
  ExpectNoflashTrail(Trail(), "S:0");
}

TEST_F(UpdateRun, PatchWithoutSystemArchiveStagesTheRest) {
  Create();
  MakePatch({"--no-system", "--packages-size", "8"});
  auto r = Update();
  ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
  EXPECT_EQ(Trail(), (std::vector<std::string>{"C:0", "C:70", "C:100", "R:0", "R:0"}));
  EXPECT_TRUE(ExistsInside("/volume1/ZarnUpgradePackages"));
  EXPECT_FALSE(ExistsInside("/volume1/checksum.zarn"));
  EXPECT_FALSE(ExistsInside("/volume1/ZarnUpgrade.tar"));
}

// What an earlier update left waiting under the staged names is replaced, not nested, and dropped once the
// update succeeded: the volume ends with exactly the new archive, its one checksum line and the new
// companions, and no copy set aside.
TEST_F(UpdateRun, StagingReplacesWhatAnEarlierUpdateLeft) {
  Create();
  MakePatch({"--packages-size", "64"});
  ASSERT_EQ(app_->Shell("cd /volume1 && echo old > ZarnUpgrade.tar.gz && mkdir ZarnUpgradePackages && "
                        "echo old > ZarnUpgradePackages/old.zpk && echo '1 4 ZarnUpgrade.tar.gz 5 6' > checksum.zarn")
                .status,
            0);
  auto r = Update({"-x"});
  ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
  std::string listing = app_->Run({"/bin/sh", "-c", "cd /volume1 && ls -A && ls -A ZarnUpgradePackages"}).out;
  EXPECT_EQ(listing, "ZarnUpgrade.tar\nZarnUpgradePackages\nchecksum.zarn\nlost+found\nzmxsim-package.zpk\n");
  std::string sums = app_->Run({"/bin/cat", "/volume1/checksum.zarn"}).out;
  EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 1) << sums;
  EXPECT_TRUE(VerifiesInside("/volume1"));
  // The log names the archive, not the hidden name it was unpacked under.
  EXPECT_TRUE(Contains(app_->Syslog(), "checksum of /volume1/ZarnUpgrade.tar is written")) << app_->Syslog();
}

// Whatever lies at the volume's checksum.zarn (another user's link, a FIFO no one writes to) neither stops
// the staging nor is followed: the update ends with the archive and its one line, and the link's target
// is untouched.
TEST_F(UpdateRun, ChecksumFileNameHoldingALinkOrAFifo) {
  struct Case {
    const char *name, *plant;
  } cases[] = {
      {"a link to a file elsewhere", "echo keep > /root/target && ln -s /root/target /volume1/checksum.zarn"},
      {"a FIFO", "mkfifo /volume1/checksum.zarn"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Create();
    MakePatch();
    ASSERT_EQ(app_->Shell(c.plant).status, 0);
    auto r = Update({"-x"});
    ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
    EXPECT_EQ(app_->Run({"/bin/ls", "-A", "/volume1"}).out, "ZarnUpgrade.tar\nchecksum.zarn\nlost+found\n");
    EXPECT_EQ(app_->Shell("test -f /volume1/checksum.zarn && ! test -L /volume1/checksum.zarn").status, 0);
    EXPECT_TRUE(VerifiesInside("/volume1"));
    EXPECT_EQ(app_->Shell("test ! -e /root/target || test \"$(cat /root/target)\" = keep").status, 0)
        << "the link was followed";
  }
}

// A run cut after moving the patch's archive to its hidden name on the volume left the patch without it:
// the next run moves it back (only the file of the size the patch lists) and stages it.
TEST_F(UpdateRun, ArchiveOfACutOffMoveGoesBackToThePatch) {
  Create();
  MakePatch();
  ASSERT_EQ(app_->Shell("mv " + patch_ + "/hda1.tgz /volume1/.ZarnUpgrade.tar.gz.AbC123 && "
                        "head -c 1000 /dev/zero > /volume1/.ZarnUpgrade.tar.gz.XyZ789")
                .status,
            0);
  auto r = Update({"-x"});
  ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
  EXPECT_TRUE(std::filesystem::exists(patch_ + "/hda1.tgz"));
  EXPECT_EQ(app_->Run({"/bin/ls", "-A", "/volume1"}).out, "ZarnUpgrade.tar\nchecksum.zarn\nlost+found\n");
  EXPECT_TRUE(VerifiesInside("/volume1"));
}

// needed + 10239 equal to the free KiB moves the archive; one KiB more free decompresses it.
TEST_F(UpdateRun, FreeSpaceDecidesBetweenMoveAndDecompress) {
  struct Case {
    long long slackKB;
    const char *staged;
    const char *absent;
  };
  for (const Case &c : {Case{10239, "/volume1/ZarnUpgrade.tar.gz", "/volume1/ZarnUpgrade.tar"},
                        Case{10240, "/volume1/ZarnUpgrade.tar", "/volume1/ZarnUpgrade.tar.gz"}}) {
    SCOPED_TRACE(c.slackKB);
    Create({"--sys-sectors", "1048576"});  // room on the system partition for the declared size
    long long needed = VolumeFreeKB() - c.slackKB;
    MakePatch({"--extract-size", std::to_string(needed)});
    auto r = Update();
    ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
    EXPECT_TRUE(ExistsInside(c.staged));
    EXPECT_FALSE(ExistsInside(c.absent));
    EXPECT_TRUE(VerifiesInside("/volume1"));
    bool moved = c.slackKB == 10239;
    EXPECT_EQ(Contains(app_->Syslog(), "Require " + std::to_string(needed + 10240) + " KB > free space " +
                                           std::to_string(needed + 10239) + " KB"),
              moved);
  }
}

TEST_F(UpdateRun, ZeroSizesMoveTheArchive) {
  Create();
  MakePatch({"--extract-size", "0"});
  auto r = Update();
  ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
  EXPECT_TRUE(Contains(app_->Syslog(), "Bad parameters 0"));
  EXPECT_TRUE(ExistsInside("/volume1/ZarnUpgrade.tar.gz"));
  EXPECT_EQ(Trail(), (std::vector<std::string>{"C:0", "C:70", "C:100", "R:0", "R:0"}));
}

// Failures of the archive: nothing half-staged is left, the record carries "C" and the negated code.
TEST_F(UpdateRun, ArchiveFailuresEndWith26AndRemoveTheStagedFiles) {
  struct Case {
    const char *name;
    bool fillVolume;
    std::string xzStandIn;  // replaces /usr/bin/xz in the appliance when set
    bool corrupt;
  };
  const std::vector<Case> cases = {
      {"-x on a nearly full volume", true, "", false},
      {"corrupt archive", false, "", true},
      {"xz killed", false, "#!/bin/sh\nhead -c 100000 /dev/zero\nkill -9 $$\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Create();
    MakePatch({"--system-size", "16384", "--packages-size", "64"});
    if (c.fillVolume) {
      ASSERT_TRUE(app_->WriteFault("volume_full", "/volume1 3M\n"));
    }
    if (c.corrupt) {
      std::fstream f(patch_ + "/hda1.tgz", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      f.write("corrupted", 9);
    }
    if (!c.xzStandIn.empty()) {
      ASSERT_TRUE(app_->WriteUpperFile("/usr/bin/xz", c.xzStandIn, 0755));
    }
    auto r = Update({"-x"});
    EXPECT_EQ(r.status, 26) << r.err << app_->Syslog();
    EXPECT_EQ(Progress().substr(0, 6), "C:-26:");
    EXPECT_EQ(Trail().back(), "C:-26");
    for (const char *gone : {"/volume1/ZarnUpgrade.tar", "/volume1/ZarnUpgradePackages"})
      EXPECT_FALSE(ExistsInside(gone)) << gone;
    // Nor is the part of the archive that was unpacked left under another name.
    std::string listing = app_->Run({"/bin/ls", "-a", "/volume1"}).out;
    EXPECT_FALSE(Contains(listing, "ZarnUpgrade.tar")) << listing;
    std::string syslog = app_->Syslog();
    EXPECT_TRUE(Contains(syslog, "Fail to move/extract hda1 and packages!!"));
    EXPECT_TRUE(Contains(syslog, "No need to reset reason for v.8451"));
    EXPECT_TRUE(Contains(UpdateLog(), "\tFailed to accomplish the update! (errno = 26)\n"));
  }
}

// The recover patch's file list: names beyond 32 slots give -7 and no recover patch; the signature
// and directories other than the firmware tool are left out; a USB station makes none; a file without
// its checksum line leaves no half-made recover patch behind. None of these stops the update.
TEST_F(UpdateRun, RecoverPatchListAndItsLimits) {
  struct Case {
    const char *name;
    int extraFiles;
    std::vector<std::string> create, patch;
    bool made;
    const char *logged;
  };
  const std::vector<Case> cases = {
      {"33 files", 28, {}, {}, false, "not enough space for rgszPathInfo[][]"},
      {"32 files", 27, {}, {}, true, "successfully backup image for System Migration"},
      {"usbstation", 0, {"--set", "usbstation=yes"}, {}, false, "==== Finish updater post-action ===="},
      {"no checksum line", 0, {}, {"--checksum-skip", "zImage"}, false, "failed to get checksum, file(zImage)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Create(c.create);
    std::string any = HostFile("any", "x\n");
    std::vector<std::string> args = {"--file", "Zarnworks.sig=" + any, "--file", "texts/enu/strings=" + any};
    for (int i = 0; i < c.extraFiles; ++i) args.insert(args.end(), {"--file", "extra" + std::to_string(i) + "=" + any});
    args.insert(args.end(), c.patch.begin(), c.patch.end());
    MakePatch(args);
    auto r = Update();
    ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
    EXPECT_TRUE(Contains(app_->Syslog(), c.logged)) << app_->Syslog();
    EXPECT_EQ(OnSystemPartition("test -e /mnt/.zarn/patch").status == 0, c.made);
    if (!c.made) continue;
    EXPECT_EQ(OnSystemPartition("test -e /mnt/.zarn/patch/Zarnworks.sig || test -e /mnt/.zarn/patch/texts").status, 1);
    EXPECT_EQ(OnSystemPartition("cd / && " + patch_ + "/updater -a /mnt").status, 0) << app_->Syslog();
  }
}

TEST_F(UpdateRun, SmallUpdateWithMigrationBackupOnDualHeadNeedsTheSystemPartition) {
  Create({"--dual-head"});
  ASSERT_TRUE(app_->WriteFault("mount_fail", "/dev/sda1\n"));
  MakePatch();
  auto r = Update({"-r", "/volume1", "-i"});
  EXPECT_EQ(r.status, 61) << r.err << app_->Syslog();
  EXPECT_EQ(Progress().substr(0, 6), "C:-61:");
  EXPECT_TRUE(Contains(app_->Syslog(), "Failed to backup image"));
}

// The system partition mounts, but its file-system statistics cannot be read: the recover patch is not
// made, and on a dual-head machine the update ends with 61. (Only the later space messages are advisory.)
TEST_F(UpdateRun, MigrationBackupEndsWhenTheSystemPartitionCannotBeExamined) {
  Create({"--dual-head"});
  MakePatch();
  RunOptions opt;
  opt.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check of the sanitizer build cannot run under ptrace
  auto r = app_->Run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e", "trace=statfs", "-P",
                      "/tmpRoot", "-e", "inject=statfs:error=EIO", patch_ + "/updater", "-r", "/volume1", "-i"},
                     opt);
  EXPECT_EQ(r.status, 61) << r.err << app_->Syslog();
  EXPECT_EQ(Progress().substr(0, 6), "C:-61:");
  std::string syslog = app_->Syslog();
  EXPECT_TRUE(Contains(syslog, "failed to statfs /tmpRoot")) << syslog;
  EXPECT_TRUE(Contains(syslog, "not enough space for backup zarn image."));
  EXPECT_TRUE(Contains(syslog, "Failed to backup image"));
  EXPECT_FALSE(Contains(syslog, "successfully backup image for System Migration"));
  EXPECT_NE(OnSystemPartition("test -e /mnt/.zarn/patch").status, 0) << "no recover patch";
}

// System call 405 through the simulator's filter: ENOSYS is no failure, another error is (23), when
// reserving before the flash update as when releasing at the end.
TEST_F(UpdateRun, MtdDriverBufferResults) {
  struct Case {
    const char *plan;
    bool flash;
    int status;  // -1: decided by the flash branch, not looked at
    const char *progress;
  };
  for (const Case &c : {Case{"* EBUSY\n", true, 23, "A:-23:"}, Case{"1 ok\n0 EIO\n", false, 23, "R:-23:"},
                        Case{"", false, 0, "R:0:"}, Case{"", true, -1, ""}}) {
    SCOPED_TRACE(c.plan);
    Create();
    if (*c.plan) {
      ASSERT_TRUE(app_->WriteFault("syscall405", c.plan));
    }
    MakePatch({}, c.flash);
    auto r = Update();
    std::string syslog = app_->Syslog();
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << r.err << syslog;
      EXPECT_EQ(Progress().substr(0, std::string(c.progress).size()), c.progress);
      EXPECT_EQ(Contains(Message(), "extramsg=\"Please reboot the system and upgrade immediately.\""), c.status == 23);
    }
    std::string calls = app_->Record("syscall405.log").value_or("");
    EXPECT_EQ(Contains(calls, "405 arg=1"), c.flash) << calls;
    EXPECT_TRUE(Contains(calls, "405 arg=0")) << calls;
    if (c.flash && c.status != 23) {
      // The kernel lacks the call: logged, and the update goes on into the flash update.
      EXPECT_TRUE(Contains(syslog, "fail to malloc mtd driver buffer, error = 38, Function not implemented"));
      // The patch brings no boot-loader script; the line carries the module's prefix like every other.
      static const std::regex kSkip(
          R"(updater:\d+ ZARNRedBootUpdCheckAndApply\(\d+\): Skip bootloader update, no uboot_do_upd\.sh exists)");
      EXPECT_TRUE(std::regex_search(syslog, kSkip)) << syslog;
      auto trail = Trail();
      ASSERT_GE(trail.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(trail.begin(), trail.begin() + 2), (std::vector<std::string>{"A:10", "P:0"}));
    }
  }
}

TEST_F(UpdateRun, BootLoaderScriptStatusIsNotLookedAt) {
  Create();
  MakePatch({"--uboot-script", "1", "--manutil", "3"}, true);
  auto r = Update();
  std::string tools = app_->Record("patch_tools.log").value_or("");
  EXPECT_TRUE(Contains(tools, "uboot_do_upd.sh")) << tools;
  EXPECT_TRUE(Contains(tools, "updater_manutil\t" + patch_ + "\t/volume1")) << tools;
  std::string syslog = app_->Syslog();
  EXPECT_TRUE(Contains(syslog, "Fail to execute " + patch_ + "/updater_manutil"));
  EXPECT_FALSE(Contains(syslog, "fail to check if the uboot update is needed"));
  EXPECT_NE(r.status, 19);
}

// The start directory becomes unreachable during the update (the patch's own tool takes its search
// permission, and the updater runs without the capabilities that pass over it): result 2, "R" -2.
TEST_F(UpdateRun, UpdateThatCannotReturnToItsStartDirectory) {
  Create();
  ASSERT_EQ(app_->Shell("mkdir -p /start && chmod 0755 /start").status, 0);
  std::string tool = HostFile("manutil", "#!/bin/sh\nchmod 000 /start\n");
  chmod(tool.c_str(), 0755);
  MakePatch({"--file", "updater_manutil=" + tool});
  auto r = app_->Shell("cd /start && exec setpriv --bounding-set -dac_override,-dac_read_search -- " + patch_ +
                       "/updater");
  EXPECT_EQ(r.status, 2) << r.err << app_->Syslog();
  EXPECT_EQ(Progress().substr(0, 5), "R:-2:");
  EXPECT_TRUE(Contains(UpdateLog(), "\tFailed to accomplish the update! (errno = 2)\n"));
}

// A program path in the root directory names no patch directory: the root directory is not entered.
TEST_F(UpdateRun, ProgramInTheRootDirectoryEndsWith3) {
  Create();
  auto r = app_->Run({"/bin/bash", "-c", "cd /volume1 && exec -a /updater \"$0\"", Appliance::BuildPath("updater/updater")});
  EXPECT_EQ(r.status, 3) << r.err << app_->Syslog();
  EXPECT_EQ(Progress().substr(0, 5), "A:-3:");
  EXPECT_TRUE(Contains(app_->Syslog(), "fail to chdir, errno = 2, No such file or directory")) << app_->Syslog();
  EXPECT_TRUE(Contains(UpdateLog(), "\tFailed to accomplish the update! (errno = 3)\n"));
}

// Outside input that reaches command lines: a patch directory whose name holds blanks and shell
// metacharacters is staged as it is, and nothing of the name runs.
TEST_F(UpdateRun, PatchDirectoryNameIsNeverShellCode) {
  Create();
  MakePatch({"--packages-size", "8"}, false, "p a;touch${IFS}x'$(touch y)");
  auto r = Update({"-x"});
  ASSERT_EQ(r.status, 0) << r.err << app_->Syslog();
  EXPECT_TRUE(ExistsInside("/volume1/ZarnUpgrade.tar"));
  EXPECT_TRUE(ExistsInside("/volume1/ZarnUpgradePackages"));
  EXPECT_FALSE(ExistsInside("/x"));
  EXPECT_FALSE(ExistsInside("/y"));
  EXPECT_TRUE(VerifiesInside("/volume1"));
}

// The finish step replaces the reboot program and stops envmond only when the flash plan writes the
// boot loader ("RedBoot.msys", row 0 of the flash table); another row marked for writing changes nothing.
TEST_F(UpdateRun, FinishActsOnTheBootLoaderRowOnly) {
  for (const char *rows : {"1,2", "0,1"}) {
    SCOPED_TRACE(rows);
    Create();
    RunOptions opt;
    opt.env = {std::string("ZMX_FINISH=") + rows};
    auto r = app_->Shell("/usr/sbin/envmond && " + SelfPath(), opt);
    ASSERT_EQ(r.status, 0) << r.err;
    bool bootLoader = rows[0] == '0';
    std::string syslog = app_->Syslog();
    std::string envmond = app_->Record("envmond.log").value_or("");
    EXPECT_EQ(Contains(syslog, "Boot loader is upgraded, and poweroff is required, replacing the original reboot."),
              bootLoader);
    if (!bootLoader) {
      EXPECT_EQ(r.out, "finished=1 result=0 stage=R\n");
      EXPECT_FALSE(Contains(envmond, "SIGTERM"));
    } else if (Contains(r.out, "finished=1")) {
      EXPECT_TRUE(Contains(envmond, "SIGTERM")) << envmond;
      EXPECT_TRUE(Contains(syslog, "Send SIGTERM to Envmond"));
    } else {
      // A reboot replacement that fails ends the update in stage "C" with its value; envmond keeps running.
      EXPECT_TRUE(Contains(r.out, "stage=C")) << r.out;
      EXPECT_FALSE(Contains(r.out, "result=0")) << r.out;
      EXPECT_FALSE(Contains(envmond, "SIGTERM"));
    }
  }
}

// A failed update on a running system of build 7135 takes "zmx-upgrade" out of the runtime "custom"
// list of every package service and leaves the other services alone.
TEST_F(UpdateRun, FailedUpdateOnBuild7135ResetsTheUpgradeReason) {
  Create({"--build", "7135"});
  const std::string kDefault =
      R"({ "auto_start": "yes", "init_job_map": { "upstart": [ "job" ] }, "is_package": "%s" })";
  auto cfg = [&](const char *package) {
    std::string text = kDefault;
    return text.replace(text.find("%s"), 2, package);
  };
  ASSERT_TRUE(app_->WriteUpperFile("/usr/zarn/etc/zarnservice.d/pkgA.cfg", cfg("yes")));
  ASSERT_TRUE(app_->WriteUpperFile("/usr/zarn/etc/zarnservice.d/pkgB.cfg", cfg("yes")));
  ASSERT_TRUE(app_->WriteUpperFile("/usr/zarn/etc/zarnservice.d/sysC.cfg", cfg("no")));
  ASSERT_TRUE(app_->WriteUpperFile("/usr/zarn/etc/zarnservice.d/broken.cfg", "{ not json"));
  ASSERT_EQ(app_->Shell("mkdir -p /run/zarnservice/service && cd /run/zarnservice/service && "
                        "echo '{\"custom\":[\"other\",\"zmx-upgrade\"],\"pause\":\"no\"}' > pkgA.cfg && "
                        "echo '{\"custom\":[\"zmx-upgrade\"]}' > pkgB.cfg && "
                        "echo '{\"custom\":[\"zmx-upgrade\"]}' > sysC.cfg")
                .status,
            0);
  MakePatch({"--omit-key", "buildnumber"});
  auto r = Update();
  EXPECT_EQ(r.status, 7) << r.err << app_->Syslog();
  EXPECT_TRUE(Contains(app_->Syslog(), "Start reset reason for v.7135"));

  auto runtime = [&](const char *name) { return app_->KeptFile(std::string("/run/zarnservice/service/") + name); };
  std::string a = runtime("pkgA.cfg").value_or("");
  EXPECT_TRUE(Contains(a, "\"other\"")) << a;
  EXPECT_FALSE(Contains(a, "zmx-upgrade")) << a;
  EXPECT_TRUE(Contains(a, "\"pause\"")) << a;
  EXPECT_TRUE(Contains(a, "\n  ")) << "pretty-printed: " << a;
  EXPECT_FALSE(Contains(runtime("pkgB.cfg").value_or("zmx-upgrade"), "zmx-upgrade"));
  EXPECT_TRUE(Contains(runtime("sysC.cfg").value_or(""), "zmx-upgrade"));
  auto modes = app_->Shell("stat -c %a /run/zarnservice/service/pkgA.cfg /run/zarnservice/service/pkgB.cfg");
  EXPECT_EQ(modes.out, "644\n644\n");
}

TEST_F(UpdateRun, BadVersionRecordStopsTheAnalysis) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
  };
  for (const Case &c : {Case{"missing", {"--checksum-skip", "VERSION"}}, Case{"no build", {"--omit-key", "buildnumber"}}}) {
    SCOPED_TRACE(c.name);
    Create();
    MakePatch(c.args);
    if (std::string(c.name) == "missing") std::filesystem::remove(patch_ + "/VERSION");
    auto r = Update();
    EXPECT_EQ(r.status, 7) << r.err << app_->Syslog();
    EXPECT_EQ(Progress().substr(0, 5), "A:-7:");
    EXPECT_FALSE(ExistsInside("/volume1/ZarnUpgrade.tar"));
    EXPECT_TRUE(std::filesystem::exists(patch_ + "/hda1.tgz"));
  }
}

// Started under a bare name (found through PATH), the updater has no directory of its own and takes
// "<volume>/upd@te" as its patch directory, for the default volume and for one given with -v; without
// that directory it cannot enter one (3).
TEST_F(UpdateRun, BareProgramNameUsesTheVolumesPatchDirectory) {
  struct Case {
    const char *volume;  // where the patch is copied to (nullptr: nowhere)
    const char *args;
    int status;
  };
  for (const Case &c : {Case{"/volume1", "", 0}, Case{"/volume2", " -v /volume2", 0}, Case{nullptr, "", 3}}) {
    SCOPED_TRACE(std::string(c.volume ? c.volume : "no patch") + c.args);
    Create({"--volume", "256M"});
    MakePatch({"--packages-size", "8"});
    if (c.volume) {
      ASSERT_EQ(app_->Shell(std::string("cp -a '") + patch_ + "' " + c.volume + "/upd@te").status, 0);
    }
    // A copy of the patch as the working directory: the fallback, not the working directory, decides.
    ASSERT_EQ(app_->Shell("cp -a '" + patch_ + "' /tmp/decoy").status, 0);
    // The build's updater comes last on the search path, for the case without a patch on a volume.
    std::string path = "/volume1/upd@te:/volume2/upd@te:" + Appliance::BuildPath("updater") + ":$PATH";
    auto r = app_->Shell("cd /tmp/decoy && PATH=" + path + " exec updater" + c.args);
    EXPECT_EQ(r.status, c.status) << r.err << app_->Syslog();
    if (c.status != 0) {
      EXPECT_EQ(Progress().substr(0, 5), "A:-3:");
      EXPECT_TRUE(Contains(app_->Syslog(), "fail to chdir, errno = 2"));
      EXPECT_FALSE(ExistsInside("/volume1/ZarnUpgrade.tar"));
      continue;
    }
    std::string volume = c.volume;
    EXPECT_TRUE(ExistsInside(volume + "/ZarnUpgrade.tar"));
    EXPECT_TRUE(ExistsInside(volume + "/ZarnUpgradePackages"));
    EXPECT_FALSE(ExistsInside(volume + "/upd@te/packages")) << "moved out of the patch directory";
    EXPECT_TRUE(ExistsInside("/tmp/decoy/packages")) << "the working directory is not the patch";
    EXPECT_FALSE(ExistsInside(std::string(volume == "/volume1" ? "/volume2" : "/volume1") + "/ZarnUpgrade.tar"));
  }
}

}  // namespace
