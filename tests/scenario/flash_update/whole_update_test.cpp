// Whole updates on the flash model: the real updater of a `zmxsim mkpatch` patch, from the analysis to
// the staged archive, with the flash written in between (or rolled back).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::Appliance;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunProcess;

class WholeFlashUpdate : public zmxsim_test::ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the device daemon needs /dev/fuse";
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "the progress trail needs strace";
  }

  // An appliance running build 8451 (plus the create options given) and a patch of build 9000 with
  // a new zImage, rd.bin and vendor image (plus the mkpatch options given).
  void Make(std::vector<std::string> create = {}, std::vector<std::string> images = {}) {
    create.insert(create.begin(), {"--model", "flash", "--build", "8451", "--volume", "256M"});
    app_ = std::make_unique<Appliance>(create);
    ASSERT_TRUE(app_->ok()) << app_->error();
    patch_ = app_->HostDir() + "/patch";
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "mkpatch", patch_, "--model", "flash", "--updater",
                                     Appliance::BuildPath("updater/updater"), "--image", "vendor:5000"};
    argv.insert(argv.end(), images.begin(), images.end());
    auto r = RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs the patch's updater (or `program` started under the patch's updater's path); the progress
  // records it wrote, in order, as "STAGE:VALUE".
  std::vector<std::string> Update(int expectStatus, const std::string &program = "") {
    std::vector<std::string> cmd = {"/usr/bin/strace", "-qq", "-e", "trace=write,pwrite64", "-e", "signal=none", "-P",
                                    "/tmp/update.progress", "-o", "/tmp/progress.trace", "-s", "64"};
    if (program.empty()) {
      cmd.push_back(patch_ + "/updater");
    } else {
      cmd.insert(cmd.end(), {"/bin/bash", "-c", "exec -a \"$0\" \"$1\"", patch_ + "/updater", program});
    }
    auto r = app_->Run(cmd);
    EXPECT_EQ(r.status, expectStatus) << r.err << app_->Syslog();
    std::vector<std::string> trail;
    std::string trace = app_->KeptFile("/tmp/progress.trace").value_or("");
    static const std::regex kWrite(R"re(write\(\d+, "([A-Z]):(-?\d+):)re");
    for (std::sregex_iterator it(trace.begin(), trace.end(), kWrite), end; it != end; ++it)
      trail.push_back((*it)[1].str() + ":" + (*it)[2].str());
    return trail;
  }
  std::string Flash() const { return ReadHostFile(app_->dir() + "/flash/flash.img").value_or(""); }
  std::string Show() const { return RunProcess({zmxsim_test::ZmxsimPath(), "devd", "show", app_->dir()}).out; }
  std::string UpdateLog() const { return app_->KeptFile("/var/log/zarnupdate.log").value_or(""); }

  std::unique_ptr<Appliance> app_;
  std::string patch_;
};

// The flash part of the trail: the flash-only scale, the dump of each of the six partitions, the
// writer's rising values from 60, one record per value, then 100.
void ExpectFlashTrail(const std::vector<std::string> &trail, bool written) {
  std::vector<std::string> head = {"A:10", "P:0", "P:10", "P:20", "P:30", "P:35", "P:40", "P:45", "P:50", "P:55"};
  ASSERT_GE(trail.size(), head.size() + 2) << ::testing::PrintToString(trail);
  EXPECT_EQ(std::vector<std::string>(trail.begin(), trail.begin() + static_cast<long>(head.size())), head);
  std::size_t i = head.size();
  EXPECT_EQ(trail[i++], "P:60");
  int last = 60;
  for (; i < trail.size() && trail[i].substr(0, 2) == "P:" && trail[i] != "P:100"; ++i) {
    int value = std::stoi(trail[i].substr(2));
    if (value < 0) break;
    EXPECT_GE(value, last) << ::testing::PrintToString(trail);
    last = value;
  }
  if (written) {
    ASSERT_LT(i, trail.size());
    std::size_t end = i;
    while (end < trail.size() && trail[end] == "P:100") ++end;
    // The writer's own 100 (when it gets there) and the branch's, then staging.
    EXPECT_TRUE(end - i == 1 || end - i == 2) << ::testing::PrintToString(trail);
    ASSERT_LT(end, trail.size());
    EXPECT_EQ(trail[end], "C:0");
  }
}

TEST_F(WholeFlashUpdate, NewImagesAreWrittenAndTheArchiveStaged) {
  Make();
  std::vector<std::string> trail = Update(0);
  ExpectFlashTrail(trail, true);
  EXPECT_EQ(trail.back(), "R:0");
  std::string kernel = ReadHostFile(patch_ + "/zImage").value_or("-"), ramdisk = ReadHostFile(patch_ + "/rd.bin").value_or("-");
  std::string flash = Flash();
  EXPECT_EQ(flash.substr(0x40000, kernel.size()), kernel);
  EXPECT_EQ(flash.substr(0x660000, ramdisk.size()), ramdisk);
  EXPECT_EQ(flash.substr(0xFA0000, 5000), ReadHostFile(patch_ + "/vendor").value_or("-"));
  EXPECT_EQ(Show(),
            "flash size 0x01000000, erase size 0x00020000, directory at 0x00FE0000\n"
            "mtd0 [RedBoot]  0x00000000  0x00040000  0x000281C3\n"
            "mtd1 [zImage]  0x00040000  0x00620000  0x00030D40\n"
            "mtd2 [rd.gz]  0x00660000  0x00940000  0x00061A80\n"
            "mtd3 [vendor]  0x00FA0000  0x00020000  0x00001388\n"
            "mtd4 [RedBoot Config]  0x00FC0000  0x00020000  0x00020000\n"
            "mtd5 [FIS directory]  0x00FE0000  0x00020000  0x00020000\n");
  EXPECT_NE(UpdateLog().find("Congratulations!! The update has been completed!!"), std::string::npos);
  EXPECT_EQ(access((patch_ + "/g@izaf").c_str(), F_OK), -1);  // the dumps are gone
  EXPECT_EQ(app_->Run({"/usr/bin/test", "-s", "/volume1/ZarnUpgrade.tar"}).status, 0);
  // No boot loader in the patch: the reboot program stays.
  EXPECT_EQ(app_->Syslog().find("Boot loader is upgraded"), std::string::npos);
}

TEST_F(WholeFlashUpdate, WriteFailureRollsTheFlashBackAndEndsWith20) {
  Make();
  ASSERT_TRUE(app_->WriteFault("mtd", "write mtd3 1 fail\nwrite mtd3 2 fail\nwrite mtd3 3 fail\n"));
  std::string before = Flash();
  std::vector<std::string> trail = Update(20);
  ExpectFlashTrail(trail, false);
  EXPECT_EQ(trail.back(), "P:-20");
  EXPECT_TRUE(Flash() == before) << "the flash differs from before the update";
  EXPECT_NE(UpdateLog().find("Failed to accomplish the update! (errno = 20)"), std::string::npos) << UpdateLog();
  std::string log = app_->Syslog();
  EXPECT_NE(log.find("fail to patch new binaries!!"), std::string::npos);
  EXPECT_NE(log.find("UPDTRollBack: skip recoverying [RedBoot]"), std::string::npos);
  EXPECT_EQ(log.find("UPDTRollBack() fail"), std::string::npos);
  EXPECT_EQ(access((patch_ + "/g@izaf").c_str(), F_OK), -1);
  EXPECT_NE(app_->Run({"/usr/bin/test", "-e", "/volume1/ZarnUpgrade.tar"}).status, 0);
}

// A ramdisk larger than its partition: the plan moves "rd.gz" down into blocks of "zImage" and both are
// rewritten; when "vendor" then fails, the roll-back puts both partitions and their entries back.
TEST_F(WholeFlashUpdate, WriteFailureAfterAResizeRollsTheLayoutBack) {
  Make({}, {"--image", "rd.bin:10485760"});
  ASSERT_TRUE(app_->WriteFault("mtd", "write mtd3 1 fail\nwrite mtd3 2 fail\nwrite mtd3 3 fail\n"));
  std::string before = Flash(), layout = Show();
  std::vector<std::string> trail = Update(20);
  ASSERT_FALSE(trail.empty());
  EXPECT_EQ(trail.back(), "P:-20");
  std::string log = app_->Syslog();
  EXPECT_NE(log.find("NEED RESIZE THE PARTITION"), std::string::npos) << log;
  EXPECT_NE(log.find("UPDTDoPatch: Finish updating [rd.gz]"), std::string::npos) << "rd.gz was not rewritten";
  EXPECT_EQ(Show(), layout);
  EXPECT_TRUE(Flash() == before) << "the flash differs from before the update";
}

// Only the installation environment takes a system this old; there the boot loader of the one model
// that may have it rewritten is written, and the reboot program is replaced for the power cycle.
TEST_F(WholeFlashUpdate, BootLoaderRewriteAsksForAPowerCycle) {
  Make({"--install-env", "--build", "4479", "--kernel", "zarn_hw_version=RX880media"}, {"--image", "RedBoot.msys:150000"});
  std::vector<std::string> trail = Update(0);
  ExpectFlashTrail(trail, true);
  std::string loader = ReadHostFile(patch_ + "/RedBoot.msys").value_or("-");
  EXPECT_EQ(Flash().substr(0, loader.size()), loader);
  EXPECT_NE(Show().find("mtd0 [RedBoot]  0x00000000  0x00040000  0x000249F0\n"), std::string::npos) << Show();
  std::string log = app_->Syslog();
  EXPECT_NE(log.find("Boot loader is upgraded, and poweroff is required, replacing the original reboot."),
            std::string::npos)
      << log;
  EXPECT_NE(UpdateLog().find("Congratulations!!"), std::string::npos) << UpdateLog();
}

// The boot loader was written, then the reboot program cannot be replaced (it is missing, or the patch
// has no updater to put in its place): the update fails in stage "C" with the replacement's result, and
// the roll-back leaves the machine as it was: the flash, the reboot program, and nothing staged on the
// volume (the packages had been moved there already).
class FailedRebootReplacement : public WholeFlashUpdate {
 protected:
  struct Case {
    const char *name;
    std::string prepare;  // run inside before the update
    bool patchWithoutUpdater;
    int result;  // the exit status; the progress record "C" and -result
    const char *logged;
  };
  static std::vector<Case> Cases() {
    return {
        // A file not moved: 255, never a value that reads as progress.
        {"no reboot program", "rm /sbin/reboot", false, 255, "failed to backup reboot binary."},
        {"no updater in the patch", "", true, 1, "failed to create new reboot."},
    };
  }
  // Makes the appliance and patch of c and runs the update; the flash as it was before.
  std::string Run(const Case &c) {
    Make({"--install-env", "--build", "4479", "--kernel", "zarn_hw_version=RX880media"},
         {"--image", "RedBoot.msys:150000", "--packages-size", "64"});
    if (!c.prepare.empty()) {
      EXPECT_EQ(app_->Shell(c.prepare).status, 0);
    }
    std::string before = Flash();
    std::string program;
    if (c.patchWithoutUpdater) {
      program = Appliance::BuildPath("updater/updater");
      std::filesystem::remove(patch_ + "/updater");
    }
    std::vector<std::string> trail = Update(c.result, program);
    EXPECT_FALSE(trail.empty());
    if (!trail.empty()) {
      EXPECT_EQ(trail.back(), "C:" + std::to_string(-c.result)) << ::testing::PrintToString(trail);
    }
    EXPECT_NE(std::find(trail.begin(), trail.end(), "C:100"), trail.end()) << "the update reached its finish";
    std::string log = app_->Syslog();
    EXPECT_NE(log.find("Boot loader is upgraded, and poweroff is required"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    return before;
  }
};

TEST_F(FailedRebootReplacement, RollsTheFlashBackAndLeavesTheRebootProgram) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string before = Run(c);
    EXPECT_EQ(UpdateLog().find("Congratulations!!"), std::string::npos) << UpdateLog();
    EXPECT_NE(UpdateLog().find("Failed to accomplish the update! (errno = " + std::to_string(c.result) + ")"),
              std::string::npos)
        << UpdateLog();
    EXPECT_TRUE(Flash() == before) << "the flash differs from before the update";
    std::string envmond = app_->Record("envmond.log").value_or("");
    EXPECT_EQ(envmond.find("SIGTERM"), std::string::npos) << envmond;
    EXPECT_NE(app_->Run({"/usr/bin/test", "-e", "/sbin/reboot.bak"}).status, 0) << "a backup of reboot is left";
    if (c.prepare.empty()) {
      EXPECT_EQ(app_->Run({"/usr/bin/cmp", "/sbin/reboot", Appliance::BuildPath("sim/bin/zmx-power")}).status, 0)
          << "the reboot program is not the system's";
    } else {
      EXPECT_NE(app_->Run({"/usr/bin/test", "-e", "/sbin/reboot"}).status, 0) << "this run made a reboot program";
    }
  }
}

// Staging had ended (the finish was reached), so the packages were on the volume when the update failed.
TEST_F(FailedRebootReplacement, RemovesWhatWasStagedOnTheVolume) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.name);
    Run(c);
    for (const char *staged : {"ZarnUpgradePackages", "ZarnUpgrade.tar", "ZarnUpgrade.tar.gz"})
      EXPECT_NE(app_->Run({"/usr/bin/test", "-e", std::string("/volume1/") + staged}).status, 0) << staged;
  }
}

// What the update moved out of the patch directory goes back there, so the same patch can be run again.
TEST_F(FailedRebootReplacement, PutsThePackagesBackIntoThePatch) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.name);
    Run(c);
    EXPECT_TRUE(std::filesystem::exists(patch_ + "/packages/zmxsim-package.zpk"));
  }
}

}  // namespace
