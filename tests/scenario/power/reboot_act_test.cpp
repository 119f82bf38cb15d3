// The updater started as reboot: it waits for envmond, schedules the next power-on through the BIOS
// device (or the serial power controller) and powers the machine off; the schedule in local time is
// sent in UTC.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "power_fixture.h"

namespace power_test {
namespace {


// Each run passes -h, so the usage line appears only when the updater does not act as reboot; its
// absence is how the tests tell that it did.
constexpr char kUsage[] = "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]";
// From the clock 10:15:10 the second is below 30, so the power-on is two minutes ahead, 10:17. The
// enabled schedule is followed by the command 0x5700.
constexpr char kPoweredOnAt1017[] =
    "schedule count=1 enabled=1 10:17/0x7f -> ok\ncommand code=0x5700 length=0 data= -> ok\n";

// Only an argv[0] whose last component is exactly reboot acts. reboot.bak, poweroff, rebootx and
// updater print the usage and leave both records unchanged.
TEST_F(PowerTest, ActsAsRebootOnlyUnderThatName) {
  auto app = Make({"--model", "x86"});
  if (!app) return;
  struct Case {
    const char *argv0;
    bool acts;
  };
  for (const Case &c : {Case{"/sbin/reboot", true}, Case{"reboot", true}, Case{"/sbin/reboot.bak", false},
                        Case{"/sbin/poweroff", false}, Case{"rebootx", false}, Case{"updater", false}}) {
    // The appliance is shared by all cases, so each case marks the records first and compares only
    // what its own run added.
    RecordMark bios(*app, "bios.log"), power(*app, "power.log");
    RunResult r = StartAs(*app, c.argv0, AtClock("2026-06-01T10:15:10Z"));
    EXPECT_EQ(r.status, 0) << c.argv0 << r.err;
    EXPECT_EQ(r.out.find(kUsage) == std::string::npos, c.acts) << c.argv0 << r.out;
    EXPECT_EQ(bios.Added(), c.acts ? kPoweredOnAt1017 : "") << c.argv0;
    EXPECT_EQ(power.Added(), c.acts ? "/sbin/poweroff\n" : "") << c.argv0;
  }
}

// First case: from 23:59:45 the second is 30 or more, so three minutes are added and the entry
// wraps past midnight to 00:02. Second case: the system clock given is not used; the BIOS clock is
// read, logged as clock 12:58:30, and the entry becomes 13:00.
TEST_F(PowerTest, NextPowerOnCountsFromTheSystemOrHardwareClock) {
  struct Case {
    std::vector<std::string> create;
    std::string clock;
    std::string bios;
  };
  const Case cases[] = {
      // Installed system: the system clock, two minutes ahead and one more from second 30 on.
      {{"--model", "x86"}, "2026-06-01T23:59:45Z", "schedule count=1 enabled=1 00:02/0x7f -> ok\n"},
      // Installation environment: the hardware clock, one minute ahead.
      {{"--model", "flash", "--install-env", "--bios-clock", "12:58:30"}, "2026-06-01T08:00:00Z",
       "clock 12:58:30 -> ok\nschedule count=1 enabled=1 13:00/0x7f -> ok\n"},
  };
  for (const Case &c : cases) {
    // A fresh appliance per case, because bios.log and power.log are compared whole rather than
    // through a RecordMark.
    auto app = Make(c.create);
    // Make has already recorded the failure; returning here also skips the remaining cases.
    if (!app) return;
    RunResult r = StartAs(*app, "/sbin/reboot", AtClock(c.clock));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app->Record("bios.log").value_or(""), c.bios + "command code=0x5700 length=0 data= -> ok\n");
    EXPECT_EQ(app->Record("power.log").value_or(""), "/sbin/poweroff\n");
  }
}

// The zone comes from /etc/localtime, or from TZ when a program has it.
TEST_F(PowerTest, ScheduleIsSentInUtc) {
  auto app = Make({"--model", "x86"});
  if (!app) return;
  struct Case {
    std::string zone;  // /etc/localtime
    std::string clock;
    std::string entries;
    std::string sent;
    // Left empty, TZ is not exported, and Shell has already unset it, so only /etc/localtime
    // applies.
    std::string tz = "";
  };
  // Etc/GMT-1 is UTC+1, so 00:30 local is 23:30 UTC. Mask 01 becomes 0x40 as the entry moves back
  // across midnight, while 0x7f stays 0x7f. Kolkata, at +5:30, turns 00:10 into 18:40. Berlin is
  // +1 before 01:00 UTC and +2 after, so the same entry is sent as 02:05 and then 01:05. The last
  // case gets Kolkata's result because the exported TZ outweighs /etc/localtime.
  const Case cases[] = {
      {"Etc/GMT-1", "2026-01-15T12:00:00Z", "00:30/7f 00:30/01", "count=2 enabled=1 23:30/0x7f 23:30/0x40"},
      {"Asia/Kolkata", "2026-01-15T12:00:00Z", "00:10/01", "count=1 enabled=1 18:40/0x40"},
      // The night daylight saving time begins: before and after 01:00 UTC.
      {"Europe/Berlin", "2026-03-29T00:59:00Z", "03:05/02", "count=1 enabled=1 02:05/0x02"},
      {"Europe/Berlin", "2026-03-29T01:00:10Z", "03:05/02", "count=1 enabled=1 01:05/0x02"},
      {"Etc/GMT-1", "2026-01-15T12:00:00Z", "00:10/01", "count=1 enabled=1 18:40/0x40", "Asia/Kolkata"},
  };
  for (const Case &c : cases) {
    RecordMark bios(*app, "bios.log");
    RunOptions opt = AtClock(c.clock);
    // ln -sf replaces the link each time, because cases share the appliance.
    std::string prelude = "ln -sf /usr/share/zoneinfo/" + c.zone + " /etc/localtime";
    if (!c.tz.empty()) prelude += " && export TZ=" + c.tz;
    // The word after schedule sets enabled; the entries are parsed by Schedule, and out holds only
    // the printed return code.
    RunResult r = Call(*app, "schedule 1 " + c.entries, opt, prelude);
    EXPECT_EQ(r.out, "0\n") << c.zone << r.err;
    EXPECT_EQ(bios.Added(), "schedule " + c.sent + " -> ok\ncommand code=0x5700 length=0 data= -> ok\n") << c.zone;
  }
}

TEST_F(PowerTest, DisabledScheduleIsPassedUnchanged) {
  auto app = Make({"--model", "x86"});
  if (!app) return;
  // Even with a zone one hour from UTC, a disabled entry reaches the BIOS as given, and the
  // command is 0x5701 instead of 0x5700.
  RunResult r = Call(*app, "schedule 0 00:30/01", {}, "ln -sf /usr/share/zoneinfo/Etc/GMT-1 /etc/localtime");
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_EQ(app->Record("bios.log").value_or(""),
            "schedule count=1 enabled=0 00:30/0x01 -> ok\ncommand code=0x5701 length=0 data= -> ok\n");
}

// With uart2 enabled, the schedule goes to ttyS1 as a single byte instead of a BIOS command: s
// (0x73) when enabled, r (0x72) when disabled.
TEST_F(PowerTest, SerialPowerControllerGetsOneByteAt9600_8N1) {
  auto app = Make({"--model", "x86", "--set", "supportuart2=yes"});
  if (!app) return;
  EXPECT_EQ(Call(*app, "schedule 1 00:30/7f").out, "0\n");
  EXPECT_EQ(Call(*app, "schedule 0 00:30/7f").out, "0\n");
  EXPECT_EQ(app->Record("ttyS1.bin").value_or(""), "sr");
  EXPECT_EQ(app->Record("ttyS1.log").value_or(""),
            "73 9600 8N1 -crtscts clocal cread lflag=0\n72 9600 8N1 -crtscts clocal cread lflag=0\n");
  std::string bios = app->Record("bios.log").value_or("");
  EXPECT_EQ(bios.find("command"), std::string::npos) << bios;

  // Without the port the schedule still stands and the machine still goes off.
  RunResult gone = Shell(*app, "umount /dev/ttyS1 && rm /dev/ttyS1 && exec /bin/bash -c 'exec -a /sbin/reboot \"$0\"' " +
                                   Updater(), AtClock("2026-06-01T10:15:10Z"));
  // Opening the missing port fails with ENOENT. This is logged, yet the updater still exits 0.
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(app->Syslog().find("open uart2 error, error=(2)No such file or directory"), std::string::npos)
      << app->Syslog();
  // Exactly one poweroff, since the two Call runs only set the schedule.
  EXPECT_EQ(app->Record("power.log").value_or(""), "/sbin/poweroff\n");
}

// The port is opened without waiting for a carrier, and the byte then waits for room on the line.
TEST_F(PowerTest, SerialPortOpensWithoutWaitingAndWritesBlocking) {
  auto app = Make({"--model", "x86", "--set", "supportuart2=yes"});
  if (!app) return;
  RunResult r = Call(*app, "serial-full");
  // The line before the final 0 is printed by SendBehindAFullLine; the 0 is the return code
  // printed by Call.
  EXPECT_EQ(r.out, "result=0 last=s\n0\n") << r.err << app->Syslog();
}

// The fault plan makes the BIOS device fail the schedule, or in the installation environment the
// clock read, with EIO. The updater then logs the failure and never powers off.
TEST_F(PowerTest, MachineKeepsRunningWhenThePowerOnCannotBeSet) {
  struct Case {
    std::vector<std::string> create;
    std::string plan;
    std::string message;
  };
  const Case cases[] = {
      {{"--model", "x86"}, "schedule 1 fail EIO", "Failed to set next power-on. please do it manually."},
      {{"--model", "flash", "--install-env"}, "clock 1 fail EIO", "Failed to get current time."},
  };
  for (const Case &c : cases) {
    auto app = Make(c.create);
    if (!app) return;
    ASSERT_TRUE(app->WriteFault("bios", c.plan + "\n"));
    RunResult r = StartAs(*app, "/sbin/reboot");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(app->Syslog().find("updater_reboot:"), std::string::npos);
    EXPECT_NE(app->Syslog().find(c.message), std::string::npos) << app->Syslog();
    EXPECT_EQ(app->Record("power.log").value_or(""), "") << c.plan;
  }
}

// envmond is waited for five seconds at most, then killed; a pid file without a live process means no wait.
TEST_F(PowerTest, EnvmondIsWaitedForThenKilled) {
  auto app = Make({"--model", "x86"});
  if (!app) return;
  // No pid file, one with no number, and one naming a pid with no live process. Each must let
  // reboot go on without waiting, giving three poweroffs and no envmond lines in the syslog.
  for (const char *pidFile : {"", "no number\n", "999999\n"}) {
    std::string prelude = *pidFile ? std::string("printf '") + pidFile + "' > /var/run/envmond.pid" : "true";
    RunResult r = Shell(*app, prelude + " && exec /bin/bash -c 'exec -a /sbin/reboot \"$0\"' " + Updater());
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(app->Syslog().find("envmond"), std::string::npos) << app->Syslog();
  EXPECT_EQ(app->Record("power.log").value_or(""), "/sbin/poweroff\n/sbin/poweroff\n/sbin/poweroff\n");

  // envmond now ignores SIGTERM, so the updater has to run its whole countdown and fall back to
  // SIGKILL.
  ASSERT_TRUE(app->WriteFault("envmond", "ignore_sigterm=1\n"));
  // The kill and the pauses are traced: after the kill comes the whole three-second pause, however fast
  // envmond goes.
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "the trace of the pause needs strace";
  // envmond ignores the TERM sent here. After reboot runs under strace, the script polls up to ten
  // times at 0.2 s for the pid to disappear, so out begins with gone or alive, followed by the
  // trace.
  RunResult r = Shell(*app,
                      "/usr/sbin/envmond && pid=$(cat /var/run/envmond.pid) && kill -TERM $pid && "
                      "/usr/bin/strace -qq -e signal=none -e trace=kill,pidfd_send_signal,nanosleep,clock_nanosleep "
                      "-o /tmp/reboot.trace /bin/bash -c 'exec -a /sbin/reboot \"$0\"' " + Updater() +
                      " && for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 $pid 2>/dev/null || break; sleep 0.2; done"
                      " && if kill -0 $pid 2>/dev/null; then echo alive; else echo gone; fi && cat /tmp/reboot.trace");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, 5), "gone\n") << r.out;
  std::string log = app->Syslog();
  for (int counter = 5; counter > 0; --counter) {
    EXPECT_NE(log.find("Waiting for envmond terminatation --- " + std::to_string(counter)), std::string::npos) << log;
  }
  EXPECT_NE(log.find("Send SIGKILL to Envmond"), std::string::npos) << log;
  std::size_t kill = r.out.find("SIGKILL");
  ASSERT_NE(kill, std::string::npos) << r.out;
  // Only the first sleep call after the kill counts; its interval must be the full three seconds.
  std::size_t pause = r.out.find("sleep", kill);
  ASSERT_NE(pause, std::string::npos) << "no pause after the kill:\n" << r.out;
  // If the trace's last line has no newline, find gives npos and substr simply runs to the end of
  // the output.
  std::string pauseLine = r.out.substr(pause, r.out.find('\n', pause) - pause);
  EXPECT_NE(pauseLine.find("tv_sec=3, tv_nsec=0"), std::string::npos) << pauseLine;
}

}  // namespace
}  // namespace power_test
