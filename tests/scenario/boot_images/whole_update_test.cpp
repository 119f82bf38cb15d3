// Whole updates with boot images: the real updater of a patch made by mkpatch runs in x86 and eMMC
// appliances (with --fast-time, so the five-second pauses cost nothing), and the tests look at the
// boot partition, the backup folder, the progress records and the exit status.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "progress_trace.h"
#include "zmxsim_fixture.h"

namespace {

using namespace boot_test;

class WholeUpdate : public BootImagesTest {
 protected:
  // Runs the patch's updater with args; the progress records land in progress_.
  RunResult Update(const Appliance &app, const std::string &patch, const std::string &args = "") {
    RunOptions opt;
    opt.extra = {"--fast-time"};
    RunResult r = app.Run({"/bin/sh", "-c", std::string("exec ") + kProgressTrace + " \"$0/updater\" " + args, patch}, opt);
    progress_ = ProgressRecords(app);
    return r;
  }

  static bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
  // True when path exists inside the appliance (volumes, kept /tmp).
  static bool ExistsInside(const Appliance &app, const std::string &path) {
    return app.Run({"/usr/bin/test", "-e", path}).status == 0;
  }
  // True when the system partition holds the recover patch.
  static bool HasRecoverPatch(const Appliance &app) {
    return app.Shell("mount -o ro /dev/sda1 /mnt && { test -e /mnt/.zarn/patch; rc=$?; umount /mnt; exit $rc; }").status ==
           0;
  }
  // Leaves a backup folder of an earlier update on volume, holding images unlike old and new ones.
  static void PlantStaleBackup(const Appliance &app, const std::string &volume) {
    ASSERT_EQ(app.Shell("mkdir -p " + volume + "/zarnb@ckup && cd " + volume +
                        "/zarnb@ckup && echo stale > zImage && echo stale > rd.gz")
                  .status,
              0);
  }

  std::string progress_;
};

constexpr char kX86BootRecords[] = "A:10,P:0,P:10,P:30,P:40,P:60,P:70,P:80,P:100,C:0";
// Unpacked sizes (KiB) that no volume of these appliances holds: the analysis refuses such a patch.
constexpr char kTooBigKB[] = "100000000";

TEST_F(WholeUpdate, X86UpdateInstallsTheBootImagesThenStages) {
  auto app = Make("x86", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "x86"}, true);
  RunResult r = Update(*app, patch);
  ASSERT_EQ(r.status, 0) << r.err << app->Syslog();
  EXPECT_EQ(progress_.rfind(kX86BootRecords, 0), 0u) << progress_;
  EXPECT_TRUE(Has(progress_, ",C:100,R:0")) << progress_;

  auto files = Files(*app, "/dev/zarnboot2");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
  EXPECT_TRUE(Holds(At(files, "boot/vendor"), kOldVendor));
  EXPECT_TRUE(Holds(At(files, "saved/zImage"), kOldKernel));
  EXPECT_TRUE(Holds(At(files, "saved/rd.gz"), kOldRamdisk));
  EXPECT_EQ(app->Run({"/usr/bin/test", "-f", "/volume1/ZarnUpgrade.tar"}).status, 0);
}

TEST_F(WholeUpdate, X86SmallUpdateNeitherWaitsNorVerifiesButWritesTheLines) {
  auto app = Make("x86", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "x86"}, true);
  auto before = Files(*app, "/dev/zarnboot2");
  RunResult r = Update(*app, patch, "-r /volume1");
  ASSERT_EQ(r.status, 0) << r.err << app->Syslog();
  EXPECT_EQ(progress_.rfind(kX86BootRecords, 0), 0u) << progress_;
  EXPECT_FALSE(app->Record("cksum.log").has_value() && Has(*app->Record("cksum.log"), "/tmp/bootmnt"));
  auto files = Files(*app, "/dev/zarnboot2");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  // Not verified, but the checksum file describes the images now on the partition.
  std::string patchSums = PatchFile(patch, "checksum.zarn"), sums = At(files, "boot/checksum.zarn").value_or("");
  size_t at = patchSums.find(" zImage");
  ASSERT_NE(at, std::string::npos) << patchSums;
  std::string kernelLine = patchSums.substr(patchSums.rfind('\n', at) + 1, patchSums.find('\n', at) - patchSums.rfind('\n', at));
  EXPECT_NE(sums.find(kernelLine), std::string::npos) << kernelLine << " not in " << sums;
  EXPECT_NE(At(files, "boot/checksum.zarn"), At(before, "boot/checksum.zarn"));
}

// After the fifth failed verification, and after a later failure that rolls the update back, the
// saved images go back onto the boot partition.
TEST_F(WholeUpdate, X86FailuresThatRollBackPutTheOldImagesBack) {
  struct Case {
    const char *name;
    std::string cksumFault;
    bool brokenArchive;
    int status;
    std::string progressTail;
  } cases[] = {
      {"verification fails five times", "/tmp/bootmnt/zImage 5\n", false, 21,
       "P:40,P:60,P:60,P:60,P:60,P:60,P:-21"},
      {"staging fails", "", true, 26, ",C:-26"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("x86", true, {"--volume", "256M"});
    ASSERT_TRUE(app->ok()) << app->error();
    std::string patch = MakePatch(*app, "patch", {"--model", "x86"}, true);
    if (!c.cksumFault.empty()) app->WriteFault("cksum", c.cksumFault);
    if (c.brokenArchive) WriteHost(patch + "/hda1.tgz", "this is not an xz stream");
    RunResult r = Update(*app, patch);
    EXPECT_EQ(r.status, c.status) << r.err << app->Syslog();
    EXPECT_TRUE(progress_.size() >= c.progressTail.size() &&
                progress_.compare(progress_.size() - c.progressTail.size(), std::string::npos, c.progressTail) == 0)
        << progress_;
    EXPECT_TRUE(SyslogHas(*app, "Restoring [zImage]")) << app->Syslog();
    auto files = Files(*app, "/dev/zarnboot2");
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
  }
}

TEST_F(WholeUpdate, EmmcUpdateInstallsTheImagesOnSda4BeforeTheFlashBranch) {
  auto app = Make("emmc", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(*app, "patch", {"--model", "emmc"}, true);
  RunResult r = Update(*app, patch);
  // The flash branch that follows decides the outcome; the eMMC part is done by then.
  EXPECT_EQ(progress_.rfind("A:10,P:0,P:10,P:20,P:30,P:40,P:50", 0), 0u) << progress_ << r.err;
  auto files = Files(*app, "/dev/sda4");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
  EXPECT_TRUE(Holds(At(files, "saved/zImage"), kOldKernel));
  EXPECT_FALSE(app->KeptFile("/tmp/bootmnt/zImage").has_value()) << "the partition was unmounted";
}

TEST_F(WholeUpdate, EmmcInstallFailureEndsWithTheOldImagesOnSda4) {
  auto app = Make("emmc", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  // The copied ramdisk never verifies (a patch without its line is refused before anything changes).
  ASSERT_TRUE(app->WriteFault("cksum", "/tmp/bootmnt/rd.gz 1000\n"));
  std::string patch = MakePatch(*app, "patch", {"--model", "emmc"}, true);
  RunResult r = Update(*app, patch);
  EXPECT_EQ(r.status, 21) << r.err << app->Syslog();
  EXPECT_EQ(progress_, "A:10,P:0,P:10,P:20,P:30,P:40,P:-21");
  auto files = Files(*app, "/dev/sda4");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
}

// The small update's only guard before it writes boot images it never verifies: the patch must be for
// this machine ("unique") and carry a VERSION that is a non-empty regular file the owner may read.
// Anything else ends with 12 before the first change: no flash step, no patch tool, nothing staged.
TEST_F(WholeUpdate, X86SmallUpdateAnalysisStopsBeforeAnyChange) {
  struct Case {
    const char *name;
    std::vector<std::string> patch;  // further mkpatch options
    std::string prepare;             // shell commands run on the patch directory ($0) on the host
    const char *logged;
  } cases[] = {
      {"another unique", {"--unique", "zarn_emmc_zmx1019"}, "", "Org Unique = ["},
      {"no unique", {"--omit-key", "unique"}, "", "Fail to Read Patch Unique"},
      {"VERSION missing", {}, "rm \"$0/VERSION\"", "/VERSION] is not exist"},
      {"VERSION empty", {}, ": > \"$0/VERSION\"", "/VERSION] is not exist"},
      {"VERSION a directory", {}, "rm \"$0/VERSION\" && mkdir \"$0/VERSION\"", "/VERSION] is not exist"},
      {"VERSION a FIFO", {}, "rm \"$0/VERSION\" && mkfifo \"$0/VERSION\"", "/VERSION] is not exist"},
      {"VERSION not readable by its owner", {}, "chmod 0044 \"$0/VERSION\"", "/VERSION] is not exist"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("x86", true, {"--volume", "256M"});
    ASSERT_TRUE(app->ok()) << app->error();
    std::string fw = app->HostDir() + "/fw";
    std::filesystem::create_directories(fw);
    WriteHost(fw + "/tool", "#!/bin/sh\n");
    chmod(fw.c_str(), 0755);
    std::vector<std::string> options = {"--model", "x86", "--fw-tool", fw, "--uboot-script", "0", "--manutil", "0"};
    options.insert(options.end(), c.patch.begin(), c.patch.end());
    std::string patch = MakePatch(*app, "patch", options, true);
    if (!c.prepare.empty()) {
      ASSERT_EQ(RunProcess({"/bin/sh", "-c", c.prepare, patch}).status, 0);
    }
    RunOptions opt;
    opt.timeout_s = 60;  // a VERSION that blocked the analysis would end the run here
    opt.extra = {"--fast-time"};
    RunResult r = app->Run({"/bin/sh", "-c", std::string("exec ") + kProgressTrace + " \"$0/updater\" -r /volume1", patch},
                           opt);
    progress_ = ProgressRecords(*app);
    EXPECT_EQ(r.status, 12) << r.err << app->Syslog();
    EXPECT_EQ(progress_, "A:-12");
    EXPECT_TRUE(SyslogHas(*app, c.logged)) << app->Syslog();
    EXPECT_TRUE(SyslogHas(*app, "fail to analyze smallupdate Unique"));
    EXPECT_FALSE(app->Record("patch_tools.log").has_value()) << "a patch tool ran: " << *app->Record("patch_tools.log");
    auto files = Files(*app, "/dev/zarnboot2");
    EXPECT_TRUE(Holds(At(files, "boot/zImage"), kOldKernel));
    EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), kOldRamdisk));
    EXPECT_FALSE(At(files, "saved/zImage").has_value());
    EXPECT_FALSE(ExistsInside(*app, "/volume1/sas_fw_upgrade_tool"));
    EXPECT_TRUE(std::filesystem::exists(patch + "/sas_fw_upgrade_tool/tool"));
  }
}

// A group update (-g) does no analysis (this patch declares more than the volume holds), keeps no copy
// of the old images, stages nothing and makes no recover patch; the boot-loader script is told with -g.
TEST_F(WholeUpdate, X86GroupUpdateOnlyInstallsTheBootImages) {
  auto app = Make("x86", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  std::string patch = MakePatch(
      *app, "patch", {"--model", "x86", "--extract-size", kTooBigKB, "--packages-size", "8", "--uboot-script", "0"}, true);
  RunResult r = Update(*app, patch);
  ASSERT_EQ(r.status, 16) << "the analysis of an update without -g refuses this patch\n" << app->Syslog();
  ASSERT_EQ(progress_, "A:-16");
  r = Update(*app, patch, "-g");
  ASSERT_EQ(r.status, 0) << r.err << app->Syslog();
  EXPECT_EQ(progress_, std::string(kX86BootRecords) + ",C:100,R:0,R:0");
  auto files = Files(*app, "/dev/zarnboot2");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
  EXPECT_FALSE(ExistsInside(*app, "/volume1/zarnb@ckup")) << "no copy of the old images";
  for (const char *staged : {"ZarnUpgrade.tar", "ZarnUpgrade.tar.gz", "ZarnUpgradePackages", "checksum.zarn"})
    EXPECT_FALSE(ExistsInside(*app, std::string("/volume1/") + staged)) << staged;
  for (const char *kept : {"hda1.tgz", "packages"}) EXPECT_TRUE(std::filesystem::exists(patch + "/" + kept)) << kept;
  EXPECT_FALSE(HasRecoverPatch(*app));
  EXPECT_TRUE(Has(app->Record("patch_tools.log").value_or(""), "uboot_do_upd.sh\t-g\n"))
      << app->Record("patch_tools.log").value_or("");
}

// In a group update a verification failure ends the update at once (21, one try), and with no copy of
// its own the run restores nothing: a backup folder an earlier update left is not put on the partition.
TEST_F(WholeUpdate, X86GroupUpdateVerificationFailureIsNotRetriedNorRolledBack) {
  auto app = Make("x86", true, {"--volume", "256M"});
  ASSERT_TRUE(app->ok()) << app->error();
  PlantStaleBackup(*app, "/volume1");
  std::string patch = MakePatch(*app, "patch", {"--model", "x86"}, true);
  ASSERT_TRUE(app->WriteFault("cksum", "/tmp/bootmnt/zImage 1\n"));
  RunResult r = Update(*app, patch, "-g");
  EXPECT_EQ(r.status, 21) << r.err << app->Syslog();
  EXPECT_EQ(progress_, "A:10,P:0,P:10,P:30,P:40,P:60,P:-21");
  EXPECT_FALSE(SyslogHas(*app, "Restoring [")) << app->Syslog();
  auto files = Files(*app, "/dev/zarnboot2");
  EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
  EXPECT_TRUE(Holds(At(files, "saved/zImage"), "stale\n")) << "the earlier update's folder is left alone";
}

// On eMMC a group update works on /tmp instead of a volume; it keeps no copy of the boot images or of
// the flash (a read fault on a partition it does not write would fail the dump of any other update),
// stages nothing, and a failed install puts back nothing it did not save.
TEST_F(WholeUpdate, EmmcGroupUpdateKeepsNoCopiesAndStagesNothing) {
  struct Case {
    const char *name;
    std::string cksumFault;  // the checksum tool's plan: the copied ramdisk never verifies
    int status;
  } cases[] = {
      {"success", "", 0},
      {"the installed images never verify", "/tmp/bootmnt/rd.gz 1000\n", 21},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Make("emmc", true, {"--volume", "256M"});
    ASSERT_TRUE(app->ok()) << app->error();
    PlantStaleBackup(*app, "/tmp");
    ASSERT_TRUE(app->WriteFault("mtd", "read mtd4 1+ fail EIO\n"));
    if (!c.cksumFault.empty()) {
      ASSERT_TRUE(app->WriteFault("cksum", c.cksumFault));
    }
    std::vector<std::string> options = {"--model", "emmc", "--extract-size", kTooBigKB, "--packages-size", "8"};
    std::string patch = MakePatch(*app, "patch", options, true);
    RunResult r = Update(*app, patch, "-g");
    EXPECT_EQ(r.status, c.status) << r.err << app->Syslog();
    EXPECT_FALSE(SyslogHas(*app, "Restoring [")) << app->Syslog();
    EXPECT_EQ(app->KeptFile("/tmp/zarnb@ckup/zImage").value_or(""), "stale\n");
    EXPECT_EQ(app->KeptFile("/tmp/zarnb@ckup/rd.gz").value_or(""), "stale\n");
    EXPECT_FALSE(ExistsInside(*app, "/volume1/zarnb@ckup"));
    for (const char *staged : {"ZarnUpgrade.tar", "ZarnUpgrade.tar.gz", "ZarnUpgradePackages"}) {
      EXPECT_FALSE(app->KeptFile(std::string("/tmp/") + staged).has_value()) << staged;
      EXPECT_FALSE(ExistsInside(*app, std::string("/volume1/") + staged)) << staged;
    }
    EXPECT_TRUE(std::filesystem::exists(patch + "/packages"));
    EXPECT_FALSE(HasRecoverPatch(*app));
    auto files = Files(*app, "/dev/sda4");
    EXPECT_NE(At(files, "boot/zImage").value_or(""), "stale\n");
    if (c.status == 0) {
      EXPECT_TRUE(Holds(At(files, "boot/zImage"), PatchFile(patch, "zImage")));
      EXPECT_TRUE(Holds(At(files, "boot/rd.gz"), PatchFile(patch, "rd.bin")));
      EXPECT_TRUE(Has(progress_, ",C:0,C:100,R:0")) << progress_;
    }
  }
}

}  // namespace
