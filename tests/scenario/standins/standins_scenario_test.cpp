// The stand-ins inside a simulated appliance: installed where the updater looks for them, writing to
// DIR/records and following the plans of DIR/faults, against the appliance's real loop disk.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::Appliance;
using zmxsim_test::ApplianceTest;

// Splits text at each newline; a trailing newline adds no empty last element, and an empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using StandinsInAppliance = ApplianceTest;

TEST_F(StandinsInAppliance, ProgramsAreInPlaceAndRecordTheirCalls) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.WriteFault("exit.halt", "4\n"));
  // After SIGTERM the script polls envmond up to ten times, 0.1 s apart, before it checks that the
  // process ended and its pid file is gone.
  auto r = app.Shell(
      "/sbin/reboot; /sbin/poweroff -f; /sbin/halt; echo halt=$?;"
      "/usr/zarn/etc/rc.d/J30DisableNCQ.sh && echo ncq=0;"
      "/usr/sbin/envmond && pid=$(cat /var/run/envmond.pid) && kill -0 $pid && echo envmond=up;"
      "kill -TERM $pid; for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 $pid 2>/dev/null || break; sleep 0.1; done;"
      "kill -0 $pid 2>/dev/null || echo envmond=down; [ -e /var/run/envmond.pid ] || echo pidfile=gone");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "halt=4\nncq=0\nenvmond=up\nenvmond=down\npidfile=gone\n");
  // Each call is one line: the program path, then each argument after a tab, as in
  // "/sbin/poweroff\t-f".
  EXPECT_EQ(app.Record("power.log").value_or(""), "/sbin/reboot\n/sbin/poweroff\t-f\n/sbin/halt\n");
  EXPECT_EQ(app.Record("disable_ncq.log").value_or(""), "/usr/zarn/etc/rc.d/J30DisableNCQ.sh\n");
  auto envmond = Lines(app.Record("envmond.log").value_or(""));
  // Three lines are expected, but only the second and third are checked, for their "started" and
  // "SIGTERM" prefixes.
  ASSERT_EQ(envmond.size(), 3u);
  EXPECT_EQ(envmond[1].rfind("started\t", 0), 0u);
  EXPECT_EQ(envmond[2].rfind("SIGTERM\t", 0), 0u);
}

// The partition line agrees with the kernel's own view of the partition device: a partition of the
// disk (its start) or a loop device over the disk image (its offset).
TEST_F(StandinsInAppliance, SfdiskLineMatchesTheKernelsPartitions) {
  // The plain layout, and the one with logical partitions whose system partition is sda5.
  const std::vector<std::vector<std::string>> layouts = {
      {"--model", "x86"},
      {"--model", "x86", "--ali-zmx", "--sys-sectors", "530082", "--next-start", "1333332"},
  };
  for (const auto &layout : layouts) {
    Appliance app(layout);
    ASSERT_TRUE(app.ok()) << app.error();
    // Each partition device's sysfs entry comes from the hex major and minor numbers stat prints,
    // so %t 8 and %T 1 give /sys/dev/block/8:1. A loop device has no start file, so its byte
    // offset divided by 512 gives the start in sectors.
    auto r = app.Shell(
        "for dev in /dev/sda[0-9]*; do n=${dev#/dev/sda};"
        " sys=/sys/dev/block/$((0x$(stat -c %t $dev))):$((0x$(stat -c %T $dev)));"
        " if [ -e $sys/start ]; then start=$(cat $sys/start); else start=$(($(cat $sys/loop/offset) / 512)); fi;"
        " echo \"$(/sbin/sfdisk -l -uS -N$n /dev/sda | cut -d' ' -f1-3)|$dev $start $(cat $sys/size)\"; done");
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Lines(r.out);
    // Each line must read the same on both sides of the bar: sfdisk's first three fields against
    // the device, its start and its size.
    EXPECT_GE(lines.size(), 3u) << r.out;
    for (const auto &line : lines) {
      auto bar = line.find('|');
      EXPECT_EQ(line.substr(0, bar), line.substr(bar + 1)) << line;
    }
    // Only the second layout has more than two arguments, so only it is checked for sda5.
    if (layout.size() > 2) {
      EXPECT_NE(r.out.find("/dev/sda5 "), std::string::npos) << r.out;
    }
  }
}

TEST_F(StandinsInAppliance, CksumDisagreesAsPlannedThenAgrees) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  // The plan "/tmp/bootcheck 2" makes the first two sums of a file under that directory differ and
  // logs each one. The third call prints the expected line.
  ASSERT_TRUE(app.WriteFault("cksum", "/tmp/bootcheck 2\n"));
  auto r = app.Shell(
      "mkdir -p /tmp/bootcheck && printf 123456789 > /tmp/bootcheck/zImage && cd /tmp/bootcheck &&"
      " for i in 1 2 3; do /usr/bin/cksum -o 3 zImage; done");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0], "3421780262 9 zImage");
  EXPECT_NE(lines[1], "3421780262 9 zImage");
  EXPECT_EQ(lines[2], "3421780262 9 zImage");
  EXPECT_EQ(app.Record("cksum-faults.log").value_or(""), "/tmp/bootcheck/zImage\n/tmp/bootcheck/zImage\n");
}

TEST_F(StandinsInAppliance, PeerAnswersTheKptiRequestLate) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  // With delay_ms=1000 the reply file appears late. An "early" line would break the exact output
  // match, and up to 50 polls at 0.1 s give the reply about five seconds.
  ASSERT_TRUE(app.WriteFault("peer", "delay_ms=1000\n"));
  auto r = app.Shell(
      "peer=$(/usr/local/bin/zarnha --remote-name);"
      "/usr/bin/crm_node --node \"$peer\" --mesg \"$(printf 'API_REQ %8d--exec api=ZARN.Core.Hardware.SpectreMeltdown"
      " method=set version=1 enable_spectre_meltdown_mitigation=true' 77)\" || exit 9;"
      "f=/tmp/ha/ha.webapi.return.77; [ -e $f ] && echo early;"
      "for i in $(seq 1 50); do [ -e $f ] && break; sleep 0.1; done; cat $f");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"success\":true}\n");
}

// A patch from `zmxsim mkpatch`, used inside: its sample tools record their calls and exit as told.
TEST_F(StandinsInAppliance, MkpatchSampleToolsRunInside) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  std::string patch = app.HostDir() + "/patch";
  // The patch is built on the host in the appliance's host directory; --manutil 3 is what the
  // shell later reports as manutil=3.
  auto made = zmxsim_test::RunProcess({zmxsim_test::ZmxsimPath(), "mkpatch", patch, "--no-updater", "--manutil", "3",
                                       "--uboot-script", "0", "--system-size", "8"});
  ASSERT_EQ(made.status, 0) << made.err;
  zmxsim_test::RunOptions inPatch;
  inPatch.cwd = patch;
  // The working directory is the patch, so $PWD passes the patch path, which is why the record's
  // first argument is that path.
  auto r = app.Run({"/bin/sh", "-c", "./updater_manutil \"$PWD\" /volume1; echo manutil=$?; /bin/sh uboot_do_upd.sh -g"},
                   inPatch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "manutil=3\n");
  EXPECT_EQ(app.Record("patch_tools.log").value_or(""),
            "./updater_manutil\t" + patch + "\t/volume1\nuboot_do_upd.sh\t-g\n");
}

}  // namespace
