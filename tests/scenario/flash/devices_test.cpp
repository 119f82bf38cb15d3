// The appliance's flash, BIOS device, power-controller port and system call 405 as programs inside a
// simulated appliance see them.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "zmxsim_fixture.h"

namespace {

using zmxsim_test::Appliance;
using zmxsim_test::ApplianceTest;
using zmxsim_test::ReadHostFile;
using zmxsim_test::RunResult;

// Gives an empty string when /dev/fuse can be both read and written, and otherwise the reason to
// skip; callers treat the empty string as "go ahead".
std::string FuseMissing() {
  return access("/dev/fuse", R_OK | W_OK) == 0 ? "" : "the device daemon needs /dev/fuse";
}

// Every test here skips when the base fixture has already skipped, or when /dev/fuse is unusable,
// since the device daemon needs it.
class FlashApplianceTest : public ApplianceTest {
 protected:
  void SetUp() override {
    ApplianceTest::SetUp();
    if (IsSkipped()) return;
    if (std::string why = FuseMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

// A pattern that differs from every sample image and is not a whole number of blocks.
std::string Pattern(std::size_t len) {
  std::string s;
  // Each byte is (i*131+7)>>2 cut to a char; for example, i=0 gives 1 and i=1 gives 138>>2 = 34.
  for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((i * 131u + 7u) >> 2));
  return s;
}

TEST_F(FlashApplianceTest, FlashcpAndDdWorkOnTheAppliancesMtdDevices) {
  if (access("/usr/sbin/flashcp", X_OK) != 0) GTEST_SKIP() << "flashcp (mtd-utils) is not installed";
  Appliance app({"--model", "flash", "--flash-size", "16M", "--erase-size", "128K"});
  ASSERT_TRUE(app.ok()) << app.error();
  std::string image = app.HostDir() + "/kernel.img";
  {
    std::ofstream f(image, std::ios::binary);
    f << Pattern(300000);
  }
  std::string before = ReadHostFile(app.dir() + "/flash/flash.img").value_or("");
  // 16u << 20 is 16 MiB, matching --flash-size 16M.
  ASSERT_EQ(before.size(), 16u << 20);
  RunResult r = app.Shell(
      "set -e; for n in 0 1 2 3 4 5; do test -f /dev/mtd$n; done; test -c /dev/ttyS1; test -f /dev/zarnbios\n"
      "before=$(stat -c %s /dev/mtd1)\n"
      "/usr/sbin/flashcp -v " + image + " /dev/mtd1 > /dev/null\n"
      "dd if=" + image + " of=/dev/mtd2 bs=16384 2>/dev/null\n"
      "echo $before $(stat -c %s /dev/mtd1) $(stat -c %s /dev/mtd2)\n"
      "cmp -n 300000 " + image + " /dev/mtd1");
  ASSERT_EQ(r.status, 0) << r.err;
  // mtd1 is 6422528 bytes (0x620000) both before and after flashcp, and mtd2 is 9699328
  // (0x940000); mtd1 starts at 0x40000, so mtd2 starts at 0x660000, the offset checked below.
  EXPECT_EQ(r.out, "6422528 6422528 9699328\n");
  // dd wrote over the unerased sample image: NOR keeps only the bits both have cleared.
  std::string flash = ReadHostFile(app.dir() + "/flash/flash.img").value_or("");
  ASSERT_EQ(flash.size(), 16u << 20);
  // flashcp erases before writing, so mtd1's bytes at 0x40000 match the pattern exactly, unlike
  // dd's plain write to mtd2.
  EXPECT_EQ(flash.substr(0x40000, 300000), Pattern(300000));
  std::string expect = Pattern(300000);
  for (std::size_t i = 0; i < expect.size(); ++i) expect[i] = static_cast<char>(expect[i] & before[0x660000 + i]);
  EXPECT_EQ(flash.substr(0x660000, 300000), expect);

  // A read-back fault is what flashcp's verification sees.
  ASSERT_TRUE(app.WriteFault("mtd", "read mtd1 1 corrupt at 100000\n"));
  r = app.Shell("/usr/sbin/flashcp -v " + image + " /dev/mtd1 > /dev/null");
  // The corrupted read at 100000 (0x186A0) lies inside bytes 92160 to 102400, so flashcp reports
  // that whole chunk.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("First mismatch at 0x00016800-0x00019000"), std::string::npos) << r.err;  // its 10 KiB chunk
}

TEST_F(FlashApplianceTest, FaultPlansAndRecordsReachTheDaemon) {
  Appliance app({"--model", "flash", "--bios-clock", "12:58:30"});
  ASSERT_TRUE(app.ok()) << app.error();
  // The script needs its first dd of mtd0 to fail and its second to succeed, so this plan fails
  // one read only.
  ASSERT_TRUE(app.WriteFault("mtd", "read mtd0 1 fail EIO\n"));
  RunResult r = app.Shell(
      "dd if=/dev/mtd0 of=/dev/null bs=16384 2>/dev/null && exit 1\n"
      "dd if=/dev/mtd0 of=/dev/null bs=16384 2>/dev/null || exit 2\n"
      "perl -e 'open(F, \"+<\", \"/dev/zarnbios\") or die; $b = \"\\0\" x 7;"
      " ioctl(F, 0xc0074b05, $b) or die \"$!\"; print join(\":\", unpack(\"C3\", $b))'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "30:58:12");
  EXPECT_EQ(app.Record("bios.log").value_or(""), "clock 12:58:30 -> ok\n");
  EXPECT_NE(app.Record("faults.log").value_or("").find("fired \"read mtd0 1 fail EIO\""), std::string::npos);
}

TEST_F(FlashApplianceTest, PowerControllerPortRecordsWhatIsSent) {
  Appliance app({"--model", "x86"});
  ASSERT_TRUE(app.ok()) << app.error();
  // The record keeps the bytes in the order sent, here "s" then "r"; the last test checks that the
  // x86 model has no /dev/mtd0.
  RunResult r = app.Shell("stty -F /dev/ttyS1 9600 cs8 -parenb -cstopb -crtscts clocal cread && printf s > /dev/ttyS1 &&"
                          " printf r > /dev/ttyS1 && test ! -e /dev/mtd0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(app.Record("ttyS1.bin").value_or(""), "sr");
}

// The call reserves (1) and releases (0) the MTD driver buffer; print what each returns.
constexpr const char kCall405[] =
    "perl -e 'for (1, 0) { $r = syscall(405, $_); print $r == -1 ? \"E\" . ($! + 0) : $r, \" \" }'";

TEST_F(FlashApplianceTest, SystemCall405AnswersAsPlanned) {
  Appliance app({"--model", "flash"});
  ASSERT_TRUE(app.ok()) << app.error();
  // Each result is printed as the number returned, or as E followed by errno, so 38 (ENOSYS) and
  // 16 (EBUSY) appear as E38 and E16.
  RunResult r = app.Shell(kCall405);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "E38 E38 ");  // the kernel has no such call

  // With this plan, argument 1 answers ok (0) and argument 0 answers EBUSY; the log keeps the
  // earlier kernel answers, and the child's call adds a fifth line.
  ASSERT_TRUE(app.WriteFault("syscall405", "1 ok\n0 EBUSY\n"));
  r = app.Shell(kCall405 + std::string(" && sh -c '") + "perl -e \"print syscall(405, 1)\"'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 E16 0");  // children of the command get the same answers
  EXPECT_EQ(app.Record("syscall405.log").value_or(""),
            "405 arg=1 -> kernel\n405 arg=0 -> kernel\n405 arg=1 -> ok\n405 arg=0 -> EBUSY\n405 arg=1 -> ok\n");

  ASSERT_TRUE(app.WriteFault("syscall405", "1 maybe\n"));
  r = app.Shell("touch /ran");
  // An unknown result word in the plan ends the run with status 2 before the command starts, so
  // /ran never reaches the upper layer.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("faults/syscall405:1: unknown result \"maybe\""), std::string::npos) << r.err;
  EXPECT_FALSE(app.UpperFile("/ran").has_value());

  // --syscall405 ok makes both calls return 0 without a fault file.
  Appliance ok_app({"--model", "x86", "--syscall405", "ok"});
  ASSERT_TRUE(ok_app.ok()) << ok_app.error();
  r = ok_app.Shell(kCall405);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 0 ");
}

TEST_F(FlashApplianceTest, BadLayoutStopsTheRunBeforeTheCommand) {
  Appliance app({"--model", "flash"});
  ASSERT_TRUE(app.ok()) << app.error();
  std::string conf = app.dir() + "/flash/flash.conf";
  std::string text = ReadHostFile(conf).value_or("");
  auto pos = text.find("erase_size=");
  ASSERT_NE(pos, std::string::npos);
  // Replaces the whole erase_size line, up to its newline, with 0x3000 (12288), which is not a
  // power of two.
  text.replace(pos, text.find('\n', pos) - pos, "erase_size=0x3000");
  {
    std::ofstream f(conf, std::ios::trunc);
    f << text;
  }
  RunResult r = app.Shell("touch /ran");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not a power of two"), std::string::npos) << r.err;
  EXPECT_FALSE(app.UpperFile("/ran").has_value());
  // No mount under the appliance directory is left behind after the refused run.
  EXPECT_EQ(ReadHostFile("/proc/self/mountinfo").value_or("").find(app.dir()), std::string::npos);
}

TEST_F(FlashApplianceTest, DaemonDeathIsReportedAndTheRunEnds) {
  Appliance app({"--model", "emmc"});
  ASSERT_TRUE(app.ok()) << app.error();
  // The eMMC model must show /dev/sda4 as a block device and /dev/mtd5 as a file; once the daemon
  // is killed, reading mtd0 has to fail, or the script exits 4.
  RunResult r = app.Shell(
      "test -b /dev/sda4 && test -f /dev/mtd5 || exit 3\n"
      "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = zmxsim-devd ] && kill -9 ${p#/proc/}; done\n"
      "sleep 0.2; cat /dev/mtd0 > /dev/null 2>&1 && exit 4; exit 0");
  // Status 0 means the command itself ran to its end; the daemon's death shows only on standard
  // error.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("device daemon ended during the run (signal KILL)"), std::string::npos) << r.err;
  EXPECT_EQ(ReadHostFile("/proc/self/mountinfo").value_or("").find(app.dir()), std::string::npos);
}

}  // namespace
