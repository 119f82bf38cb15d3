/*
 * Tests how appliance facts are read from settings files and marker files. The KLIBIConf readers
 * look up one key and compare its trimmed, unquoted value with "yes". KLIBIConfMarkerFact and
 * KLIBIHAIsRunning store such answers as marker files that override later reads, and
 * KLIBIFactCache keeps the first answer for each object. The remaining tests cover the readers for
 * the system disk path, hardware version, a kernel number file, serial number and MAC address
 * list, including buffer limits and malformed input.
 */
#include "corelib/facts.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/ha.h"
#include "corelib/raii.h"
#include "host_run.h"

namespace {

using hostrun::ReadFile;
using hostrun::TempDir;
using hostrun::WriteFile;

// stat follows links, so this reports whether the path resolves to something that exists.
bool Exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Matching ignores case but needs exactly "yes" after trimming and unquoting. Longer or empty
// values, commented lines and other keys give 0, and a CR before the newline is dropped.
TEST(ConfIsYes, ValueTable) {
  struct Case {
    std::string content;
    int expected;
  } const cases[] = {
      {"k=yes\n", 1},
      {"k=YES\n", 1},
      {"k=Yes   \n", 1},     // trimmed by the reader
      {"k=\"yes\"\n", 1},    // quotes removed by the reader
      {"k=yesx\n", 0},       // four letters beginning with yes
      {"k=yesyes\n", 0},
      {"k=\"YES\"\n", 1},     // settings files quote their values
      {"k=" + std::string(600, 'y') + "\n", 0},
      {"k=no\n", 0},
      {"k=\n", 0},           // no value
      {"other=yes\n", 0},    // absent key
      {"#k=yes\n", 0},       // comment
      {"k=yes\r\n", 1},      // CR-LF line end
  };
  TempDir dir;
  for (const auto &c : cases) {
    WriteFile(dir / "conf", c.content);
    EXPECT_EQ(KLIBIConfIsYes((dir / "conf").c_str(), "k"), c.expected) << c.content.substr(0, 40);
  }
  // A missing file, a null key, or a null argument to the default-settings reader answers 0 rather
  // than failing.
  EXPECT_EQ(KLIBIConfIsYes((dir / "missing").c_str(), "k"), 0);
  EXPECT_EQ(KLIBIConfIsYes((dir / "conf").c_str(), nullptr), 0);
  EXPECT_EQ(KLIBCConfDefaultIsYes(nullptr), 0);
}

// The exact variant compares with case, so "YES" answers 0.
TEST(ConfIsExactlyYes, CaseMatters) {
  TempDir dir;
  WriteFile(dir / "conf", "ali_zmx=yes\n");
  EXPECT_EQ(KLIBIConfIsExactlyYes((dir / "conf").c_str(), "ali_zmx"), 1);
  WriteFile(dir / "conf", "ali_zmx=YES\n");
  EXPECT_EQ(KLIBIConfIsExactlyYes((dir / "conf").c_str(), "ali_zmx"), 0);
  WriteFile(dir / "conf", "ali_zmx=\n");
  EXPECT_EQ(KLIBIConfIsExactlyYes((dir / "conf").c_str(), "ali_zmx"), 0);
}

// Ask passes both marker paths, the settings file and the key, all inside the fixture's temporary
// directory.
class MarkerFact : public ::testing::Test {
 protected:
  int Ask() {
    return KLIBIConfMarkerFact(yes_.c_str(), no_.c_str(), conf_.c_str(), "support_dual_head");
  }
  TempDir dir_;
  std::string yes_ = dir_ / ".dualhead", no_ = dir_ / ".not.dualhead", conf_ = dir_ / "zarninfo.conf";
};

// The first answer is written as the yes marker; once that marker exists, changing the key to no
// has no effect.
TEST_F(MarkerFact, KeyDecidesOnceThenMarkerRemembers) {
  WriteFile(conf_, "support_dual_head=\"yes\"\n");
  EXPECT_EQ(Ask(), 1);
  EXPECT_TRUE(Exists(yes_));
  EXPECT_FALSE(Exists(no_));
  WriteFile(conf_, "support_dual_head=no\n");
  EXPECT_EQ(Ask(), 1);
}

// An absent key counts as no and leaves the no marker.
TEST_F(MarkerFact, NoOrAbsentKeyLeavesFalseMarker) {
  WriteFile(conf_, "other=yes\n");
  EXPECT_EQ(Ask(), 0);
  EXPECT_TRUE(Exists(no_));
  EXPECT_FALSE(Exists(yes_));
}

// A no marker alone answers 0 even when the key says yes; when both markers exist, the yes marker
// wins.
TEST_F(MarkerFact, MarkersOverrideTheKeyAndTrueWins) {
  WriteFile(conf_, "support_dual_head=yes\n");
  WriteFile(no_, "");
  EXPECT_EQ(Ask(), 0);
  WriteFile(yes_, "");
  EXPECT_EQ(Ask(), 1);
}

// The markers' directory does not exist, so no marker can be written, yet the key's answer is
// still returned.
TEST_F(MarkerFact, AnswerStandsWhenTheMarkerCannotBeMade) {
  std::string yes = dir_ / "nodir/.dualhead", no = dir_ / "nodir/.not.dualhead";
  WriteFile(conf_, "support_dual_head=yes\n");
  EXPECT_EQ(KLIBIConfMarkerFact(yes.c_str(), no.c_str(), conf_.c_str(), "support_dual_head"), 1);
  EXPECT_FALSE(Exists(yes));
}

// Get calls the reader only while the cache is empty. A 0 answer is stored like any other, so the
// later change is never read, and a new cache starts empty.
TEST(FactCache, FirstAnswerIsKeptEvenWhenTheSourceChanges) {
  TempDir dir;
  std::string conf = dir / "zarninfo.conf";
  KLIBIFactCache cache;
  int reads = 0;
  auto read = [&] {
    ++reads;
    return KLIBIConfIsYes(conf.c_str(), "usbstation");
  };
  WriteFile(conf, "usbstation=no\n");
  EXPECT_EQ(cache.Get(read), 0);
  WriteFile(conf, "usbstation=yes\n");
  EXPECT_EQ(cache.Get(read), 0) << "a 0 answer is cached too";
  EXPECT_EQ(reads, 1);

  KLIBIFactCache other;
  EXPECT_EQ(other.Get(read), 1);
}

// HA counts as running when support_ha in the defaults file (accepted here as YES) and runha in
// the settings file both say yes. A no answer writes the not-running marker, which then holds
// against runha=yes until a running marker exists.
TEST(HAIsRunning, MarkersThenBothKeys) {
  TempDir dir;
  std::string running = dir / ".ha.running", notRunning = dir / ".ha.not.running";
  std::string defaults = dir / "defaults.conf", conf = dir / "conf";
  auto ask = [&] { return KLIBIHAIsRunning(running.c_str(), notRunning.c_str(), defaults.c_str(), conf.c_str()); };

  WriteFile(defaults, "support_ha=YES\n");
  WriteFile(conf, "runha=yes\n");
  EXPECT_EQ(ask(), 1);
  EXPECT_FALSE(Exists(notRunning)) << "a running cluster leaves no marker";

  WriteFile(conf, "runha=no\n");
  EXPECT_EQ(ask(), 0);
  EXPECT_TRUE(Exists(notRunning));
  WriteFile(conf, "runha=yes\n");
  EXPECT_EQ(ask(), 0) << "the not-running marker is remembered";
  WriteFile(running, "");
  EXPECT_EQ(ask(), 1);
}

// Without RAID the path is "/dev/sda1". A 6-byte buffer gets the first five characters and a
// terminator and still returns 0; a null buffer or size 0 gives -1.
TEST(DiskSysDevicePath, CutToBufferAndBadArguments) {
  // The host's own settings decide RAID; this test expects a machine that is not one.
  if (KLIBCConfSupportRaid()) GTEST_SKIP() << "this machine's /etc.defaults/zarninfo.conf says supportraid=yes";
  char buf[32];
  ASSERT_EQ(KLIBCDiskSysDevicePathGet(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/dev/sda1");
  char small[6];
  ASSERT_EQ(KLIBCDiskSysDevicePathGet(small, sizeof small), 0);
  EXPECT_STREQ(small, "/dev/");
  EXPECT_EQ(KLIBCDiskSysDevicePathGet(nullptr, 32), -1);
  EXPECT_EQ(KLIBCDiskSysDevicePathGet(buf, 0), -1);
}

// "-j" ends the version, and the newline after it goes too. Without "-j" the first line is kept
// with its newline. A 4-byte buffer keeps three characters. An empty or missing file, or a null
// buffer, gives -1.
TEST(HwVersion, CutAtDashJKeepsNewline) {
  TempDir dir;
  std::string path = dir / "hw";
  char buf[64];
  WriteFile(path, "ZMX1821-j\n");
  ASSERT_EQ(KLIBIHwVersionRead(path.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ZMX1821");
  WriteFile(path, "ZMX918+\nsecond line\n");
  ASSERT_EQ(KLIBIHwVersionRead(path.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "ZMX918+\n");
  char small[4];
  ASSERT_EQ(KLIBIHwVersionRead(path.c_str(), small, sizeof small), 0);
  EXPECT_STREQ(small, "ZMX");
  WriteFile(path, "");
  EXPECT_EQ(KLIBIHwVersionRead(path.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(KLIBIHwVersionRead((dir / "missing").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(KLIBIHwVersionRead(path.c_str(), nullptr, 8), -1);
}

// A line that reads as a non-zero decimal answers 1. Leading blanks and blank lines are skipped,
// and negative or out-of-range numbers still count. "0x1" stops at the x and reads 0, and text or
// no number answers 0.
TEST(DynModule, MalformedKernelFileAnswersNo) {
  struct Case {
    const char *content;
    int expected;
  } const cases[] = {
      {"0\n", 0}, {"1\n", 1}, {"  7\n", 1}, {"-3\n", 1}, {"abc\n", 0}, {"", 0}, {"\n", 0},
      {"99999999999999999999999\n", 1},  // out of range still is not zero
      {"0x1\n", 0},                      // decimal only: reads 0
      {"\n\n 2\n", 1},                   // blank lines before the number are skipped
  };
  TempDir dir;
  std::string path = dir / "dyn";
  for (const auto &c : cases) {
    WriteFile(path, c.content);
    EXPECT_EQ(KLIBIDynModuleRead(path.c_str()), c.expected) << c.content;
  }
  // A missing file answers 0 and logs a syslog line naming KLIBCManutilIsUsbBoot, a number in
  // parentheses and the missing path.
  hostrun::SyslogCapture syslog;
  EXPECT_EQ(KLIBIDynModuleRead((dir / "missing").c_str()), 0);
  EXPECT_TRUE(std::regex_search(syslog.Text(), std::regex(R"(KLIBCManutilIsUsbBoot\(\d+\): failed to open .*/missing\n)")))
      << syslog.Text();
}

TEST(SerialNumber, BufferSizesAndTrailingNewline) {
  TempDir dir;
  std::string path = dir / "serial";
  char buf[64];

  WriteFile(path, "ABCD\n");
  KLIBCErrSet(0, nullptr, 0);
  std::memset(buf, 'x', sizeof buf);
  // With size 4 the call still returns 0 but zeroes only those four bytes and records
  // ERR_BAD_PARAMETERS. The error was cleared first, so the check sees this call's record.
  EXPECT_EQ(KLIBISerialNumberReadFile(path.c_str(), buf, 4), 0);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  EXPECT_EQ(buf[4], 'x') << "only the caller's size is zeroed";
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);

  // Five bytes hold "ABCD" and the terminator once the newline is removed.
  ASSERT_EQ(KLIBISerialNumberReadFile(path.c_str(), buf, 5), 0);
  EXPECT_STREQ(buf, "ABCD");

  // Forty characters are cut to 35 even though the buffer holds 64.
  WriteFile(path, std::string(40, 'S'));
  ASSERT_EQ(KLIBISerialNumberReadFile(path.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string(35, 'S'));

  // Only one trailing newline is removed.
  WriteFile(path, "AB\n\n");
  ASSERT_EQ(KLIBISerialNumberReadFile(path.c_str(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "AB\n") << "one newline is removed";

  EXPECT_EQ(KLIBISerialNumberReadFile((dir / "missing").c_str(), buf, sizeof buf), -1);
  KLIBCErrSet(0, nullptr, 0);
  // KLIBCSerialNumberRead refuses a null buffer, size 0, and kind 2.
  EXPECT_EQ(KLIBCSerialNumberRead(nullptr, 8, KLIB_SERIAL_MACHINE), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCSerialNumberRead(buf, 0, KLIB_SERIAL_MACHINE), -1);
  EXPECT_EQ(KLIBCSerialNumberRead(buf, sizeof buf, 2), -1);
}

// Read writes the count file and the address file, then hands the returned buffer to
// UniqueSodiumBuffer, which frees the previous case's buffer. count_ is reset first, so a failure
// cannot show a stale count.
class MacAddresses : public ::testing::Test {
 protected:
  int Read(const std::string &count, const std::string &lines) {
    WriteFile(countPath_, count);
    WriteFile(addressPath_, lines);
    unsigned char *raw = nullptr;
    count_ = 0;
    int rc = KLIBIInternalMacAddressesRead(countPath_.c_str(), addressPath_.c_str(), &raw, &count_);
    addresses_.reset(raw);
    return rc;
  }
  TempDir dir_;
  std::string countPath_ = dir_ / "netif_num", addressPath_ = dir_ / "mac_addresses";
  UniqueSodiumBuffer addresses_;
  int count_ = 0;
};

// Each line's twelve hex digits, in either case, become six bytes, with lines kept in file order.
TEST_F(MacAddresses, LinesBecomeBytesInOrder) {
  ASSERT_EQ(Read("2\n", "0011223344AA\naabbccddeeff\n"), 0);
  ASSERT_EQ(count_, 2);
  const unsigned char expected[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xaa, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(std::memcmp(addresses_.get(), expected, sizeof expected), 0);
}

// The count must be a decimal from 1 to 65535, and that many lines must follow, each exactly
// twelve hex digits and a newline. Any failure returns -1 and leaves the output pointer null.
TEST_F(MacAddresses, BadCountsAndLinesAreRefused) {
  struct Case {
    const char *what, *count, *lines;
  } const cases[] = {
      {"fewer lines than interfaces", "2\n", "001122334455\n"},
      {"fourteen characters", "1\n", "0011223344556\n"},
      {"no newline", "1\n", "001122334455"},
      {"not hexadecimal", "1\n", "00112233445g\n"},
      {"spaces instead of digits", "1\n", " 1 2 3 4 5 6\n"},
      {"count zero", "0\n", "001122334455\n"},
      {"count unreadable", "many\n", "001122334455\n"},
      {"count negative", "-1\n", "001122334455\n"},
      {"count above 65535", "65536\n", "001122334455\n"},
      {"count huge", "99999999999999999999999\n", "001122334455\n"},
      {"empty address file", "1\n", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Read(c.count, c.lines), -1) << c.what;
    EXPECT_EQ(addresses_, nullptr) << c.what;
  }
}

// A missing count file or address file fails with -1 and leaves the pointer null.
TEST_F(MacAddresses, MissingFiles) {
  unsigned char *raw = nullptr;
  int count = 0;
  EXPECT_EQ(KLIBIInternalMacAddressesRead((dir_ / "none").c_str(), addressPath_.c_str(), &raw, &count), -1);
  WriteFile(countPath_, "1\n");
  EXPECT_EQ(KLIBIInternalMacAddressesRead(countPath_.c_str(), (dir_ / "none").c_str(), &raw, &count), -1);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
