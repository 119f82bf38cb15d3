// The simulator's own tests: zmxsim create/run driven as a program, checked from inside and from the host.
#include <dirent.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "zmxsim_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zmxsim_test::Appliance;
using zmxsim_test::ApplianceTest;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunOptions;
using zmxsim_test::RunProcess;
using zmxsim_test::RunResult;
using zmxsim_test::ZmxsimPath;

// Splits text at newlines with getline, so a final line without a newline is still kept and a
// trailing newline adds no empty entry; empty text gives an empty vector.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything on the host that still refers to an appliance directory: loop devices backed by its
// images, mounts of its paths, and processes whose command line carries `marker`.
std::vector<std::string> ProcessesWith(const std::string &marker) {
  // Collects every process whose /proc/PID/cmdline contains marker, each tagged "process: " for
  // the failure message.
  std::vector<std::string> found;
  if (DIR *d = opendir("/proc")) {
    while (struct dirent *e = readdir(d)) {
      // Only entries whose name starts with a digit are processes; entries such as "self" or "sys"
      // are skipped.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      auto cmdline = ReadHostFile(std::string("/proc/") + e->d_name + "/cmdline");
      // cmdline holds the arguments separated by NUL bytes, so the marker is found within any
      // argument; a process that exited between readdir and the read yields no value and is
      // skipped.
      if (cmdline && cmdline->find(marker) != std::string::npos) found.push_back("process: " + *cmdline);
    }
    closedir(d);
  }
  return found;
}

std::vector<std::string> Leftovers(const std::string &dir, const std::string &marker) {
  std::vector<std::string> found;
  // Each loopN device that has a backing file containing dir counts as left over; devices with no
  // readable backing file are skipped.
  if (DIR *d = opendir("/sys/block")) {
    while (struct dirent *e = readdir(d)) {
      if (strncmp(e->d_name, "loop", 4) != 0) continue;
      auto backing = ReadHostFile(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
      if (backing && backing->find(dir) != std::string::npos) found.push_back("loop device: " + *backing);
    }
    closedir(d);
  }
  // Mounts are looked up in this process's own mountinfo, so only mounts visible from the test's
  // mount namespace are seen; an unreadable file gives no lines.
  for (const auto &line : Lines(ReadHostFile("/proc/self/mountinfo").value_or(""))) {
    if (line.find(dir) != std::string::npos) found.push_back("mount: " + line);
  }
  // An empty marker skips the process scan, because find("") matches at position 0 in every
  // command line.
  if (!marker.empty()) {
    auto procs = ProcessesWith(marker);
    found.insert(found.end(), procs.begin(), procs.end());
  }
  return found;
}

// A sleep that no other process on the host runs, so its survivors can be found. The shell computes the
// last digit, so the marker is not in the launcher's own command line.
std::string SleepMarker() { return std::to_string(7000 + getpid() % 1000) + ".25"; }
// The shell expands the number itself: with pid 12345 the launcher gets "sleep 7345.2$((2+3))" and
// the running sleep gets 7345.25, which matches SleepMarker and is never in the launcher's or
// shell's arguments.
std::string SleepCommand() { return "sleep " + std::to_string(7000 + getpid() % 1000) + ".2$((2+3))"; }

TEST_F(ApplianceTest, RunLeavesNothingBehindOnTheHost) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.WriteFault("mount_fail", "/dev/zarnboot2\n"));  // adds a loop device over a blank image
  std::string marker = SleepMarker();
  struct Case {
    const char *script;
    int status;
  } cases[] = {
      {"%s & mount /dev/sda1 /mnt && exit 0", 0},
      {"%s & kill -SEGV $$", 128 + SIGSEGV},
      {"%s & kill -KILL $$", 128 + SIGKILL},
  };
  // Each case backgrounds the marker sleep and then ends the shell normally after a mount, by
  // SEGV, or by KILL; a death by signal is expected as status 128 plus the signal.
  for (const auto &c : cases) {
    char script[256];
    snprintf(script, sizeof script, c.script, SleepCommand().c_str());
    RunResult r = app.Shell(script);
    EXPECT_EQ(r.status, c.status) << script << "\n" << r.err;
    // Checked as soon as Shell returns, so teardown of loop devices, mounts and the backgrounded
    // sleep must be complete before the run exits.
    EXPECT_THAT(Leftovers(app.dir(), marker), ::testing::IsEmpty()) << script;
  }
}

TEST_F(ApplianceTest, SignalToLauncherTearsDownTheRun) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  std::string marker = SleepMarker();
  // "& wait" keeps the shell alive until the sleep ends, so the run lasts long enough to be
  // signalled.
  const std::string script = SleepCommand() + " & wait";
  for (int sig : {SIGTERM, SIGINT}) {
    // The child execs zmxsim directly rather than through the fixture, so the test holds the
    // launcher's pid and can signal it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // stdin and stdout go to /dev/null while stderr stays shared with the test.
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(ZmxsimPath().c_str(), "zmxsim", "run", app.dir().c_str(), "--", "/bin/sh", "-c", script.c_str(), nullptr);
      // Reached only if execl fails; _exit keeps the child from running the parent's exit
      // handlers.
      _exit(127);
    }
    // Wait until the command runs inside, then signal the launcher.
    for (int i = 0; i < 500 && ProcessesWith(marker).empty(); ++i) usleep(10000);
    ASSERT_FALSE(ProcessesWith(marker).empty()) << "the command never started";
    // Meanwhile a second run of the same appliance is refused.
    RunResult second = app.Run({"/bin/true"});
    EXPECT_EQ(second.status, 2);
    EXPECT_THAT(second.err, HasSubstr("is in use by another run"));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The launcher has to catch the signal, tear down and exit with 128 plus the signal; WIFEXITED
    // being false means it died from the signal itself.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_THAT(Leftovers(app.dir(), marker), ::testing::IsEmpty()) << "signal " << sig;
  }
}

TEST_F(ApplianceTest, HungCommandIsStoppedByTheFixtureTimeout) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  RunOptions opt;
  // The sleep lasts thousands of seconds, so the 1 s timeout must end the run with SIGTERM before
  // "echo never" prints.
  opt.timeout_s = 1;
  RunResult r = app.Shell(SleepCommand() + "; echo never", opt);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("stopped after 1 s"));
  EXPECT_THAT(Leftovers(app.dir(), SleepMarker()), ::testing::IsEmpty());
}

TEST_F(ApplianceTest, UpperLayerKeepsChangesPrivateAndAcrossRuns) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // The pid in the name keeps concurrent test processes from touching the same file.
  const std::string name = "/etc.defaults/zmxsim-probe-" + std::to_string(getpid());
  RunResult r = app.Shell("echo persisted > " + name);
  ASSERT_EQ(r.status, 0) << r.err;
  // The host's /etc.defaults stays untouched; the write lands only in the appliance's upper layer,
  // and the second run reads it back from there.
  EXPECT_FALSE(zmxsim_test::ReadHostFile(name).has_value()) << "written through to the host";
  EXPECT_EQ(app.UpperFile(name).value_or(""), "persisted\n");
  r = app.Run({"/bin/cat", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "persisted\n");
}

TEST_F(ApplianceTest, ScratchTreesAreFreshUnlessKept) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  RunOptions fresh;
  // With keep_tmp false, /tmp, /run and /var/log start empty each run, so the second fresh run
  // counts no "a" entries; the default options then keep /tmp/k across runs.
  fresh.keep_tmp = false;
  ASSERT_EQ(app.Shell("touch /tmp/a /run/a /var/log/a", fresh).status, 0);
  EXPECT_EQ(app.Shell("ls /tmp /run /var/log | grep -c '^a$'", fresh).out, "0\n");
  ASSERT_EQ(app.Shell("echo kept > /tmp/k").status, 0);
  EXPECT_EQ(app.KeptFile("/tmp/k").value_or(""), "kept\n");
  EXPECT_EQ(app.Shell("cat /tmp/k").out, "kept\n");
}

TEST_F(ApplianceTest, LoopDisksMountAndReportSizesInside) {
  // 131072 sectors of 512 bytes give a 67108864-byte (64 MiB) sda1, checked on the first output
  // line.
  Appliance app({"--model", "x86", "--volume", "48M", "--sys-sectors", "131072"});
  ASSERT_TRUE(app.ok()) << app.error();
  RunResult r = app.Shell(
      "set -e; blockdev --getsize64 /dev/sda1; "
      "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && grep buildnumber /tmpRoot/etc.defaults/VERSION; "
      "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/zarnboot2 /tmp/bootmnt && ls /tmp/bootmnt | grep -v lost; "
      "umount /tmp/bootmnt; stat -f -c '%S %b' /volume1; grep ' /volume1 ' /proc/mounts");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  // Eight lines: the sda1 size, the build number, four boot image names, the stat line and the
  // /volume1 mount line.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], std::to_string(131072ULL * 512));
  EXPECT_EQ(lines[1], "buildnumber=\"8451\"");
  EXPECT_EQ(lines[2], "checksum.zarn");  // the boot images as `create` made them, with their checksum file
  EXPECT_EQ(lines[3], "rd.gz");
  EXPECT_EQ(lines[4], "vendor");
  EXPECT_EQ(lines[5], "zImage");
  unsigned long long bsize = 0, blocks = 0;
  ASSERT_EQ(sscanf(lines[6].c_str(), "%llu %llu", &bsize, &blocks), 2);
  // Filesystem overhead keeps the total below the 48M volume, but it must stay above 38 MiB.
  EXPECT_GT(bsize * blocks, 38ULL << 20);
  EXPECT_LE(bsize * blocks, 48ULL << 20);
  EXPECT_THAT(lines[7], StartsWith("/dev/sda3 /volume1 ext4 rw"));
}

TEST_F(ApplianceTest, FilesGoInBeforeARunAndComeOutAfter) {
  // zImage is taken from the host's /etc/hostname, and "vendor=" with no file leaves vendor off
  // the boot disk.
  Appliance app({"--model", "x86", "--boot-image", "zImage=/etc/hostname", "--boot-image", "vendor="});
  ASSERT_TRUE(app.ok()) << app.error();
  // Mode 0755 makes the probe script executable inside the appliance.
  ASSERT_TRUE(app.WriteUpperFile("/sbin/zmxsim-probe", "#!/bin/sh\necho probe \"$@\"\n", 0755));
  ASSERT_TRUE(app.SetKernelFile("zarn_serial", "XYZ123"));
  RunResult r = app.Shell(
      "/sbin/zmxsim-probe a; cat /proc/sys/kernel/zarn_serial; echo v > /volume1/f; "
      "test -x /sbin/mke2fs && echo host-sbin-intact");
  // host-sbin-intact shows that adding a file to /sbin through the upper layer does not hide the
  // host's own /sbin programs.
  EXPECT_EQ(r.out, "probe a\nXYZ123\nhost-sbin-intact\n") << r.err;
  EXPECT_EQ(app.ReadInside("/volume1/f").value_or("-"), "v\n");
  // Both sides are optionals, so a missing file on either side also fails the comparison.
  EXPECT_EQ(app.ReadOnDevice("/dev/zarnboot2", "zImage"), ReadHostFile("/etc/hostname"));
  EXPECT_FALSE(app.ReadOnDevice("/dev/zarnboot2", "vendor").has_value()) << "left out at create";
  EXPECT_TRUE(app.ReadOnDevice("/dev/zarnboot2", "rd.gz").has_value());
}

TEST_F(ApplianceTest, VolumeTableListsEveryMountedVolume) {
  // Two internal volumes and one USB disk map to sda3, sdb1 and sdq1 in the volume table.
  Appliance app({"--model", "x86", "--volume", "32M", "--volume", "16M", "--usb", "16M"});
  ASSERT_TRUE(app.ok()) << app.error();
  RunResult r = app.Shell("cat /run/zarnstorage/volumetab; echo --; grep ' /volume' /proc/mounts");
  ASSERT_EQ(r.status, 0) << r.err;
  auto parts = r.out.find("--\n");
  ASSERT_NE(parts, std::string::npos);
  EXPECT_EQ(r.out.substr(0, parts),
            "/dev/sda3 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/sdb1 /volume2 normal none loc-internal cnr-internal\n"
            "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-usb\n");
  // parts + 3 skips the "--\n" separator, leaving only the /proc/mounts lines.
  auto mounts = Lines(r.out.substr(parts + 3));
  ASSERT_EQ(mounts.size(), 3u) << r.out;
  EXPECT_THAT(mounts[0], StartsWith("/dev/sda3 /volume1 ext4 "));
  EXPECT_THAT(mounts[1], StartsWith("/dev/sdb1 /volume2 ext4 "));
  EXPECT_THAT(mounts[2], StartsWith("/dev/sdq1 /volumeUSB1/usbshare ext4 "));
}

TEST_F(ApplianceTest, VolumeFullPlanLeavesOnlyTheAskedSpace) {
  Appliance app({"--model", "x86", "--volume", "64M"});
  ASSERT_TRUE(app.ok()) << app.error();
  // The "#" line is a comment; "/volume1 3M" asks that only about 3 MiB stay free.
  ASSERT_TRUE(app.WriteFault("volume_full", "# nearly full\n/volume1 3M\n"));
  RunResult r = app.Shell("stat -f -c '%a %S' /volume1");
  ASSERT_EQ(r.status, 0) << r.err;
  unsigned long long avail = 0, bsize = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "%llu %llu", &avail, &bsize), 2);
  // Free space may exceed 3 MiB by at most one block: with 4096-byte blocks, at most 3149824 bytes
  // and at least 2097152.
  EXPECT_LE(avail * bsize, (3ULL << 20) + bsize);
  EXPECT_GE(avail * bsize, 2ULL << 20);
  // Without the plan the space comes back.
  ASSERT_EQ(unlink((app.dir() + "/faults/volume_full").c_str()), 0);
  r = app.Shell("stat -f -c '%a %S' /volume1");
  ASSERT_EQ(sscanf(r.out.c_str(), "%llu %llu", &avail, &bsize), 2);
  // With the plan gone, most of the 64M volume is free again, so over 40 MiB.
  EXPECT_GT(avail * bsize, 40ULL << 20);
}

TEST_F(ApplianceTest, VolumeStateAndReadOnlyPlans) {
  Appliance app({"--model", "x86", "--volume", "16M", "--volume", "16M"});
  ASSERT_TRUE(app.ok()) << app.error();
  // volume1 has only a state given and its third field shows as none; volume2 is normal and
  // building, and is also mounted read-only.
  ASSERT_TRUE(app.WriteFault("volume_state", "/volume1 crashed\n/volume2 normal building\n"));
  ASSERT_TRUE(app.WriteFault("volume_readonly", "/volume2\n"));
  RunResult r = app.Shell(
      "cut -d' ' -f2-4 /run/zarnstorage/volumetab; grep ' /volume' /proc/mounts | cut -d' ' -f2,4 | cut -c1-11; "
      "touch /volume2/x 2>/dev/null || echo refused");
  // cut -c1-11 turns "/volume2 ro,..." into "/volume2 ro", and the touch on the read-only volume
  // fails, printing "refused".
  EXPECT_EQ(r.out, "/volume1 crashed none\n/volume2 normal building\n/volume1 rw\n/volume2 ro\nrefused\n") << r.err;
  // A plan that names no volume of this appliance stops the run before anything is set up.
  ASSERT_TRUE(app.WriteFault("volume_readonly", "/volume9\n"));
  r = app.Run({"/bin/true"});
  EXPECT_EQ(r.status, 2);
  // A plan naming an unknown volume is rejected with status 2 and this exact one-line message.
  EXPECT_EQ(r.err, "zmxsim: run: faults/volume_readonly names an unknown volume /volume9\n");
}

TEST_F(ApplianceTest, MountFailPlanMakesTheDeviceUnmountable) {
  Appliance app({"--model", "x86", "--usb", "16M"});
  ASSERT_TRUE(app.ok()) << app.error();
  // zarnboot2 keeps its node but cannot be mounted; "missing" removes the sdq1 node, so the USB
  // volume is not mounted.
  ASSERT_TRUE(app.WriteFault("mount_fail", "/dev/zarnboot2\n/dev/sdq1 missing\n"));
  RunResult r = app.Shell(
      "mkdir -p /tmp/bootmnt; mount -t ext2 /dev/zarnboot2 /tmp/bootmnt 2>/dev/null; echo mount=$?; "
      "blockdev --getsize64 /dev/zarnboot2; test -e /dev/sdq1; echo node=$?; "
      "grep -c usbshare /proc/mounts; grep -c usbshare /run/zarnstorage/volumetab");
  ASSERT_EQ(r.status, 0) << r.err;
  // mount exits 32 on a failed mount; the device still reports 65536 sectors (33554432 bytes);
  // test -e gives 1; usbshare is absent from /proc/mounts but still listed in the volume table.
  EXPECT_EQ(r.out, "mount=32\n" + std::to_string(65536ULL * 512) + "\nnode=1\n0\n1\n");
  // The disks themselves are unharmed: without the plan both mount again.
  ASSERT_EQ(unlink((app.dir() + "/faults/mount_fail").c_str()), 0);
  r = app.Shell("mount -t ext2 /dev/zarnboot2 /mnt && grep -c usbshare /proc/mounts");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

TEST_F(ApplianceTest, ExitStatusOfTheCommandPassesThrough) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    std::vector<std::string> cmd;
    int status;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "exit 255"}, 255},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"/bin/sh", "-c", "kill -ABRT $$"}, 128 + SIGABRT},
      {{"/no/such/program"}, 127},
  };
  // Fresh scratch trees per case keep one command's leftovers out of the next.
  RunOptions fresh;
  fresh.keep_tmp = false;
  for (const auto &c : cases) {
    // Signal deaths map to 128 plus the signal and a program that cannot be run maps to 127.
    EXPECT_EQ(app.Run(c.cmd, fresh).status, c.status) << c.cmd.back();
  }
  // Standard streams pass through both ways.
  fresh.input = "line one\nline two\n";
  RunResult r = app.Run({"/bin/sh", "-c", "cat; echo oops >&2"}, fresh);
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST_F(ApplianceTest, SyslogMessagesLandInTheLogFile) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // The single-quoted text carries a real newline, which logger's entry shows as a space; user.err
  // is facility 1 times 8 plus level 3, which is 11.
  RunResult r = app.Shell("logger -p user.err -t updater 'updater:120 first'; logger -t x 'two\nlines'");
  ASSERT_EQ(r.status, 0) << r.err;
  auto entries = app.SyslogEntries();
  ASSERT_EQ(entries.size(), 2u) << app.Syslog();
  EXPECT_EQ(entries[0].priority, 11);  // user.err
  EXPECT_EQ(entries[0].tag, "updater");
  EXPECT_EQ(entries[0].text, "updater:120 first");
  EXPECT_EQ(entries[1].tag, "x");
  EXPECT_EQ(entries[1].text, "two lines");
  // Later runs append.
  ASSERT_EQ(app.Shell("logger -t y third").status, 0);
  // The third message is added to the two already there, so the log is not reset between runs.
  EXPECT_EQ(app.SyslogLines().size(), 3u);
}

TEST_F(ApplianceTest, CreateOptionsShapeTheMachine) {
  struct Case {
    std::vector<std::string> args;
    std::string script;
    std::string expected;
  } cases[] = {
      {{"--model", "x86"},
       "test -e /initrd && echo installed; cat /proc/sys/kernel/zarn_dyn_module; grep -c . /proc/sys/kernel/osrelease",
       "installed\n1\n1\n"},
      {{"--model", "emmc", "--install-env", "--kernel", "zarn_hw_version=ZMX9-j2", "--kernel", "zarn_serial=ABC"},
       "test -e /initrd || echo install-env; cat /proc/sys/kernel/zarn_hw_version /proc/sys/kernel/zarn_serial; "
       "grep support_emmc_boot /etc.defaults/zarninfo.conf; mount /dev/sda4 /mnt && ls /mnt | grep -c zImage; "
       "test -e /dev/zarnboot2 || echo no-zarnboot",
       "install-env\nZMX9-j2\nABC\nsupport_emmc_boot=\"yes\"\n1\nno-zarnboot\n"},
      {{"--model", "x86", "--raid", "--build", "7277", "--set", "usbstation=yes", "--unique", "zarn_t1"},
       "test $(blockdev --getsize64 /dev/md0) = $(blockdev --getsize64 /dev/sda1) && echo md0; "
       "grep -E '^(supportraid|usbstation|unique)=' /etc.defaults/zarninfo.conf; grep buildnumber "
       "/etc.defaults/VERSION",
       "md0\nunique=\"zarn_t1\"\nsupportraid=\"yes\"\nusbstation=\"yes\"\nbuildnumber=\"7277\"\n"},
      {{"--model", "flash", "--ali-zmx", "--dual-head", "--disk-version", "buildnumber=9000"},
       "grep -E '^(ali_zmx|support_dual_head)=' /etc.defaults/zarninfo.conf; grep -c ' /volume1 ' /proc/mounts; "
       "grep volume1 /run/zarnstorage/volumetab | cut -d' ' -f1; mount /dev/sda5 /mnt && grep buildnumber "
       "/mnt/etc.defaults/VERSION",
       "support_dual_head=\"yes\"\nali_zmx=\"yes\"\n1\n/dev/sda7\nbuildnumber=\"9000\"\n"},
  };
  // Each case creates its own appliance; c.args[1] is the model, which names the failing case.
  for (const auto &c : cases) {
    Appliance app(c.args);
    ASSERT_TRUE(app.ok()) << app.error();
    RunResult r = app.Shell(c.script);
    EXPECT_EQ(r.out, c.expected) << c.args[1] << "\n" << r.err;
  }
}

TEST_F(ApplianceTest, SystemPartitionLayoutFollowsTheOptions) {
  // A resizable system partition: 530082 sectors, and the next partition starting beyond 1333331.
  Appliance app({"--model", "x86", "--sys-sectors", "530082", "--next-start", "1333332", "--disk-empty"});
  ASSERT_TRUE(app.ok()) << app.error();
  RunResult r = app.Shell("blockdev --getsize64 /dev/sda1; mount /dev/sda1 /mnt && ls /mnt | grep -vc lost+found");
  // 530082 sectors times 512 is 271401984 bytes, and grep -vc counts no entries besides
  // lost+found.
  EXPECT_EQ(r.out, std::to_string(530082ULL * 512) + "\n0\n") << r.err;
  // The host's sfdisk reads the partition table straight from the disk image.
  auto table = RunProcess({"/usr/sbin/sfdisk", "-d", app.dir() + "/disks/sda.img"});
  EXPECT_THAT(table.out, HasSubstr("sda.img1 : start=        2048, size=      530082, type=83"));
  EXPECT_THAT(table.out, HasSubstr("sda.img3 : start=     1333332,"));
}

TEST_F(ApplianceTest, HostPathsCanBeBound) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // The bound host directory is seen at the same path inside, so the run can work in it and its
  // files stay on the host.
  std::string host = app.HostDir() + "/patch";
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  RunOptions opt;
  opt.binds = {host};
  opt.cwd = host;
  RunResult r = app.Shell("pwd; echo from-inside > made-inside", opt);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, host + "\n");
  EXPECT_EQ(ReadHostFile(host + "/made-inside").value_or(""), "from-inside\n");
}

TEST_F(ApplianceTest, StandInsAreInstalledUntilTheApplianceReplacesThem) {
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  std::string list = app.HostDir() + "/install.list";
  // Each list line gives a path and the program to install there; here it is zmxsim itself, so
  // --help prints zmxsim's usage.
  std::ofstream(list) << "# test list\n/sbin/zmxsim-standin-probe zmxsim\n";
  RunOptions opt;
  opt.env = {"ZMXSIM_INSTALL_LIST=" + list};
  // Installed beside the host's programs, not over them (/sbin may be a link into /usr).
  RunResult r = app.Shell("/sbin/zmxsim-standin-probe --help | head -1; test -x /sbin/mke2fs && echo kept", opt);
  EXPECT_EQ(r.out, "usage: zmxsim create DIR --model x86|emmc|flash [options]\nkept\n") << r.err;
  r = app.Shell("echo '#!/bin/sh' > /sbin/zmxsim-standin-probe; echo replaced >> /sbin/zmxsim-standin-probe", opt);
  ASSERT_EQ(r.status, 0) << r.err;
  r = app.Shell("cat /sbin/zmxsim-standin-probe", opt);
  EXPECT_EQ(r.out, "#!/bin/sh\nreplaced\n");
}

TEST(ZmxsimBadInput, OneLineErrorAndStatusTwo) {
  // A plain TEST does not get ApplianceTest's availability check, so it skips on its own.
  std::string reason = zmxsim_test::UnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  std::string other = app.HostDir() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  std::string future = app.HostDir() + "/future";
  ASSERT_EQ(mkdir(future.c_str(), 0755), 0);
  // A format number that zmxsim does not accept.
  std::ofstream(future + "/appliance.conf") << "zmxsim_format=2\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{"create", app.HostDir() + "/n1", "--model", "arm"}, {}},
      {{"create", app.HostDir() + "/n2"}, {}},
      {{"create", app.HostDir() + "/n3", "--model", "x86", "--frobnicate"}, {}},
      {{"create", app.HostDir() + "/n4", "--model", "x86", "--volume", "lots"}, {}},
      {{"create", app.dir(), "--model", "x86"}, {}},
      {{"run", app.HostDir() + "/missing", "--", "/bin/true"}, {}},
      {{"run", other, "--", "/bin/true"}, {}},
      {{"run", future, "--", "/bin/true"}, {}},
      {{"run", app.dir(), "--frobnicate", "--", "/bin/true"}, {}},
      {{"run", app.dir()}, {}},
      {{"run", app.dir(), "--", "/bin/true"}, {"ZMXSIM_LOOP_CONTROL=/nonexistent/loop-control"}},
      {{"frobnicate"}, {}},
  };
  // Every bad invocation must exit 2 with one "zmxsim: " line on stderr and nothing on stdout, and
  // must never leave an appliance in n1.
  for (const auto &c : cases) {
    std::vector<std::string> argv = {ZmxsimPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProcess(argv, "", c.env);
    std::string what;
    for (const auto &a : c.args) what += a + " ";
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_THAT(r.err, StartsWith("zmxsim: ")) << what;
    // The only newline must be the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_FALSE(zmxsim_test::ReadHostFile(app.HostDir() + "/n1/appliance.conf").has_value());
  }
  // An empty marker limits the check to loop devices and mounts of the existing appliance.
  EXPECT_THAT(Leftovers(app.dir(), ""), ::testing::IsEmpty());
  // The appliance that was refused a second create still runs.
  EXPECT_EQ(app.Run({"/bin/true"}).status, 0);
}

}  // namespace

namespace {

// `zmxsim NAME ARGS` is `zmxsim-NAME ARGS` from the same folder, whatever NAME is.
TEST(ZmxsimDispatch, OtherSubcommandsRunTheSiblingProgram) {
  // Only executable files in sim/bin whose names start with "zmxsim-" count as subcommand
  // programs.
  std::string bin = zmxsim_test::BuildDir() + "/sim/bin";
  int siblings = 0;
  if (DIR *d = opendir(bin.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("zmxsim-", 0) != 0 || access((bin + "/" + name).c_str(), X_OK) != 0) continue;
      ++siblings;
      RunResult direct = RunProcess({bin + "/" + name, "--help"});
      // substr(7) drops the "zmxsim-" prefix, so "zmxsim-foo" is invoked as "zmxsim foo --help"
      // and must match the direct run exactly.
      RunResult via = RunProcess({ZmxsimPath(), name.substr(7), "--help"});
      EXPECT_EQ(via.status, direct.status) << name;
      EXPECT_EQ(via.out, direct.out) << name;
      EXPECT_EQ(via.err, direct.err) << name;
    }
    closedir(d);
  }
  // Skips after the scan if no sibling program was found, rather than passing without checking
  // anything.
  if (siblings == 0) GTEST_SKIP() << "no zmxsim-NAME program is built beside zmxsim";
}

}  // namespace
