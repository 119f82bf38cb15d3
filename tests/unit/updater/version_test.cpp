/*
 * Unit tests for the updater's version readers and its upgrade rule. The SysVersion fixture writes
 * VERSION and zarninfo.conf under a temporary root's etc.defaults and calls UPDTGetSysVersion. The
 * PatchVersion fixture writes a single VERSION file with a chosen mode and calls
 * UPDTGetPatchVersion. The UpgradeRule fixture fills both records directly and calls
 * UPDTCheckVersionTo with a log path and a message-file path inside a temporary directory. Every
 * bad or edge-case record is built from the valid constants through WithKey edits. Each Read or
 * Check resets the record and error code first, so one fixture instance can run a whole table of
 * cases in sequence.
 */
#include "version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "host_run.h"

namespace {

using hostrun::ReadFile;
using hostrun::TempDir;
using hostrun::WriteFile;

// A valid running-system record with quoted values; it should read back as version 602 (6 * 100 +
// 2).
const char kSysVersion[] =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"25556\"\nproductversion=\"6.2.3\"\n";
// The zarninfo.conf half of the system record. Its unique matches kPatchVersion's, so the two
// describe the same target.
const char kSysInfo[] = "unique=\"zmx_x86_918\"\nos_name=\"ZMX\"\n";
// A valid patch record. All four extract sizes are present because the patch reader rejects a
// record that lacks any of them.
const char kPatchVersion[] =
    "unique=\"zmx_x86_918\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\n"
    "productversion=\"7.0.1\"\nextractsize=\"1048576\"\npackageextractsize=\"2048\"\nindexdbextractsize=\"512\"\n"
    "zarnhdpackimgextractsize=\"64\"\n";

// Rewrites one key line of a record, or removes it when value is null.
std::string WithKey(std::string record, const std::string &key, const char *value) {
  // find matches the first "key=" anywhere, even inside a longer key. Edits work only because each
  // intended key occurs first; for example, "extractsize=" comes before "packageextractsize=" in
  // kPatchVersion.
  std::size_t at = record.find(key + "=");
  // When the key is absent, at is npos and end is unused, because the next branch returns first.
  std::size_t end = record.find('\n', at);
  std::string line = value ? key + "=" + value : "";
  // An absent key is appended as a new line. With a null value this appends only an empty line.
  if (at == std::string::npos) return record + line + "\n";
  // A removal also swallows the trailing newline, so no blank line is left behind. Values are
  // inserted raw, so callers add their own quotes where a test needs them, as with "\"beta\"".
  return record.replace(at, end - at + (value ? 0 : 1), line);
}

class SysVersion : public ::testing::Test {
 protected:
  // Creates etc.defaults before any Read, so that WriteFile has a directory to write both files
  // into.
  void SetUp() override { std::filesystem::create_directories(root_ / "etc.defaults"); }
  // Rewrites both files on every call, replacing the previous case. It clears rec_ and err_, so
  // whatever the reader leaves in them is its own doing.
  int Read(const std::string &version, const std::string &info) {
    WriteFile(root_ / "etc.defaults/VERSION", version);
    WriteFile(root_ / "etc.defaults/zarninfo.conf", info);
    rec_ = {};
    err_ = 0;
    // The root passed in is the directory that holds etc.defaults, not the VERSION file itself.
    return UPDTGetSysVersion(root_.path().c_str(), &rec_, &err_);
  }
  TempDir root_;
  UPDT_SYS_VERSION rec_{};
  int err_ = 0;
};

// Quotes are stripped from every value, and version combines major and minor as 6 * 100 + 2 = 602.
TEST_F(SysVersion, ReadsEveryField) {
  ASSERT_EQ(Read(kSysVersion, kSysInfo), 0);
  EXPECT_EQ(rec_.major, 6);
  EXPECT_EQ(rec_.minor, 2);
  EXPECT_EQ(rec_.version, 602);
  EXPECT_EQ(rec_.buildphase, 3);
  EXPECT_EQ(rec_.buildnumber, 25556);
  EXPECT_STREQ(rec_.szProductVersion, "6.2.3");
  EXPECT_STREQ(rec_.szUnique, "zmx_x86_918");
  EXPECT_STREQ(rec_.szOSName, "ZMX");
}

// An absent productversion is not an error; the field is left empty.
TEST_F(SysVersion, OptionalFieldsAndConversions) {
  // Drops productversion and sets an unquoted minor of 123, to show how the version is derived and
  // that quotes are optional.
  std::string v = WithKey(WithKey(kSysVersion, "productversion", nullptr), "minorversion", "123");
  v = WithKey(v, "buildphase", "\"beta\"");
  // An empty os_name still gives "ZMX", as the expectation below shows. An unquoted unique is
  // accepted.
  ASSERT_EQ(Read(v, "unique=u\nos_name=\n"), 0);
  EXPECT_STREQ(rec_.szProductVersion, "");
  // Trace: 6 * 100 + 123 % 100 = 600 + 23 = 623.
  EXPECT_EQ(rec_.version, 623) << "minor counts modulo 100";
  EXPECT_EQ(rec_.buildphase, 0) << "text that is not a number gives 0";
  EXPECT_STREQ(rec_.szOSName, "ZMX");

  ASSERT_EQ(Read(WithKey(kSysVersion, "buildnumber", "12abc"), kSysInfo), 0);
  EXPECT_EQ(rec_.buildnumber, 12) << "conversion stops at the first non-digit";

  // CRLF endings are accepted: the carriage return is not part of the parsed value. A record with
  // only these four keys is enough.
  ASSERT_EQ(Read(std::string("majorversion=6\r\nminorversion=2\r\nbuildphase=0\r\nbuildnumber=7321\r\n"),
                 "unique=zmx\r\n"),
            0);
  EXPECT_EQ(rec_.buildnumber, 7321);
  EXPECT_STREQ(rec_.szUnique, "zmx");
}

// Every case fails with -1, and err_ tells which file was at fault: UPDT_ERR_SYS_UNIQUE for
// zarninfo.conf and UPDT_ERR_SYS_VERSION for VERSION. Build number 0 is rejected, a 9-digit build
// number is refused, a 5-digit major is refused, 0.99 (version 99) is refused, and a megabyte of
// digits is refused rather than wrapped.
TEST_F(SysVersion, BadRecordsTable) {
  struct Case {
    const char *what;
    std::string version, info;
    int err;
  } const cases[] = {
      {"no unique", kSysVersion, "os_name=ZMX\n", UPDT_ERR_SYS_UNIQUE},
      {"unique without value", kSysVersion, "unique=\n", UPDT_ERR_SYS_UNIQUE},
      {"no zarninfo at all", kSysVersion, "", UPDT_ERR_SYS_UNIQUE},
      {"no major", WithKey(kSysVersion, "majorversion", nullptr), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"no minor", WithKey(kSysVersion, "minorversion", nullptr), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"no build phase", WithKey(kSysVersion, "buildphase", nullptr), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"no build number", WithKey(kSysVersion, "buildnumber", nullptr), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"build number 0", WithKey(kSysVersion, "buildnumber", "0"), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"build number abc", WithKey(kSysVersion, "buildnumber", "abc"), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"build number too long", WithKey(kSysVersion, "buildnumber", "123456789"), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"major too long", WithKey(kSysVersion, "majorversion", "12345"), kSysInfo, UPDT_ERR_SYS_VERSION},
      {"version 0.99", WithKey(WithKey(kSysVersion, "majorversion", "0"), "minorversion", "99"), kSysInfo,
       UPDT_ERR_SYS_VERSION},
      {"huge values", WithKey(kSysVersion, "buildphase", std::string(1 << 20, '9').c_str()), kSysInfo,
       UPDT_ERR_SYS_VERSION},
      {"empty file", "", kSysInfo, UPDT_ERR_SYS_VERSION},
  };
  // Read clears err_ before each call, so each expected code comes from its own case.
  for (const auto &c : cases) {
    EXPECT_EQ(Read(c.version, c.info), -1) << c.what;
    EXPECT_EQ(err_, c.err) << c.what;
  }
}

// A 40-character productversion does not fail the read; the field is simply left empty. The patch
// tests show that 32 characters still fit.
TEST_F(SysVersion, OverlongProductVersionIsDroppedNotFatal) {
  ASSERT_EQ(Read(WithKey(kSysVersion, "productversion", std::string(40, 'p').c_str()), kSysInfo), 0);
  EXPECT_STREQ(rec_.szProductVersion, "");
}

// err starts at 99 so that any write to it would show. A null root or null record returns -1
// without setting an error code.
TEST(SysVersionArgs, NullArgumentsLeaveErrUntouched) {
  UPDT_SYS_VERSION rec{};
  int err = 99;
  EXPECT_EQ(UPDTGetSysVersion(nullptr, &rec, &err), -1);
  EXPECT_EQ(UPDTGetSysVersion("/", nullptr, &err), -1);
  EXPECT_EQ(err, 99);
  UPDT_PATCH_VERSION patch{};
  EXPECT_EQ(UPDTGetPatchVersion(nullptr, &patch, &err), -1);
  EXPECT_EQ(err, 99);
}

// Reads VERSION directly under dir_, with no etc.defaults level.
class PatchVersion : public ::testing::Test {
 protected:
  int Read(const std::string &content, mode_t mode = 0644) {
    std::string path = dir_ / "VERSION";
    WriteFile(path, content);
    // The mode is applied after writing, so a case can take away read permission. 0244 removes the
    // owner's read bit while keeping write.
    chmod(path.c_str(), mode);
    rec_ = {};
    err_ = 0;
    return UPDTGetPatchVersion(dir_.path().c_str(), &rec_, &err_);
  }
  TempDir dir_;
  UPDT_PATCH_VERSION rec_{};
  int err_ = 0;
};

// Version 700 is 7 * 100 + 0. The four sizes are read as 64-bit values.
TEST_F(PatchVersion, ReadsEveryField) {
  ASSERT_EQ(Read(kPatchVersion), 0);
  EXPECT_STREQ(rec_.szUnique, "zmx_x86_918");
  EXPECT_STREQ(rec_.szProductVersion, "7.0.1");
  EXPECT_EQ(rec_.version, 700);
  EXPECT_EQ(rec_.buildphase, 1);
  EXPECT_EQ(rec_.buildnumber, 42218);
  EXPECT_EQ(rec_.extractSize, 1048576);
  EXPECT_EQ(rec_.packageExtractSize, 2048);
  EXPECT_EQ(rec_.indexdbExtractSize, 512);
  EXPECT_EQ(rec_.hdpackImgExtractSize, 64);

  // A 20-digit size that is above INT64_MAX is clamped to INT64_MAX rather than rejected. By
  // contrast, the 200-character size in the table below fails the whole read.
  ASSERT_EQ(Read(WithKey(WithKey(kPatchVersion, "extractsize", "99999999999999999999"), "productversion", nullptr)),
            0);
  EXPECT_EQ(rec_.extractSize, INT64_MAX) << "out-of-range sizes saturate";
  EXPECT_STREQ(rec_.szProductVersion, "");
}

// Unlike the system reader, the patch reader reports UNIQUE errors only for the unique key. An
// empty file, an unreadable file, missing or malformed numbers, negative sizes (down to
// INT64_MIN), 0.99 and overlong fields all give UPDT_ERR_PATCH_VERSION.
TEST_F(PatchVersion, BadRecordsTable) {
  struct Case {
    const char *what;
    std::string content;
    mode_t mode;
    int err;
  } const cases[] = {
      {"size 0", "", 0644, UPDT_ERR_PATCH_VERSION},
      {"no owner read", kPatchVersion, 0244, UPDT_ERR_PATCH_VERSION},
      {"no unique", WithKey(kPatchVersion, "unique", nullptr), 0644, UPDT_ERR_PATCH_UNIQUE},
      {"no major", WithKey(kPatchVersion, "majorversion", nullptr), 0644, UPDT_ERR_PATCH_VERSION},
      {"no minor", WithKey(kPatchVersion, "minorversion", nullptr), 0644, UPDT_ERR_PATCH_VERSION},
      {"no build phase", WithKey(kPatchVersion, "buildphase", nullptr), 0644, UPDT_ERR_PATCH_VERSION},
      {"no build number", WithKey(kPatchVersion, "buildnumber", nullptr), 0644, UPDT_ERR_PATCH_VERSION},
      {"build number abc", WithKey(kPatchVersion, "buildnumber", "abc"), 0644, UPDT_ERR_PATCH_VERSION},
      {"no extract size", WithKey(kPatchVersion, "extractsize", nullptr), 0644, UPDT_ERR_PATCH_VERSION},
      {"no package size", WithKey(kPatchVersion, "packageextractsize", nullptr), 0644, UPDT_ERR_PATCH_VERSION},
      {"no indexdb size", WithKey(kPatchVersion, "indexdbextractsize", nullptr), 0644, UPDT_ERR_PATCH_VERSION},
      {"no hdpack size", WithKey(kPatchVersion, "zarnhdpackimgextractsize", nullptr), 0644,
       UPDT_ERR_PATCH_VERSION},
      {"huge size", WithKey(kPatchVersion, "extractsize", std::string(200, '1').c_str()), 0644,
       UPDT_ERR_PATCH_VERSION},
      {"version 1.0", WithKey(WithKey(kPatchVersion, "majorversion", "0"), "minorversion", "0"), 0644,
       UPDT_ERR_PATCH_VERSION},
      {"version 0.99, one below the smallest", WithKey(WithKey(kPatchVersion, "majorversion", "0"), "minorversion", "99"),
       0644, UPDT_ERR_PATCH_VERSION},
      {"negative extract size", WithKey(kPatchVersion, "extractsize", "-1"), 0644, UPDT_ERR_PATCH_VERSION},
      {"negative package size", WithKey(kPatchVersion, "packageextractsize", "-2048"), 0644, UPDT_ERR_PATCH_VERSION},
      {"negative indexdb size", WithKey(kPatchVersion, "indexdbextractsize", "-9223372036854775808"), 0644,
       UPDT_ERR_PATCH_VERSION},
      {"negative hdpack size", WithKey(kPatchVersion, "zarnhdpackimgextractsize", "-1"), 0644, UPDT_ERR_PATCH_VERSION},
      {"major of 5 digits", WithKey(kPatchVersion, "majorversion", "10000"), 0644, UPDT_ERR_PATCH_VERSION},
      {"build number of 9 digits", WithKey(kPatchVersion, "buildnumber", "123456789"), 0644, UPDT_ERR_PATCH_VERSION},
      {"unique of 129 characters", WithKey(kPatchVersion, "unique", std::string(129, 'u').c_str()), 0644,
       UPDT_ERR_PATCH_UNIQUE},
  };
  // Each case replaces VERSION and its mode before reading, so cases do not leak into one another.
  for (const auto &c : cases) {
    EXPECT_EQ(Read(c.content, c.mode), -1) << c.what;
    EXPECT_EQ(err_, c.err) << c.what;
  }
}

// Each field at the last value its buffer or rule still accepts.
TEST_F(PatchVersion, FieldsAtTheirLimitsAreAccepted) {
  // The largest accepted values are a 4-digit major, an 8-digit build number, a 128-character
  // unique and a 32-character product version. szUnique and szProductVersion must therefore hold
  // these lengths plus a terminator. An extract size of 0 is accepted.
  std::string record = WithKey(WithKey(kPatchVersion, "majorversion", "9999"), "buildnumber", "12345678");
  record = WithKey(WithKey(record, "extractsize", "0"), "unique", std::string(128, 'u').c_str());
  record = WithKey(record, "productversion", std::string(32, 'p').c_str());
  ASSERT_EQ(Read(record), 0);
  EXPECT_EQ(rec_.major, 9999);
  EXPECT_EQ(rec_.buildnumber, 12345678);
  EXPECT_EQ(rec_.extractSize, 0);
  EXPECT_EQ(std::strlen(rec_.szUnique), 128u);
  EXPECT_EQ(std::strlen(rec_.szProductVersion), 32u);

  // 1.0 gives 1 * 100 + 0 = 100, the lowest accepted version; 0.99 gives 99 and fails. Build
  // number 1 is also accepted.
  ASSERT_EQ(Read(WithKey(WithKey(WithKey(kPatchVersion, "majorversion", "1"), "minorversion", "0"), "buildnumber", "1")),
            0);
  EXPECT_EQ(rec_.version, 100);  // the smallest version still valid
  EXPECT_EQ(rec_.buildnumber, 1);
}

// A missing directory and a VERSION that is a directory both fail with UPDT_ERR_PATCH_VERSION.
TEST_F(PatchVersion, DirectoryInsteadOfFileAndMissingFile) {
  EXPECT_EQ(UPDTGetPatchVersion((dir_ / "absent").c_str(), &rec_, &err_), -1);
  EXPECT_EQ(err_, UPDT_ERR_PATCH_VERSION);
  // Creates a directory named VERSION and gives it a file inside.
  std::filesystem::create_directories(dir_ / "d/VERSION");
  WriteFile(dir_ / "d/VERSION/x", "x");
  EXPECT_EQ(UPDTGetPatchVersion((dir_ / "d").c_str(), &rec_, &err_), -1);
  EXPECT_EQ(err_, UPDT_ERR_PATCH_VERSION);
}

class UpgradeRule : public ::testing::Test {
 protected:
  // isNetworkInstall and allowSameBuild are passed straight through as ints. err_ is cleared
  // first, so the 0 expected on success is meaningful.
  int Check(int isNetworkInstall, int allowSameBuild) {
    err_ = 0;
    return UPDTCheckVersionTo(log_.c_str(), message_.c_str(), &sys_, &patch_, isNetworkInstall, allowSameBuild,
                              &err_);
  }
  // Mirrors the readers' formula, major * 100 + minor % 100, so the records look as if they had
  // been read from files.
  void Running(int major, int minor, int build) {
    sys_.major = major;
    sys_.minor = minor;
    sys_.version = major * 100 + minor % 100;
    sys_.buildnumber = build;
  }
  TempDir dir_;
  // The log file collects the upgrade line. The message file receives the extramsg key when an
  // intermediate release is needed.
  std::string log_ = dir_ / "zarnupdate.log", message_ = dir_ / "update.message";
  UPDT_SYS_VERSION sys_{};
  // A positional initializer. Its order has to follow UPDT_PATCH_VERSION's field order to match
  // the 7.0.1, build 42218, version 700 values that kPatchVersion yields.
  UPDT_PATCH_VERSION patch_{"u", "7.0.1", 7, 0, 1, 42218, 700, 0, 0, 0, 0};
  int err_ = 0;
};

// Each row pairs a running version with the release it must pass through first. The build number
// matters at the 5.2 and 6.0 steps: 5.2-5564 still needs 5.2-5565, 5.2-5565 moves on to 6.0-7321,
// and 6.0-7321 needs nothing.
TEST_F(UpgradeRule, IntermediateReleaseTable) {
  struct Case {
    int major, minor, build;
    const char *sentence;  // null: no intermediate release needed
  } const cases[] = {
      {2, 0, 1000, "Please upgrade to ZMX 2.1 first."},
      {4, 2, 3000, "Please upgrade to ZMX 4.3 first."},
      {4, 3, 3000, "Please upgrade to ZMX 5.0 first."},
      {5, 0, 4000, "Please upgrade to ZMX 5.2-5565 first."},
      {5, 2, 5564, "Please upgrade to ZMX 5.2-5565 first."},
      {5, 2, 5565, "Please upgrade to ZMX 6.0-7321 first."},
      {6, 0, 7320, "Please upgrade to ZMX 6.0-7321 first."},
      {6, 0, 7321, nullptr},
  };
  for (const auto &c : cases) {
    Running(c.major, c.minor, c.build);
    // Removes the previous case's message file, so that a row needing no intermediate release can
    // check the file is absent.
    std::filesystem::remove(message_);
    if (c.sentence) {
      EXPECT_EQ(Check(0, 0), -1) << c.build;
      EXPECT_EQ(err_, UPDT_ERR_INTERMEDIATE_RELEASE);
      // The sentence is written as a quoted extramsg line followed by a newline.
      EXPECT_EQ(ReadFile(message_), std::string("extramsg=\"") + c.sentence + "\"\n");
    } else {
      EXPECT_EQ(Check(0, 0), 0) << c.build;
      EXPECT_FALSE(std::filesystem::exists(message_));
    }
    // The installation environment never asks for an intermediate release.
    EXPECT_EQ(Check(1, 0), 0) << c.build;
  }
}

// Existing keys in the message file are kept, and an existing extramsg is replaced in place rather
// than appended.
TEST_F(UpgradeRule, MessageFileKeepsOtherKeys) {
  WriteFile(message_, "other=\"1\"\nextramsg=\"old\"\n");
  Running(4, 2, 3000);
  EXPECT_EQ(Check(0, 0), -1);
  EXPECT_EQ(ReadFile(message_), "other=\"1\"\nextramsg=\"Please upgrade to ZMX 4.3 first.\"\n");
}

// When the message file cannot be written, the failure is only logged to syslog. The call still
// returns -1 with UPDT_ERR_INTERMEDIATE_RELEASE.
TEST_F(UpgradeRule, MessageFileThatCannotBeWrittenIsLoggedAndTheCodeStands) {
  message_ = dir_ / "no/such/dir/update.message";
  Running(4, 2, 3000);
  hostrun::SyslogCapture syslog;
  EXPECT_EQ(Check(0, 0), -1);
  EXPECT_EQ(err_, UPDT_ERR_INTERMEDIATE_RELEASE);
  EXPECT_TRUE(std::regex_search(syslog.Text(),
                                std::regex(R"(updater_util:\d+ Failed to KLIBCFileSetKeyValue\[0x[0-9A-F]{4} \S+:\d+\]\n)")))
      << syslog.Text();
}

// Equal builds are refused unless this is a network install or allowSameBuild is set. An older
// patch build is refused even with both flags set. A major of 1 on either side gives
// UPDT_ERR_MAJOR_TOO_OLD.
TEST_F(UpgradeRule, BuildComparisonAndMajors) {
  struct Case {
    int sysMajor, patchMajor, sysBuild, patchBuild, isNet, allowSame, err;
  } const cases[] = {
      {6, 7, 42218, 42218, 0, 0, UPDT_ERR_BUILD_NOT_NEWER},
      {6, 7, 42218, 42218, 1, 0, 0},
      {6, 7, 42218, 42218, 0, 1, 0},
      {6, 7, 42218, 42217, 1, 1, UPDT_ERR_BUILD_NOT_NEWER},
      {6, 7, 42217, 42218, 0, 0, 0},
      {1, 7, 42217, 42218, 1, 1, UPDT_ERR_MAJOR_TOO_OLD},
      {6, 1, 42217, 42218, 1, 1, UPDT_ERR_MAJOR_TOO_OLD},
      {1, 7, 1000, 42218, 0, 0, UPDT_ERR_MAJOR_TOO_OLD},  // the major test comes first
  };
  for (const auto &c : cases) {
    // Minor is 0 in every row, so the running version is major * 100.
    Running(c.sysMajor, 0, c.sysBuild);
    patch_.major = c.patchMajor;
    patch_.buildnumber = c.patchBuild;
    EXPECT_EQ(Check(c.isNet, c.allowSame), c.err ? -1 : 0) << c.sysBuild << " " << c.patchBuild;
    EXPECT_EQ(err_, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(message_)) << "only code 20 writes the message file";
}

// With no product version on the system side, the log line uses
// major.minor.buildphase.buildnumber: 6.2.9.25556. Once szProductVersion is set, it replaces the
// first three parts: 6.2.3.25556. The empty patch product version leaves just ".42218". Both lines
// accumulate in the same log file.
TEST_F(UpgradeRule, UpgradeLineWithAndWithoutProductVersion) {
  Running(6, 2, 25556);
  sys_.buildphase = 9;
  EXPECT_EQ(Check(0, 0), 0);
  std::strcpy(sys_.szProductVersion, "6.2.3");
  patch_.szProductVersion[0] = '\0';
  EXPECT_EQ(Check(0, 0), 0);
  std::string log = ReadFile(log_);
  EXPECT_NE(log.find("\tUpgrade from version 6.2.9.25556 to version 7.0.1.42218\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tUpgrade from version 6.2.3.25556 to version .42218\n"), std::string::npos) << log;
}

// Only the first 128 characters are compared: strings that differ at index 128 count as the same,
// and strings that differ at index 127 do not. A prefix alone is not a match: "zmx_x86" differs
// from "zmx_x86_918".
TEST(SameTarget, OnlyFirst128CharactersCount) {
  std::string base(128, 'u');
  EXPECT_TRUE(UPDTIsSameTarget((base + "a").c_str(), (base + "b").c_str()));
  EXPECT_EQ(UPDTCheckSameTarget((base + "a").c_str(), (base + "b").c_str()), 0);
  std::string other = base;
  other[127] = 'v';
  EXPECT_FALSE(UPDTIsSameTarget(base.c_str(), other.c_str()));
  EXPECT_EQ(UPDTCheckSameTarget(base.c_str(), other.c_str()), UPDT_ERR_UNIQUE_DIFFERS);
  EXPECT_EQ(UPDTCheckSameTarget("zmx_x86", "zmx_x86_918"), UPDT_ERR_UNIQUE_DIFFERS);
}

}  // namespace
