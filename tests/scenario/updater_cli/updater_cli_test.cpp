// The real updater started in a simulated appliance: command line, status files and the disk version
// check, as the upgrade service and the installation environment see them.
#include <gmock/gmock.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corelib/strutil.h"
#include "zmxsim_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zmxsim_test::Appliance;
using zmxsim_test::ApplianceTest;
using zmxsim_test::RunResult;

// Path of the built updater binary; every test starts it inside the appliance, by argument vector
// or from a shell script.
std::string Updater() { return Appliance::BuildPath("updater/updater"); }

// Regex for the prefix of each updater log line: a four-digit year, a two-digit month and a
// two-digit day separated by slashes, a space, hh:mm:ss, then a tab.
const char kStamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)";

// A patch VERSION record as the shell inside writes it.
std::string PatchRecord(const std::string &build, const std::string &extra = "") {
  // The build number goes into buildnumber as given, so non-numeric values such as "abc" can be
  // tested, and extra is appended after the last newline. Tests derive variants from this field
  // order: the unique line is first, so cutting up to the first newline removes it.
  return "unique=\"zarn_x86_zmx1019\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\n"
         "productversion=\"7.0\"\nbuildnumber=\"" + build + "\"\nextractsize=\"1024\"\n"
         "packageextractsize=\"10\"\nindexdbextractsize=\"10\"\nzarnhdpackimgextractsize=\"10\"\n" + extra;
}

// Shell lines that write record as DIR/VERSION inside the appliance.
std::string WriteRecord(const std::string &dir, const std::string &record) {
  // Every part is shell-quoted, so a directory with spaces, quotes or ';' stays one word. printf
  // '%s' writes the record unchanged, with no escapes interpreted and no newline added. The
  // trailing newline lets callers chain several of these into one script.
  return "mkdir -p " + KLIBCShellQuote(dir) + " && printf '%s' " + KLIBCShellQuote(record) + " > " +
         KLIBCShellQuote(dir + "/VERSION") + "\n";
}

// Searches the whole syslog, which collects every earlier run in the same appliance, so a match
// may come from any of them. Patterns are ECMAScript regexes, which is why callers escape dots and
// brackets.
bool SyslogHas(const Appliance &app, const std::string &pattern) {
  return std::regex_search(app.Syslog(), std::regex(pattern));
}

class UpdaterCli : public ApplianceTest {};

TEST_F(UpdaterCli, HelpPrintsUsageAndLogsTheStartEveryTime) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  // -h wins over the invalid -f x that follows it: the run still exits 0.
  RunResult first = app.Run({Updater(), "-h", "-f", "x"});
  RunResult second = app.Run({Updater(), "-h"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;

  std::string usage =
      "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
      " -g: for group update\n"
      " -v: specify an avaible volume for upgrade task.\n"
      " -x: decompress hda1.tgz to ZarnUpgrade.tar, default to mv hda1.tgz to ZarnUpgrade.tar.gz\n"
      " -d: specify an upd@ter path and check version of system on disk.\n"
      " -a: check the recover patch is available or not.\n"
      " -k: execute pre/post hook\n";
  // The output must be longer than the usage text, because a banner is printed before it.
  ASSERT_GT(first.out.size(), usage.size());
  EXPECT_EQ(first.out.substr(first.out.size() - usage.size()), usage) << "the banner comes first, then the usage";
  // The usage text holds 7 newlines, so 8 in all means the banner is exactly one line.
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 8);

  std::string log = app.KeptFile("/var/log/zarnupdate.log").value_or("");
  std::string line = std::string(kStamp) + R"(Start of the update\.\.\.\n)";
  // regex_match must cover the whole log, so it proves there are exactly two start lines: one per
  // run, even for help.
  EXPECT_TRUE(std::regex_match(log, std::regex(line + line))) << log;
  EXPECT_TRUE(SyslogHas(app, R"(updater:\d+ Start of the updater\.\.\.)")) << app.Syslog();
  EXPECT_FALSE(app.KeptFile("/tmp/update.progress")) << "help writes no progress";
}

TEST_F(UpdaterCli, InvalidOptionsWriteProgressA21AndLeaveTheMessageFile) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } const cases[] = {
      {{"-f", "x"}, R"(updater:\d+ updater: invalid option \[f\])"},
      {{"-b", "x"}, R"(updater:\d+ updater: invalid option \[b\])"},
      {{"-z"}, R"(updater:\d+ updater: invalid option \[\?\])"},
      {{"-v"}, R"(updater:\d+ updater: invalid option \[\?\])"},
      {{"-k", "PRE"}, R"(updater:\d+ updater: invalid option for -k \[pre/post\])"},
  };
  // All cases share one appliance. Before each run, the shell resets the progress record and puts
  // an older message in place, so each case is checked on its own files.
  for (const auto &c : cases) {
    // A longer record and a message from an earlier run: the progress record is written over it,
    // the message file stays as it was.
    app.Shell("printf 'C:100:        ' > /tmp/update.progress; printf 'extramsg=\"old\"\\n' > /tmp/update.message");
    std::vector<std::string> argv = {Updater()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = app.Run(argv);
    // Every invalid option ends with exit status 255. '-z' (unknown) and '-v' (missing argument)
    // are both logged as '?'. "-k PRE" is refused because only lower-case pre/post are accepted.
    EXPECT_EQ(r.status, 255) << c.args[0] << r.err;
    // The whole file is compared, so any bytes left over from the earlier record would fail the
    // check.
    EXPECT_EQ(app.KeptFile("/tmp/update.progress").value_or(""), "A:-21:        ") << c.args[0];
    EXPECT_EQ(app.KeptFile("/tmp/update.message").value_or(""), "extramsg=\"old\"\n") << c.args[0];
    EXPECT_TRUE(SyslogHas(app, c.logged)) << c.args[0];
  }
}

TEST_F(UpdaterCli, ProgressLockedElsewhereIsSkippedWithoutWaiting) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  // A reader holds the lock for far longer than the writer's 20 short tries.
  RunResult r = app.Shell(
      "printf 'P:40:      ' > /tmp/update.progress\n"
      "flock -x /tmp/update.progress sleep 1 & sleep 0.2\n" +
      Updater() + " -f x; echo \"$?\"; cat /tmp/update.progress; kill $! 2>/dev/null; true\n");
  // The invalid option still exits 255, but the locked progress file keeps "P:40:" unchanged
  // instead of the A:-21 record.
  EXPECT_EQ(r.out, "255\nP:40:      ") << r.err;
}

TEST_F(UpdaterCli, StartedAsRebootNeverParsesOptions) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  // Started through a symlink named reboot, the same "-f x" that fails elsewhere exits 0. exec
  // makes the shell's status the updater's.
  RunResult r = app.Shell("ln -s '" + Updater() + "' /tmp/reboot && exec /tmp/reboot -f x");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(app.KeptFile("/tmp/update.progress"));
  EXPECT_THAT(app.KeptFile("/var/log/zarnupdate.log").value_or(""), Not(HasSubstr("Start of the update")));
}

TEST_F(UpdaterCli, DiskCheckOnAnInstalledSystemTouchesNoDisk) {
  Appliance app({"--model", "x86", "--installed"});
  ASSERT_TRUE(app.ok()) << app.error();
  // -d is refused with 255 on an installed system before any mount point is made.
  RunResult r = app.Shell(WriteRecord("/tmp/p", PatchRecord("9000")) + "exec " + Updater() + " -d /tmp/p");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(SyslogHas(app, R"(updater:\d+ Bad parameters: is network install: 0)")) << app.Syslog();
  EXPECT_EQ(app.Shell("test -e /tmpRoot").status, 1) << "the mount point was never made";
  EXPECT_THAT(app.Syslog(), Not(HasSubstr("mount root partition")));
}

// The patch records below against the disk's system (build 8451, version 6.2).
TEST_F(UpdaterCli, DiskCheckVersionRuleInTheInstallationEnvironment) {
  Appliance app({"--model", "x86", "--install-env"});
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    const char *what;
    std::string record;  // empty: no VERSION at all
    int status;
  } const cases[] = {
      {"newer build", PatchRecord("8452"), 0},
      {"same build is allowed here", PatchRecord("8451"), 0},
      {"older build", PatchRecord("8450"), 10},
      {"major 1", std::regex_replace(PatchRecord("9000"), std::regex("majorversion=\"7\""), "majorversion=\"1\""), 13},
      {"build number not a number", PatchRecord("abc"), 7},
      {"no unique", PatchRecord("9000").substr(PatchRecord("9000").find('\n') + 1), 9},
      {"no VERSION", "", 7},
  };
  std::string script;
  // All cases run in one shell. Each prints two lines: the exit status, then the count of /tmpRoot
  // entries in /proc/mounts.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string dir = "/tmp/p" + std::to_string(i);
    // An empty record means only the directory is made, with no VERSION in it, which gives status
    // 7.
    script += cases[i].record.empty() ? "mkdir -p " + dir + "\n" : WriteRecord(dir, cases[i].record);
    script += Updater() + " -d " + dir + "; echo \"$?\"; grep -c ' /tmpRoot ' /proc/mounts\n";
  }
  // grep -c prints 0 but exits 1 when nothing is mounted, so true is appended to keep the script's
  // status at 0.
  RunResult r = app.Shell(script + "true\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Lines are read back in pairs, in case order.
  std::istringstream out(r.out);
  for (const auto &c : cases) {
    std::string status, mounted;
    std::getline(out, status);
    std::getline(out, mounted);
    EXPECT_EQ(status, std::to_string(c.status)) << c.what;
    EXPECT_EQ(mounted, "0") << c.what << ": /tmpRoot is unmounted on every path";
  }
  std::string log = app.KeptFile("/var/log/zarnupdate.log").value_or("");
  // The disk's 6.2.8451 and the patch's productversion 7.0 with buildnumber 8452 form this line
  // for the "newer build" case.
  EXPECT_TRUE(std::regex_search(log, std::regex(std::string(kStamp) + "Upgrade from version 6.2.8451 to version 7.0.8452\n")))
      << log;
  // The "older build" case logs both numbers before it is refused with 10.
  EXPECT_TRUE(SyslogHas(app, R"(updater_util:\d+ orgBuildNumber = 8451, newBuildNumber=8450)")) << app.Syslog();
}

TEST_F(UpdaterCli, DiskCheckNewerSystemOnTheDisk) {
  Appliance app({"--model", "x86", "--install-env", "--disk-version", "buildnumber=99999"});
  ASSERT_TRUE(app.ok()) << app.error();
  // The system partition already mounted at /tmpRoot is used as it is, and unmounted afterwards.
  RunResult r = app.Shell(WriteRecord("/tmp/p", PatchRecord("42218")) +
                          "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot || exit 99\n" + Updater() +
                          " -d /tmp/p; echo \"$?\"; grep -c ' /tmpRoot ' /proc/mounts\n");
  // Disk build 99999 is newer than patch build 42218, so 10. The 0 shows the pre-mounted partition
  // was unmounted afterwards.
  EXPECT_EQ(r.out, "10\n0\n") << r.err;
  EXPECT_TRUE(SyslogHas(app, R"(updater:\d+ already mounted\. dev=/dev/sda1, path=/tmpRoot)")) << app.Syslog();
}

// A disk system at the last build that an installed system must leave through an intermediate release:
// the installation environment installs over it directly.
TEST_F(UpdaterCli, DiskCheckOfASystemAtTheIntermediateReleaseLimit) {
  Appliance app({"--model", "x86", "--install-env", "--disk-version", "buildnumber=7320"});
  ASSERT_TRUE(app.ok()) << app.error();
  RunResult r = app.Shell(WriteRecord("/tmp/p", PatchRecord("9000")) + Updater() +
                          " -d /tmp/p; echo \"$?\"; grep -c ' /tmpRoot ' /proc/mounts\n");
  // Disk build 7320 against patch 9000 passes with 0, and no message containing "first" is left.
  EXPECT_EQ(r.out, "0\n0\n") << r.err;
  EXPECT_THAT(app.KeptFile("/tmp/update.message").value_or(""), Not(HasSubstr("first")));
}

// Options given together: the start-up order picks one mode, whatever the order on the command line.
// Each combination must end exactly like the mode that wins run alone.
TEST_F(UpdaterCli, RunModePrecedenceOnAnInstalledSystem) {
  Appliance app({"--model", "x86", "--installed"});
  ASSERT_TRUE(app.ok()) << app.error();
  // Each pair is a combined command line and the single mode it must behave like. Together the
  // pairs show the order: -d before -a before -p before -k.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"-a / -p -k pre", "-a /"},  {"-p -a /", "-a /"},          {"-k pre -p", "-p"},
      {"-p -k post", "-p"},        {"-k post -a /", "-a /"},     {"-d /tmp/p -a / -p", "-d /tmp/p"},
  };
  std::string script = WriteRecord("/tmp/p", PatchRecord("9000"));
  for (const auto &[together, alone] : pairs) {
    // All output is discarded, so only the echoed exit statuses reach r.out, two lines per pair.
    script += Updater() + " " + together + " </dev/null >/dev/null 2>&1; echo \"$?\"\n";
    script += Updater() + " " + alone + " </dev/null >/dev/null 2>&1; echo \"$?\"\n";
  }
  RunResult r = app.Shell(script + "true\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  for (const auto &[together, alone] : pairs) {
    std::string a, b;
    std::getline(out, a);
    std::getline(out, b);
    EXPECT_EQ(a, b) << together << " against " << alone;
  }
  // "-d" wins over everything on an installed system and is refused there.
  EXPECT_TRUE(SyslogHas(app, R"(updater:\d+ Bad parameters: is network install: 0)")) << app.Syslog();
  EXPECT_EQ(app.Shell("test -e /tmpRoot").status, 1) << "no disk was touched";
}

TEST_F(UpdaterCli, DiskCheckWithoutASystemOnTheDisk) {
  Appliance app({"--model", "x86", "--install-env", "--disk-empty"});
  ASSERT_TRUE(app.ok()) << app.error();
  std::string check = WriteRecord("/tmp/p", PatchRecord("42218")) + Updater() + " -d /tmp/p; echo \"$?\"\n";

  // A file system without a version record holds no system to protect.
  RunResult blank = app.Shell(check);
  // An empty file system passes with 0; the updater only logs that it could not read the company
  // from zarninfo.conf.
  EXPECT_EQ(blank.out, "0\n") << blank.err;
  EXPECT_TRUE(SyslogHas(app, R"(updater_util:\d+ fail to read company in /tmpRoot/+etc.defaults/zarninfo.conf)"))
      << app.Syslog();

  // A partition without a file system cannot be mounted.
  RunResult wiped = app.Shell("dd if=/dev/zero of=/dev/sda1 bs=1M count=4 2>/dev/null || exit 99\n" + check);
  EXPECT_EQ(wiped.out, "5\n") << wiped.err;
  EXPECT_TRUE(SyslogHas(app, R"(updater:\d+ fail to mount root partition at /tmpRoot)")) << app.Syslog();
}

TEST_F(UpdaterCli, DiskCheckOnARaidModelMountsMd0) {
  Appliance app({"--model", "x86", "--install-env", "--raid", "--disk-version", "buildnumber=9500"});
  ASSERT_TRUE(app.ok()) << app.error();
  RunResult r = app.Shell(WriteRecord("/tmp/p", PatchRecord("9000")) + "exec " + Updater() + " -d /tmp/p");
  // Patch 9000 against the disk's 9500 gives 10, which is only possible if md0 was mounted and
  // read.
  EXPECT_EQ(r.status, 10) << r.err << "the disk's record (9500) was read through /dev/md0";
}

TEST_F(UpdaterCli, DiskCheckUnmountableSystemPartition) {
  Appliance app({"--model", "x86", "--install-env"});
  ASSERT_TRUE(app.ok()) << app.error();
  // Makes mounting /dev/sda1 fail in the appliance, which gives the same status 5 as a wiped
  // partition.
  ASSERT_TRUE(app.WriteFault("mount_fail", "/dev/sda1\n"));
  RunResult r = app.Shell(WriteRecord("/tmp/p", PatchRecord("42218")) + "exec " + Updater() + " -d /tmp/p");
  EXPECT_EQ(r.status, 5) << r.err;
}

TEST_F(UpdaterCli, VolumeArgumentsOrderAndLength) {
  Appliance app({"--model", "emmc", "--install-env"});
  ASSERT_TRUE(app.ok()) << app.error();
  // The disk holds build 8451: a record of 9000 passes (0), one of 8000 is refused (10), a missing
  // one gives 7. Which directory was read shows in the exit status.
  std::string dir31 = "/tmp/" + std::string(26, 'd');
  std::string script = WriteRecord("/tmp", PatchRecord("9000")) + WriteRecord("/tmp/old", PatchRecord("8000")) +
                       WriteRecord(dir31, PatchRecord("8000"));
  // If this name were split by a shell, "touch pwned" would run in /tmp (the script starts with cd
  // /tmp). The final "test -e" printing 1 shows that it never ran.
  script += WriteRecord("/tmp/a b'c;touch pwned", PatchRecord("9000"));
  const std::vector<std::string> runs = {"-d /tmp/old -v /tmp/x -g", "-d /tmp/x -g -v /tmp/old",
                                         "-d " + dir31 + "123456789", "-d \"/tmp/a b'c;touch pwned\""};
  for (const std::string &args : runs) script += Updater() + " " + args + "; echo \"$?\"\n";
  RunResult r = app.Shell("cd /tmp\n" + script + "test -e /tmp/pwned; echo \"$?\"\n");
  EXPECT_EQ(r.out, "0\n10\n10\n0\n1\n")
      << r.err << "\n-g after -v stages into /tmp on eMMC; -v after -g wins; 40 characters are cut to 31;"
      << " a directory with a space, a quote and ';' is one path";
}

TEST_F(UpdaterCli, DisableNcqScriptInTheInstallationEnvironment) {
  Appliance app({"--model", "x86", "--install-env"});
  ASSERT_TRUE(app.ok()) << app.error();
  std::string script =
      "mkdir -p /usr/zarn/etc/rc.d && printf '#!/bin/sh\\nexit \"$(cat /tmp/ncq_exit)\"\\n' > "
      "/usr/zarn/etc/rc.d/J30DisableNCQ.sh && chmod +x /usr/zarn/etc/rc.d/J30DisableNCQ.sh\n" +
      WriteRecord("/tmp/p", PatchRecord("9000")) + "echo 1 > /tmp/ncq_exit; " + Updater() +
      " -d /tmp/p; echo \"$?\"\n";
  RunResult failing = app.Shell(script);
  EXPECT_EQ(failing.out, "0\n") << failing.err << "the script's failure is ignored";
  EXPECT_THAT(app.Syslog(), Not(HasSubstr("Disable NCQ done")));

  // Same appliance, so /tmp/p and the stub script from the first run are still there; only the
  // exit code changes.
  RunResult passing = app.Shell("echo 0 > /tmp/ncq_exit; " + Updater() + " -d /tmp/p; echo \"$?\"\n");
  EXPECT_EQ(passing.out, "0\n") << passing.err;
  EXPECT_TRUE(SyslogHas(app, R"(updater:\d+ Disable NCQ done)")) << app.Syslog();
}

}  // namespace
