// Failed whole updates leave the appliance as it was: the real updater of a `zmxsim mkpatch` patch runs
// on a copy of a prepared appliance with a fault, and `zmxsim boot-check` compares what is left with the
// appliance before the run. The patch directory must hold every file it held, with the same content, and
// the reboot program must be the one the machine had.
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rollback_fixture.h"
#include "zmxsim_fixture.h"

namespace {

using rollback_test::Word;

using zmxsim_test::Appliance;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunProcess;
using zmxsim_test::RunResult;

// The action that `zmxsim run --fail-at` makes fail: the occurrence-th (from 1) whose line in a counting
// run's actions.log holds pattern, failing with fault ("ERRNO:K").
struct FailAt {
  std::string pattern;
  int occurrence = 0;
  std::string fault;
};

struct Case {
  const char *name;
  const char *model;
  std::vector<std::string> patchOptions;
  std::string prepare;  // shell run inside the reference appliance before it is copied
  std::vector<std::pair<std::string, std::string>> faults;  // plan name, text
  std::string plant;    // shell run inside the copy just before the update
  int status;
  std::string boot, flash;  // the words boot-check must give
  bool dumpsKept = false;   // the flash could not be restored: its dumps stay in the patch directory
  std::vector<std::string> createOptions = {};  // after the model, build and volume of every case
  FailAt failAt = {};
  bool untouched = false;  // no flash erase, write or directory entry after the failure
  std::string probe = {}, probeOut = {};  // shell run inside the copy afterwards, and its output
  std::string logged = {};                // a line of the system log
  bool imagesKept = false;  // the boot images could not be restored: their saved copies stay, marked
  bool clean = false;       // boot-check finds the whole machine as it was and no temporary left
};

class FailedUpdate : public rollback_test::RollbackTest {
 protected:
  void Make(const Case &c) {
    std::vector<std::string> create = {"--model", c.model, "--build", "8451", "--volume", "256M"};
    create.insert(create.end(), c.createOptions.begin(), c.createOptions.end());
    ref_ = std::make_unique<Appliance>(create);
    ASSERT_TRUE(ref_->ok()) << ref_->error();
    base_ = ref_->HostDir();
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "mkpatch", base_ + "/patch.ref", "--model", c.model,
                                     "--updater", Appliance::BuildPath("updater/updater"), "--seed", "5"};
    argv.insert(argv.end(), c.patchOptions.begin(), c.patchOptions.end());
    auto r = RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.prepare.empty()) {
      ASSERT_EQ(ref_->Run({"/bin/sh", "-c", c.prepare}).status, 0);
    }
  }

  RunResult Update(const Case &c, const std::vector<std::string> &options) {
    RunProcess({"/bin/rm", "-rf", Dir(), base_ + "/patch"});
    RunProcess({"/bin/cp", "-a", "--sparse=always", ref_->dir(), Dir()});
    RunProcess({"/bin/cp", "-a", base_ + "/patch.ref", base_ + "/patch"});
    for (const auto &[plan, text] : c.faults) {
      RunProcess({"/bin/mkdir", "-p", Dir() + "/faults"});
      RunProcess({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$0\"", Dir() + "/faults/" + plan, text});
    }
    if (!c.plant.empty()) InCopy(c.plant);
    patchBefore_ = Listing(base_ + "/patch");
    return Launch(options);
  }

  // The case's update: with a failing action, the counting run that finds it first.
  RunResult Update(const Case &c) {
    if (c.failAt.pattern.empty()) return Update(c, {});
    Update(c, {"--count-actions"});
    std::string actions = ReadHostFile(Dir() + "/records/actions.log").value_or("");
    int seen = 0;
    for (std::size_t at = 0, end; at < actions.size(); at = end + 1) {
      end = actions.find('\n', at);
      std::string line = actions.substr(at, end - at);
      if (line.find(c.failAt.pattern) != std::string::npos && ++seen == c.failAt.occurrence)
        return Update(c, {"--fail-at", line.substr(0, line.find(' ')) + ":" + c.failAt.fault});
    }
    ADD_FAILURE() << "no action " << c.failAt.occurrence << " with " << c.failAt.pattern << "\n" << actions;
    return {};
  }

  // The patch's updater run again on the machine as the last run left it, without fault plans.
  RunResult Rerun() {
    RunProcess({"/bin/sh", "-c", "rm -f \"$0\"/faults/*", Dir()});
    return Launch({});
  }

  RunResult Launch(const std::vector<std::string> &options) {
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "run", Dir(), "--keep-tmp", "--fast-time", "--bind",
                                     zmxsim_test::BuildDir(), "--bind", base_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", base_ + "/patch/updater"});
    return RunProcess(argv, "", {}, 300);
  }

  // Every file of a folder with its digest.
  std::string Digests(const std::string &dir) {
    return RunProcess({"/bin/sh", "-c", "cd \"$0\" && find . -type f -print | sort | xargs -r -d '\\n' sha256sum", dir})
        .out;
  }
};

TEST_F(FailedUpdate, LeavesTheMachineAsItWas) {
  constexpr char kVendorFails[] = "write mtd3 1 fail\nwrite mtd3 2 fail\nwrite mtd3 3 fail\n";
  // The volume has no room to unpack the archive, so it is moved there; a directory where its checksum
  // file goes makes the staging fail after the move.
  const std::pair<std::string, std::string> nearlyFull = {"volume_full", "/volume1 4M\n"};
  const std::string noChecksumFile = "mkdir /volume1/checksum.zarn";
  static constexpr char kMountBoot[] = "mkdir -p /tmp/b && mount /dev/zarnboot2 /tmp/b && ";
  const Case cases[] = {
      {"emmc: flash directory unreadable after the eMMC images", "emmc", {}, "", {{"mtd", "read mtd5 1 fail EIO\n"}}, "",
       18, "old", "old"},
      {"emmc: flash backup fails", "emmc", {}, "", {{"mtd", "read mtd2 1 fail EIO\n"}}, "", 15, "old", "old"},
      {"emmc: staging fails after the archive was moved", "emmc", {}, "", {nearlyFull}, noChecksumFile, 26, "old", "old"},
      {"x86: the images never verify", "x86", {}, "", {{"cksum", "/tmp/bootmnt/zImage 5\n"}}, "", 21, "old", "-"},
      {"x86: staging fails after the archive was moved", "x86", {}, "", {nearlyFull}, noChecksumFile, 26, "old", "-"},
      {"flash: a write fails on every attempt", "flash", {"--image", "vendor:5000"}, "", {{"mtd", kVendorFails}}, "",
       20, "-", "old"},
      {"flash: the roll-back's first write fails once", "flash", {"--image", "vendor:5000"}, "",
       {{"mtd", std::string(kVendorFails) + "write mtd1 2 fail\n"}}, "", 20, "-", "old"},
      // The update erases mtd1 in 13 requests; the roll-back's erase is the 14th. It sends the 3rd entry.
      {"flash: the roll-back's first erase fails once", "flash", {"--image", "vendor:5000"}, "",
       {{"mtd", std::string(kVendorFails) + "erase mtd1 14 fail\n"}}, "", 20, "-", "old"},
      {"flash: the roll-back's first entry request fails once", "flash", {"--image", "vendor:5000"}, "",
       {{"mtd", std::string(kVendorFails) + "fisentry mtd5 3 fail\n"}}, "", 20, "-", "old"},
      {"flash: the roll-back cannot write", "flash", {"--image", "vendor:5000"}, "",
       {{"mtd", std::string(kVendorFails) + "write mtd1 2+ fail\n"}}, "", 20, "-", "bad", true},
      {"flash: a reboot.bak of an earlier update stays as it is", "flash", {"--image", "vendor:5000"},
       "cp /sbin/reboot /sbin/reboot.bak", {{"mtd", kVendorFails}}, "", 20, "-", "old"},
      {"flash: an image that does not match its checksum line is refused", "flash", {}, "", {},
       "printf X | dd of=" + std::string("PATCH/zImage") + " bs=1 seek=1000 conv=notrunc 2>/dev/null", 19, "-", "old"},
      {"flash: a changed image without a checksum line is refused", "flash", {"--checksum-skip", "zImage"}, "", {},
       "printf X | dd of=" + std::string("PATCH/zImage") + " bs=1 seek=1000 conv=notrunc 2>/dev/null", 19, "-", "old",
       false, {}, {}, false, {}, {}, "image zImage has no line in checksum.zarn, the flash is not written"},
      {"flash: an image whose name no checksum line can hold is refused", "flash", {"--image", "FIS directory:4096"},
       "", {}, "", 19, "-", "old", false, {}, {}, false, {}, {},
       "image [FIS directory] cannot be listed in checksum.zarn (its name has a blank), the flash is not written"},
      {"emmc: a flash image without a checksum line is refused", "emmc",
       {"--image", "vendor:5000", "--checksum-skip", "vendor"}, "", {}, "", 19, "old", "old", false, {}, {}, false,
       {}, {}, "image vendor has no line in checksum.zarn, the flash is not written"},
      // The window of the first partition cannot be set: nothing else is sent to the flash.
      {"flash: the first flash request fails", "flash", {"--image", "vendor:5000"}, "",
       {{"mtd", "geometry mtd1 1 fail\n"}}, "", 20, "-", "old", false, {}, {}, true},
      // The update's third write of vendor fails, and so do the roll-back's next three writes of zImage.
      {"flash: the roll-back's write of a partition fails three times", "flash", {"--image", "vendor:5000"}, "",
       {{"mtd", std::string(kVendorFails) + "write mtd1 2 fail\nwrite mtd1 3 fail\nwrite mtd1 4 fail\n"}}, "", 20, "-",
       "old"},
      // The boot loader is written; its directory entry fails, and so do the next two requests, the
      // roll-back's first windows of RedBoot.
      {"flash: boot loader rewritten, its entry and the roll-back's next two requests fail", "flash",
       {"--image", "RedBoot.msys:150000"}, "",
       {{"mtd", "fisentry mtd5 1 fail ENOSPC\ngeometry mtd0 2 fail ENOSPC\ngeometry mtd0 3 fail ENOSPC\n"}}, "", 20,
       "-", "old", false, {"--install-env", "--build", "4479", "--kernel", "zarn_hw_version=RX880media"}},
      {"emmc: the restore's first image write fails twice", "emmc", {"--image", "vendor:5000"}, "",
       {{"mtd", kVendorFails}}, "", 20, "old", "old", false, {}, {"write /tmp/bootmnt/.zImage.", 5, "EROFS:2"}},
      {"emmc: the restore's rename of an image fails three times", "emmc", {"--image", "vendor:5000"}, "",
       {{"mtd", kVendorFails}}, "", 20, "old", "old", false, {}, {"renameat /tmp/bootmnt/.rd.gz.", 2, "EROFS:3"}},
      // The restore of the kernel fails on every attempt (its write and the five removals of its temporary:
      // five times for the whole set, then five times for the kernel alone), and the first write of the
      // next image: the saved images stay for the operator.
      {"emmc: the restore of an image fails on every attempt", "emmc", {"--image", "vendor:5000"}, "",
       {{"mtd", kVendorFails}}, "", 20, "mixed", "old", false, {}, {"write /tmp/bootmnt/.zImage.", 5, "EROFS:61"},
       false, {}, {}, "the saved images stay in /volume1/zarnb@ckup", true},
      // A whole hidden set left by a cut-off run goes; a link under such a name is neither followed nor removed.
      {"x86: leftovers of an interrupted run are removed", "x86", {}, "", {{"cksum", "/tmp/bootmnt/zImage 5\n"}},
       std::string(kMountBoot) +
           "head -c 300000 /dev/zero > /tmp/b/.zImage.0123abcd && printf keep > /tmp/b/.keep && "
           "ln -s .keep /tmp/b/.rd.gz.89abcdef && umount /tmp/b",
       21, "old", "-", false, {}, {}, false,
       std::string(kMountBoot) + "ls -A /tmp/b | grep '^\\.' ; cat /tmp/b/.keep; umount /tmp/b",
       ".keep\n.rd.gz.89abcdef\nkeep", "removing leftover /tmp/bootmnt/.zImage.0123abcd of an interrupted update"},
      // A device that refuses a few requests in a row: the temporaries the failed step gives up go too.
      {"emmc: the save of the kernel fails three times in a row", "emmc", {"--image", "vendor:5000"}, "", {}, "", 15,
       "old", "old", false, {}, {"write /volume1/zarnb@ckup/.zImage.", 1, "EIO:3"}, false,
       "ls -A /volume1/zarnb@ckup", ""},
      {"emmc: the install's rename of an image fails three times in a row", "emmc", {"--image", "vendor:5000"}, "", {},
       "", 16, "old", "old", false, {}, {"renameat /tmp/bootmnt/.rd.gz.", 1, "EIO:3"}, false,
       "mkdir -p /tmp/b && mount /dev/sda4 /tmp/b && ls -A /tmp/b | grep '^\\.' ; umount /tmp/b", "",
       // At once, not after a copy from the backup folder: the old kernel kept a second name.
       "Putting back the old [/tmp/bootmnt/zImage], result[0]"},
      // The unpacking fails and the device refuses the next requests too: the removal of the unpacked
      // archive and of the recover patch are tried again, and no recover patch is left without its checksum.
      {"emmc: the unpacking's write fails three times in a row", "emmc", {}, "", {}, "", 26, "old", "old", false, {},
       {"write /volume1/.ZarnUpgrade.tar.", 1, "EIO:3"}, false, "", "", "", false, true},
      // Saved images that a failed restore kept: the update is refused before anything changes.
      {"x86: saved images of a failed restore are kept", "x86", {}, "", {},
       "mkdir -p /volume1/zarnb@ckup && printf saved > /volume1/zarnb@ckup/zImage && "
       "printf why > /volume1/zarnb@ckup/restore-failed",
       15, "old", "-", false, {}, {}, false, "ls /volume1/zarnb@ckup; cat /volume1/zarnb@ckup/zImage",
       "restore-failed\nzImage\nsaved", "/volume1/zarnb@ckup holds the boot images saved before a restore that failed"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Make(c);
    if (HasFatalFailure()) return;
    std::size_t at = c.plant.find("PATCH/");
    if (at != std::string::npos) c.plant.replace(at, 5, base_ + "/patch");
    RunResult r = Update(c);
    EXPECT_EQ(r.status, c.status) << r.err << ReadHostFile(Dir() + "/syslog.log").value_or("");
    std::string check = BootCheck();
    EXPECT_EQ(Word(check, "boot"), c.boot) << check;
    EXPECT_EQ(Word(check, "flash"), c.flash) << check;
    EXPECT_EQ(Word(check, "staged"), "none") << check;
    std::string syslog = ExpectPatchRebootAndFaults(c.faults, c.status, c.dumpsKept);
    if (c.clean) {
      EXPECT_EQ(Word(check, "state"), "old") << check;
      EXPECT_EQ(Word(check, "leftover"), "none") << check;
    }
    std::string mtd = ReadHostFile(Dir() + "/records/mtd.log").value_or("");
    if (c.status == 19) {
      EXPECT_EQ(mtd.find("MEMERASE"), std::string::npos) << mtd;
    }
    if (c.untouched) {
      EXPECT_EQ(mtd.find("-> ok"), std::string::npos) << mtd;
      EXPECT_EQ(mtd.find("MEMERASE"), std::string::npos) << mtd;
    }
    if (!c.probe.empty()) {
      EXPECT_EQ(InCopy(c.probe), c.probeOut);
    }
    if (!c.logged.empty()) {
      EXPECT_NE(syslog.find(c.logged), std::string::npos) << c.logged << "\n" << syslog;
    }
    if (c.imagesKept) {
      // The next run finds the saved images of the failed restore, keeps them, says so and refuses.
      constexpr char kSaved[] = "cd /volume1/zarnb@ckup && sha256sum *";
      std::string saved = InCopy(kSaved);
      EXPECT_NE(saved.find("restore-failed"), std::string::npos) << saved;
      RunResult again = Rerun();
      EXPECT_EQ(again.status, 15) << again.err;
      EXPECT_EQ(InCopy(kSaved), saved);
      std::string log = ReadHostFile(Dir() + "/syslog.log").value_or("");
      EXPECT_NE(log.find("/volume1/zarnb@ckup holds the boot images saved before a restore that failed"),
                std::string::npos)
          << log;
    }
    if (c.dumpsKept) {
      // The next run finds the dumps of the failed restore, keeps them, says so and refuses.
      std::string dumps = Digests(base_ + "/patch/g@izaf");
      RunResult again = Rerun();
      EXPECT_EQ(again.status, 15) << again.err;
      EXPECT_EQ(Digests(base_ + "/patch/g@izaf"), dumps);
      EXPECT_NE(dumps.find("restore-failed"), std::string::npos) << dumps;
      std::string log = ReadHostFile(Dir() + "/syslog.log").value_or("");
      EXPECT_NE(log.find(base_ + "/patch/g@izaf holds the flash dumps of a restore that failed"), std::string::npos)
          << log;
      EXPECT_NE(ReadHostFile(Dir() + "/state/tmp/update.message").value_or("").find("saved copies must be restored"),
                std::string::npos);
      EXPECT_EQ(Word(BootCheck(), "flash"), "bad");
    }
  }
}

}  // namespace
