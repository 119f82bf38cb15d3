// Failing actions and reading what is left: `zmxsim run --fail-at N[:ERRNO[:K]]` makes the N-th writing
// action of a run return an error without running, in whichever process makes it, and `zmxsim boot-check`
// tells the reboot program's, the patch directory's and the whole machine's state. bench/error_matrix.sh
// runs every N of whole updates.
#include <unistd.h>

#include <fstream>
#include <memory>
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

// Run options: nothing kept of /tmp, these launcher options.
zmxsim_test::RunOptions With(std::vector<std::string> launcher_options) {
  zmxsim_test::RunOptions o;
  o.keep_tmp = false;
  o.extra = std::move(launcher_options);
  return o;
}

// The launcher's last line on standard error.
std::string LastLine(const std::string &err) {
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

class FailAt : public zmxsim_test::ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "the device daemon needs /dev/fuse";
  }
};

// A shell writes three files, each an open (with O_TRUNC) and a write: actions 1 to 6; rm removes them:
// 7 to 9.
TEST_F(FailAt, TheNthActionFailsWithTheErrorAndTheRunGoesOn) {
  Appliance app({"--model", "flash"});
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string script =
      "for f in a b c; do echo $f > /volume1/$f; done; "
      "for f in a b c; do printf '%s=%s ' $f \"$(cat /volume1/$f 2>/dev/null || echo missing)\"; done; "
      "rm -f /volume1/a /volume1/b /volume1/c";
  struct Case {
    const char *spec;
    int status;             // the shell's: rm's
    const char *files;      // what the shell found afterwards
    const char *failed;     // records/failed_actions.log, with PID for the shell's pid
    const char *last_line;  // the launcher's, with PID
  };
  const Case cases[] = {
      {"2", 0, "a= b=b c=c ", "2 PID sh write /volume1/a -> EIO\n", "zmxsim: action failed with EIO: 2 PID sh write /volume1/a"},
      {"3:EROFS:2", 0, "a=a b=missing c=missing ",
       "3 PID sh openat /volume1/b -> EROFS\n4 PID sh openat /volume1/c -> EROFS\n",
       "zmxsim: 2 actions failed with EROFS from: 3 PID sh openat /volume1/b"},
      // The disk stays broken longer than the command writes; rm, a program the shell starts, meets it.
      {"9:28:5", 1, "a=a b=b c=c ", "9 PID rm unlinkat /volume1/c -> ENOSPC\n",
       "zmxsim: 1 of 5 actions failed with ENOSPC from: 9 PID rm unlinkat /volume1/c"},
      {"10", 0, "a=a b=b c=c ", "", "zmxsim: the command ended after 9 actions, before the failure at 10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec);
    RunResult r = app.Run({"/bin/sh", "-c", script}, With({"--fail-at", c.spec}));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.files);
    std::regex pid(R"((^|\n|: )(\d+ )\d+ )");
    EXPECT_EQ(std::regex_replace(app.Record("failed_actions.log").value_or("?"), pid, "$1$2PID "), c.failed);
    EXPECT_EQ(std::regex_replace(LastLine(r.err), pid, "$1$2PID "), c.last_line) << r.err;
  }
}

// An MTD request and a write of a flash device fail at the system call: the device daemon never sees
// them, and the flash keeps its bytes.
TEST_F(FailAt, FlashRequestsFailBeforeReachingTheDevice) {
  Appliance app({"--model", "flash"});
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string image = app.dir() + "/flash/flash.img";
  const std::string before = ReadHostFile(image).value_or("");
  const std::string script =
      "flash_unlock /dev/mtd1 >/dev/null 2>&1 && echo unlocked || echo 'unlock failed'; "
      "printf x | dd of=/dev/mtd1 conv=notrunc status=none 2>/dev/null && echo written || echo 'write failed'";
  RunResult r = app.Run({"/bin/sh", "-c", script}, With({"--fail-at", "1:EROFS:2"}));
  EXPECT_EQ(r.out, "unlock failed\nwrite failed\n") << r.err;
  EXPECT_NE(LastLine(r.err).find("2 actions failed with EROFS from: 1 "), std::string::npos) << r.err;
  EXPECT_NE(LastLine(r.err).find(" flash_unlock ioctl MEMUNLOCK /dev/mtd1"), std::string::npos) << r.err;
  EXPECT_EQ(app.Record("mtd.log").value_or("").find("MEMUNLOCK"), std::string::npos);
  EXPECT_TRUE(ReadHostFile(image) == before);
  // The same without the failure reaches the daemon and the flash.
  r = app.Run({"/bin/sh", "-c", script}, With({}));
  EXPECT_EQ(r.out, "unlocked\nwritten\n") << r.err;
  EXPECT_NE(app.Record("mtd.log").value_or("").find("mtd1 MEMUNLOCK"), std::string::npos);
  EXPECT_FALSE(ReadHostFile(image) == before);
}

TEST_F(FailAt, RefusesAMalformedSpecification) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  for (const char *spec : {"0", "x", "3:EWHAT", "3:EIO:0", "3:EIO:2:1", "3:EIO:shorter", "3:short", ""}) {
    RunResult r = app.Run({"/bin/true"}, With({"--fail-at", spec}));
    EXPECT_EQ(r.status, 2) << spec;
    EXPECT_NE(r.err.find("--fail-at needs N[:ERRNO[:K|:short]]"), std::string::npos) << r.err;
  }
  for (const char *spec : {"sync", "sync:0", "fsync:1", "sync,:1", "sync:1:EWHAT", "sync:1:EIO:0"}) {
    RunResult r = app.Run({"/bin/true"}, With({"--fail-call", spec}));
    EXPECT_EQ(r.status, 2) << spec;
    EXPECT_NE(r.err.find("--fail-call needs KIND[,KIND...]:N[:ERRNO[:K]]"), std::string::npos) << r.err;
  }
}

// Calls that are not writing actions keep the actions' numbers as they are and are counted on their own,
// only when asked for: folders, creating opens (">>"), links, modes, owners and syncs.
const char kCallsScript[] =
    "cd /volume1; mkdir d; echo a >> g; ln -s g s; ln g h; chmod 600 g; chown 1:1 g; echo x > f; sync f; "
    "echo a >> /dev/null";

TEST_F(FailAt, CallsOfEachKindAreCountedAndFailOnTheirOwn) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  RunResult r = app.Run({"/bin/sh", "-c", kCallsScript}, With({"--count-calls", "sync,mkdir,create,link,symlink,chmod,chown"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::regex pid(R"((^|\n)(\d+ )\d+ )");
  EXPECT_EQ(std::regex_replace(app.Record("calls.log").value_or("?"), pid, "$1$2PID "),
            "1 PID mkdir mkdir /volume1/d\n2 PID sh openat /volume1/g\n3 PID ln symlinkat /volume1/s\n"
            "4 PID ln linkat /volume1/h\n5 PID chmod fchmodat /volume1/g\n6 PID chown fchownat /volume1/g\n"
            "7 PID sync fsync /volume1/f\n");
  // The actions stay the writes of g and f and the truncating open of f.
  EXPECT_NE(r.err.find("zmxsim: 3 writing actions\n"), std::string::npos) << r.err;

  struct Case {
    const char *spec;
    const char *failed;  // records/failed_actions.log, the pid left out
    const char *missing;  // what the script leaves out of its folder, " NAME ..."
  };
  const Case cases[] = {
      {"mkdir:1:ENOSPC", "call 1 PID mkdir mkdir /volume1/d -> ENOSPC\n", " d "},
      {"create:1:EDQUOT", "call 1 PID sh openat /volume1/g -> EDQUOT\n", " g h "},
      {"symlink:1", "call 1 PID ln symlinkat /volume1/s -> EIO\n", " s "},
      {"link:1:EMLINK", "call 1 PID ln linkat /volume1/h -> EMLINK\n", " h "},
      {"chmod:1:EROFS", "call 1 PID chmod fchmodat /volume1/g -> EROFS\n", ""},
      {"chown:1:EPERM", "call 1 PID chown fchownat /volume1/g -> EPERM\n", ""},
      // Kinds listed together share one count.
      {"sync,mkdir:2", "call 2 PID sync fsync /volume1/f -> EIO\n", ""},
  };
  std::regex call_pid(R"((call \d+ )\d+ )");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec);
    RunResult f = app.Run({"/bin/sh", "-c", std::string("rm -rf /volume1/*; ") + kCallsScript + "; ls /volume1 | tr '\\n' ' '"},
                          With({"--fail-call", c.spec}));
    EXPECT_EQ(std::regex_replace(app.Record("failed_actions.log").value_or("?"), call_pid, "$1PID "), c.failed);
    EXPECT_NE(LastLine(f.err).find("zmxsim: call failed with "), std::string::npos) << f.err;
    std::string listing = " " + f.out;
    for (const char *name : {"d", "f", "g", "h", "s"}) {
      bool gone = std::string(c.missing).find(std::string(" ") + name + " ") != std::string::npos;
      EXPECT_EQ(listing.find(std::string(" ") + name + " ") == std::string::npos, gone) << name << " in" << listing;
    }
  }
}

// The fault a failing sync shows: a program that ignores it renames a file whose data never reached the
// disk and reports success; one that checks it stops before the rename.
TEST_F(FailAt, AFailedSyncIsCaughtWhereItIsIgnored) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string write = "echo new > /volume1/f.tmp; ";
  RunResult careless = app.Shell(write + "sync /volume1/f.tmp 2>/dev/null; mv /volume1/f.tmp /volume1/f", With({"--fail-call", "sync:1"}));
  EXPECT_EQ(careless.status, 0);
  EXPECT_NE(app.Record("failed_actions.log").value_or("").find(" sync fsync /volume1/f.tmp -> EIO"), std::string::npos);
  RunResult careful = app.Shell("rm -f /volume1/f; " + write + "sync /volume1/f.tmp 2>/dev/null && mv /volume1/f.tmp /volume1/f",
                                With({"--fail-call", "sync:1"}));
  EXPECT_EQ(careful.status, 1);
  EXPECT_EQ(app.Shell("ls /volume1/f", With({})).status, 2);
}

// A short write stores part of its data and returns the count it stored; the writer's next write to the
// same file fails. dd writes the rest once more and fails there.
TEST_F(FailAt, AShortWriteStoresPartAndTheNextWriteFails) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    const char *block;     // dd's block size
    const char *size;      // what the file holds afterwards: half, in whole sectors from 1024 bytes on
    const char *outcome;
  };
  const Case cases[] = {{"3000", "1024", "short write of 1024 of 3000 bytes"}, {"300", "150", "short write of 150 of 300 bytes"}};
  std::regex pid(R"((^|\n|: )(\d+ )\d+ )");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block);
    RunResult r = app.Shell(std::string("dd if=/dev/zero of=/volume1/big bs=") + c.block +
                                " count=2 status=none 2>/dev/null; echo $?; wc -c < /volume1/big",
                            With({"--fail-at", "2:ENOSPC:short"}));
    EXPECT_EQ(r.out, std::string("1\n") + c.size + "\n");
    EXPECT_EQ(std::regex_replace(app.Record("failed_actions.log").value_or("?"), pid, "$1$2PID "),
              std::string("2 PID dd write /volume1/big -> ") + c.outcome + "\n3 PID dd write /volume1/big -> ENOSPC\n");
    EXPECT_EQ(std::regex_replace(LastLine(r.err), pid, "$1$2PID "),
              std::string("zmxsim: ") + c.outcome + ", then ENOSPC: 2 PID dd write /volume1/big");
  }
}

// close releases the descriptor even when it reports a failed write-back.
TEST_F(FailAt, AFailedCloseReleasesTheDescriptor) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  const char *program =
      "import os\n"
      "fd = os.open('/volume1/x', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
      "try:\n    os.close(fd)\nexcept OSError as e:\n    print('close:', e.strerror)\n"
      "try:\n    os.fstat(fd)\nexcept OSError as e:\n    print('then:', e.strerror)\n";
  RunResult r = app.Run({"/usr/bin/python3", "-c", program}, With({"--fail-call", "close:1"}));
  EXPECT_EQ(r.out, "close: Input/output error\nthen: Bad file descriptor\n") << r.err;
  EXPECT_NE(LastLine(r.err).find(" python3 close /volume1/x"), std::string::npos) << r.err;
}

// Whole updates from a saved appliance and patch, each run on fresh copies.
class WhatIsLeft : public FailAt {
 protected:
  void Make(const std::string &model) {
    ref_ = std::make_unique<Appliance>(std::vector<std::string>{"--model", model, "--build", "8451", "--volume", "256M"});
    ASSERT_TRUE(ref_->ok()) << ref_->error();
    base_ = ref_->HostDir();
    auto r = RunProcess({zmxsim_test::ZmxsimPath(), "mkpatch", Saved(), "--model", model, "--updater",
                         Appliance::BuildPath("updater/updater"), "--image", "vendor:5000"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Fresh copies of the appliance and the patch.
  void Restore() {
    RunProcess({"/bin/rm", "-rf", Dir(), Patch()});
    RunProcess({"/bin/cp", "-a", "--sparse=always", ref_->dir(), Dir()});
    RunProcess({"/bin/cp", "-a", Saved(), Patch()});
  }

  RunResult Run(const std::vector<std::string> &options, const std::vector<std::string> &command) {
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "run", Dir(), "--keep-tmp", "--fast-time", "--bind", base_};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    // The updater runs traced (ptrace), where the sanitizer build's leak check cannot run.
    return RunProcess(argv, "", {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"}, 300);
  }
  RunResult Update(const std::vector<std::string> &options) { return Run(options, {Patch() + "/updater"}); }
  RunResult Shell(const std::string &script) { return Run({}, {"/bin/sh", "-c", script}); }

  // boot-check's first line, and its findings in *notes.
  std::string BootCheck(const std::vector<std::string> &extra = {}, std::string *notes = nullptr) {
    std::vector<std::string> argv = {zmxsim_test::ZmxsimPath(), "boot-check", Dir(), "--reference", ref_->dir(),
                                     "--patch", Patch(), "--patch-before", Saved()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = RunProcess(argv);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    if (notes) *notes = r.out.substr(r.out.find('\n') + 1);
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string Progress() { return ReadHostFile(Dir() + "/state/tmp/update.progress").value_or("").substr(0, 6); }

  // Counts the actions of the whole update.
  void Count() {
    Restore();
    ASSERT_EQ(Update({"--count-actions"}).status, 0);
    actions_ = ReadHostFile(Dir() + "/records/actions.log").value_or("");
  }
  // The first action of the counted update whose line matches pattern (0: none), after the first that
  // matches after (when given).
  long First(const std::string &pattern, const std::string &after = "") {
    std::istringstream in(actions_);
    std::regex re(pattern), start(after);
    bool started = after.empty();
    for (std::string line; std::getline(in, line);) {
      if (started && std::regex_search(line, re)) return std::stol(line);
      started = started || std::regex_search(line, start);
    }
    return 0;
  }

  std::string Dir() const { return base_ + "/run"; }
  std::string Patch() const { return base_ + "/patch"; }
  std::string Saved() const { return base_ + "/patch.saved"; }

  std::unique_ptr<Appliance> ref_;
  std::string base_;
  std::string actions_;
};

// Changes made by hand inside the appliance or to its patch directory, and the line that tells them.
TEST_F(WhatIsLeft, BootCheckTellsTheRebootProgramThePatchAndTheMachine) {
  Make("x86");
  const std::string old_rest = "staged=none recover=none ";
  struct Case {
    const char *what;
    std::string inside;  // run in the appliance
    std::string host;    // run on the host, in the patch directory
    std::string line;
  };
  const Case cases[] = {
      {"untouched", "", "", "boot=old flash=- " + old_rest + "reboot=old bootable=yes clean=yes patch=intact state=old"},
      {"reboot replaced", "mv /sbin/reboot /sbin/reboot.bak && cp " + Patch() + "/updater /sbin/reboot", "",
       "boot=old flash=- " + old_rest + "reboot=new bootable=yes clean=yes patch=intact state=mixed"},
      {"reboot moved aside", "mv /sbin/reboot /sbin/reboot.bak", "",
       "boot=old flash=- " + old_rest + "reboot=mixed bootable=yes clean=yes patch=intact state=mixed"},
      {"reboot gone", "rm /sbin/reboot", "",
       "boot=old flash=- " + old_rest + "reboot=missing bootable=no clean=no patch=intact state=mixed"},
      {"patch files lost", "", "rm zImage 'a b,c' && echo x >>VERSION",
       "boot=old flash=- " + old_rest + "reboot=old bootable=yes clean=yes patch=missing:a\\x20b\\x2Cc,zImage;changed:VERSION state=old"},
      {"archive left on the volume", "cp " + Patch() + "/hda1.tgz /volume1/ZarnUpgrade.tar.gz", "",
       "boot=old flash=- staged=bad recover=none reboot=old bootable=yes clean=no patch=intact state=mixed"},
  };
  std::ofstream(Saved() + "/a b,c") << "a file whose name needs escaping";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Restore();
    if (!c.inside.empty()) {
      ASSERT_EQ(Shell(c.inside).status, 0);
    }
    if (!c.host.empty()) {
      ASSERT_EQ(RunProcess({"/bin/sh", "-c", "cd \"$0\" && " + c.host, Patch()}).status, 0);
    }
    EXPECT_EQ(BootCheck(), c.line);
  }
}

TEST_F(WhatIsLeft, AWholeUpdateIsNewAndAnArchiveNotStagedIsNewOnlyForAnUpdateThatStagesNone) {
  Make("x86");
  Restore();
  RunResult r = Update({});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string done = "boot=new flash=- staged=ok recover=ok reboot=old bootable=yes clean=yes patch=intact";
  EXPECT_EQ(BootCheck(), done + " state=new");
  ASSERT_EQ(Shell("rm /volume1/ZarnUpgrade.tar").status, 0);
  std::string notes;
  const std::string unstaged = "boot=new flash=- staged=none recover=ok reboot=old bootable=yes clean=yes patch=intact";
  EXPECT_EQ(BootCheck({}, &notes), unstaged + " state=mixed");
  EXPECT_NE(notes.find("staged: the patch's system archive is not staged whole"), std::string::npos) << notes;
  EXPECT_EQ(BootCheck({"--no-staging"}), unstaged + " state=new");
}

// One run of each kind the error matrix found leaving a mix behind: the updater itself or a program it
// starts meets the failure, the update reports its code, and the machine is as it was, the patch whole.
TEST_F(WhatIsLeft, AFailedActionEndsTheUpdateWithItsCodeAndLeavesTheMachineAsItWas) {
  struct Case {
    const char *model;
    const char *action;  // the first action of the counted update matching this fails
    const char *after;   // ... after the first matching this
    int status;
    const char *progress;
  };
  const Case cases[] = {
      // Before anything changed.
      {"x86", R"( updater write /volume1/zarnb@ckup/\.zImage\.)", "", 15, "P:-15:"},
      // Staging, after the boot images or the flash were written: they, their checksum file and the
      // recover patch were left behind.
      {"x86", R"( xz write /volume1/\.ZarnUpgrade\.tar\.[^/]+$)", "", 26, "C:-26:"},
      {"flash", R"( xz write /volume1/\.ZarnUpgrade\.tar\.[^/]+$)", "", 26, "C:-26:"},
      {"emmc", R"( xz write /volume1/\.ZarnUpgrade\.tar\.[^/]+$)", "", 26, "C:-26:"},
      // eMMC: the verification of the installed images, the flash part's dumps and its geometry request.
      {"emmc", R"( updater write /tmp/#\d+ \(deleted\)$)", R"( -> /tmp/bootmnt/checksum\.zarn$)", 21, "P:-21:"},
      {"emmc", R"( dd write .*/g@izaf/mtd_zImage$)", "", 15, "P:-15:"},
      {"emmc", R"( updater ioctl SETGEOMETRY /dev/mtd1$)", "", 20, "P:-20:"},
  };
  std::string model;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.model) + ": " + c.action);
    if (model != c.model) {
      model = c.model;
      Make(model);
      Count();
    }
    long n = First(c.action, c.after);
    ASSERT_GT(n, 0);
    Restore();
    RunResult r = Update({"--fail-at", std::to_string(n) + ":EIO"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Progress(), c.progress);
    EXPECT_TRUE(std::regex_search(LastLine(r.err), std::regex(std::string("^zmxsim: action failed with EIO: ") +
                                                              std::to_string(n) + " \\d+" + c.action)))
        << r.err;
    std::string notes, as_it_was = "boot=old flash=old staged=none recover=none reboot=old bootable=yes clean=yes "
                                   "patch=intact state=old";
    if (model == "x86") as_it_was = std::regex_replace(as_it_was, std::regex("flash=old"), "flash=-");
    if (model == "flash") as_it_was = std::regex_replace(as_it_was, std::regex("^boot=old"), "boot=-");
    EXPECT_EQ(BootCheck({}, &notes), as_it_was) << notes;
  }
}

}  // namespace
