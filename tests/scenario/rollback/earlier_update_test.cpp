// Failed whole updates on machines that already hold something an update made (an earlier update waiting
// for its reboot, leftovers of a cut-off run) leave the appliance as it was: the real updater of a
// `zmxsim mkpatch` patch runs on a copy of a prepared appliance with a fault, and `zmxsim boot-check`
// compares what is left with the appliance before the run. The patch directory must hold every file it
// held, with the same content, and the reboot program must be the one the machine had; the earlier
// update's staged files, checksum line and recover patch must be back byte for byte, nothing beside them.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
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
  std::string staged = "none";
  std::vector<std::string> earlier = {};  // when set, the command line ("updater" and its options) of an
                                          // earlier update (another patch) that waits for its reboot
  std::string failAt = "";  // the update's writing action whose line in actions.log ends so fails (EIO)
  std::vector<std::string> updateArgs = {};
  std::vector<std::string> create = {};  // more `zmxsim create` options
  std::string check = "";  // shell run in the copy afterwards: whatever it prints is a fault
  std::string failSync = "";  // as failAt, for the update's syncs (calls.log)
};

class FailedUpdateAfterAnother : public rollback_test::RollbackTest {
 protected:
  void Make(const Case &c) {
    std::vector<std::string> create = {"--model", c.model, "--build", "8451", "--volume", "256M"};
    create.insert(create.end(), c.create.begin(), c.create.end());
    ref_ = std::make_unique<Appliance>(create);
    ASSERT_TRUE(ref_->ok()) << ref_->error();
    base_ = ref_->HostDir();
    MakePatch(c, base_ + "/patch.ref", "5");
    if (HasFatalFailure()) return;
    if (!c.earlier.empty()) {
      // Another patch, so that what it staged differs from what the failing update brings.
      MakePatch(c, base_ + "/patch.earlier", "6");
      if (HasFatalFailure()) return;
      std::vector<std::string> argv = {base_ + "/patch.earlier/updater"};
      argv.insert(argv.end(), c.earlier.begin() + 1, c.earlier.end());
      auto r = ref_->Run(argv);
      ASSERT_EQ(r.status, 0) << r.err << ref_->Syslog();
    }
    if (!c.prepare.empty()) {
      ASSERT_EQ(ref_->Run({"/bin/sh", "-c", c.prepare}).status, 0);
    }
  }

  void MakePatch(const Case &c, const std::string &dir, const char *seed) {
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "mkpatch", dir, "--model", c.model,
                                     "--updater", Appliance::BuildPath("updater/updater"), "--seed", seed};
    argv.insert(argv.end(), c.patchOptions.begin(), c.patchOptions.end());
    auto r = RunProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The launcher options that make the update's last action (or sync) whose line ends with the case's
  // text fail, found in a counted run of the same update; empty when there is none.
  std::vector<std::string> FailureOptions(const Case &c) {
    bool sync = !c.failSync.empty();
    const std::string &tail = sync ? c.failSync : c.failAt;
    Update(c, sync ? std::vector<std::string>{"--count-calls", "sync"} : std::vector<std::string>{"--count-actions"});
    std::istringstream log(ReadHostFile(Dir() + (sync ? "/records/calls.log" : "/records/actions.log")).value_or(""));
    std::string n;
    for (std::string line; std::getline(log, line);) {
      if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        n = line.substr(0, line.find(' '));
    }
    if (n.empty()) return {};
    return sync ? std::vector<std::string>{"--fail-call", "sync:" + n} : std::vector<std::string>{"--fail-at", n};
  }

  // What an earlier update left on the volume (top level, hidden names too) and on the system partition
  // under /.zarn: each name with the digest of its content (a folder: of every file in it).
  static constexpr char kStagedState[] = R"sh(
digest() { for f in $(ls -A | sort); do
    case $f in zarnb@ckup|upd@te|.zmxsim_fill|lost+found) continue;; esac
    if [ -d "$f" ]; then echo "$f/ $(cd "$f" && find . -type f | sort | xargs -r sha256sum | sha256sum)"
    else echo "$f $(sha256sum < "$f")"; fi
  done; }
(cd /volume1 && digest)
dev=/dev/sda1; [ -b /dev/md0 ] && dev=/dev/md0
mkdir -p /run/sysp && mount -o ro $dev /run/sysp && { [ -d /run/sysp/.zarn ] && (cd /run/sysp/.zarn && digest); umount /run/sysp; }
)sh";

  RunResult Update(const Case &c, const std::vector<std::string> &runArgs = {}) {
    RunProcess({"/bin/rm", "-rf", Dir(), base_ + "/patch"});
    RunProcess({"/bin/cp", "-a", "--sparse=always", ref_->dir(), Dir()});
    RunProcess({"/bin/cp", "-a", base_ + "/patch.ref", base_ + "/patch"});
    for (const auto &[plan, text] : c.faults) {
      RunProcess({"/bin/mkdir", "-p", Dir() + "/faults"});
      RunProcess({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$0\"", Dir() + "/faults/" + plan, text});
    }
    if (!c.plant.empty()) InCopy(c.plant);
    patchBefore_ = Listing(base_ + "/patch");
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "run", Dir(), "--keep-tmp", "--fast-time", "--bind",
                                     zmxsim_test::BuildDir(), "--bind", base_};
    argv.insert(argv.end(), runArgs.begin(), runArgs.end());
    argv.insert(argv.end(), {"--", base_ + "/patch/updater"});
    argv.insert(argv.end(), c.updateArgs.begin(), c.updateArgs.end());
    return RunProcess(argv, "", {}, 300);
  }
};

TEST_F(FailedUpdateAfterAnother, KeepsWhatTheMachineHeld) {
  // The volume has no room to unpack the archive, so it is moved there; a directory where its checksum
  // file goes makes the staging fail after the move.
  const std::pair<std::string, std::string> nearlyFull = {"volume_full", "/volume1 4M\n"};
  const std::string noChecksumFile = "mkdir /volume1/checksum.zarn";
  const Case cases[] = {
      // An earlier update waits for its reboot: its archive, checksum line and recover patch come back.
      {"x86: an earlier update waits, the next fails putting its archive in place", "x86", {}, "", {}, "", 26, "old",
       "-", false, "ok", {"updater"}, "-> /volume1/ZarnUpgrade.tar", {"-x"}},
      {"emmc: an earlier update waits, the next fails putting its moved archive in place", "emmc", {}, "",
       {nearlyFull}, "", 26, "old", "old", false, "ok", {"updater"}, "-> /volume1/ZarnUpgrade.tar.gz"},
      {"x86: an earlier update waits, the next cannot move a companion", "x86", {"--packages-size", "64"}, "", {}, "",
       26, "old", "-", false, "ok", {"updater"}, "-> /volume1/ZarnUpgradePackages"},
      {"x86 dual-head: the recover patch cannot be swapped in, the earlier one stays", "x86", {}, "", {}, "", 61,
       "old", "-", false, "ok", {"updater"}, "-> /tmpRoot/.zarn/patch", {}, {"--set", "support_dual_head=yes"}},
      {"x86: leftovers of cut-off runs go, links under their names stay unfollowed", "x86", {}, "", {},
       noChecksumFile + " && head -c 300000 /dev/zero > /volume1/.ZarnUpgrade.tar.AbC123 && echo keep > /root/target"
                        " && ln -s /root/target /volume1/.checksum.zarn.XyZ789 && echo mine > /volume1/checksum.zarn.backup"
                        " && ln -s /root/target /volume1/.ZarnUpgrade.tar.QwE456",
       26, "old", "-", false, "none", {}, "", {"-x"}, {},
       "cd /volume1 && [ \"$(cat /root/target)\" = keep ] || echo followed; "
       "[ -L .checksum.zarn.XyZ789 ] && [ -L .ZarnUpgrade.tar.QwE456 ] || echo link removed; "
       "[ \"$(cat checksum.zarn.backup)\" = mine ] || echo a file of the user went; "
       "ls -A | grep -e '^\\.ZarnUpgrade' -e '^\\.checksum\\.zarn\\.' -e aside | grep -v -e XyZ789 -e QwE456"},
      {"x86: the volume's folder cannot be synced after the archive's rename", "x86", {}, "", {}, "", 26, "old", "-",
       false, "none", {}, "", {"-x"}, {}, "", " fsync /volume1"},
      // A small update stages only the firmware tool; when the volume's last sync fails, the tool goes again.
      {"x86: a small update's last sync of the volume fails, the tool it copied goes", "x86",
       {"--fw-tool", std::string(ZMX_SOURCE_DIR) + "/tests/support"}, "", {}, "", 26, "old", "-", false, "none", {},
       "", {"-r", "/volume1"}, {}, "ls -A /volume1 | grep -v -e '^lost+found$' -e '^zarnb@ckup$' -e '^upd@te$'",
       " syncfs /volume1"},
      {"flash: the reboot program cannot be replaced", "flash", {"--image", "RedBoot.msys:150000"}, "", {}, "", 255,
       "-", "old", false, "none", {}, "-> /sbin/reboot", {},
       {"--install-env", "--build", "4479", "--kernel", "zarn_hw_version=RX880media"}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Make(c);
    if (HasFatalFailure()) return;
    std::size_t at = c.plant.find("PATCH/");
    if (at != std::string::npos) c.plant.replace(at, 5, base_ + "/patch");
    std::vector<std::string> runArgs;
    if (!c.failAt.empty() || !c.failSync.empty()) {
      runArgs = FailureOptions(c);
      ASSERT_FALSE(runArgs.empty()) << "nothing ends with " << c.failAt << c.failSync;
    }
    RunResult r = Update(c, runArgs);
    EXPECT_EQ(r.status, c.status) << r.err << ReadHostFile(Dir() + "/syslog.log").value_or("");
    if (!runArgs.empty()) {
      std::string n = runArgs[1].substr(runArgs[1].find(':') + 1);
      EXPECT_NE(r.err.find(" failed with EIO: " + n + " "), std::string::npos) << r.err;
    }
    // A failure reads as one: the negated result code with the failing phase's letter.
    std::string progress = ReadHostFile(Dir() + "/state/tmp/update.progress").value_or("");
    std::string record = progress.substr(0, progress.find(':', 2) + 1);
    EXPECT_EQ(record.substr(std::min<std::size_t>(1, record.size())), ":-" + std::to_string(c.status) + ":") << progress;
    std::string check = BootCheck();
    EXPECT_EQ(Word(check, "boot"), c.boot) << check;
    EXPECT_EQ(Word(check, "flash"), c.flash) << check;
    EXPECT_EQ(Word(check, "staged"), c.staged) << check;
    EXPECT_EQ(Word(check, "state"), c.dumpsKept ? "mixed" : "old") << check;
    if (!c.earlier.empty()) {
      EXPECT_EQ(InCopy(kStagedState), ref_->Run({"/bin/sh", "-c", kStagedState}).out) << "the earlier update changed";
    }
    if (!c.check.empty()) {
      EXPECT_EQ(InCopy(c.check), "");
    }
    std::string syslog = ExpectPatchRebootAndFaults(c.faults, c.status, c.dumpsKept);
    if (c.status == 19) {
      EXPECT_EQ(ReadHostFile(Dir() + "/records/mtd.log").value_or("").find("MEMERASE"), std::string::npos);
    }
  }
}

}  // namespace
