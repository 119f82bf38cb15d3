/*
 * Tests the per-thread last-error record: KLIBCErrSet and the KLIBC_ERR macro fill it with a code,
 * a source file and a line. KLIBCErrGet, KLIBCErrorGetFile and KLIBCErrorGetLine read it back, and
 * KLIBCErrorTail formats it. KLIBCErrorLogSet appends a line to a log and records its own failures
 * in the same record.
 */
#include "corelib/error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corelib/log.h"

namespace {

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates a unique directory under /tmp and removes it, with everything inside, when the test
// ends.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/zmxerr.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(LastError, NewThreadStartsEmptyAndFailuresStayInTheirThread) {
  KLIBCErrSet(ERR_STRING_TOO_LONG, "here.cpp", 42);
  int code = -1, line = -1;
  const char *file = "unset";
  std::thread([&] {
    code = KLIBCErrGet();
    file = KLIBCErrorGetFile();
    line = KLIBCErrorGetLine();
    KLIBCErrSet(ERR_OPEN_FAILED, "other.cpp", 7);
  }).join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(KLIBCErrGet(), ERR_STRING_TOO_LONG);
  EXPECT_STREQ(KLIBCErrorGetFile(), "here.cpp");
  EXPECT_EQ(KLIBCErrorGetLine(), 42);
}

// A successful call leaves the earlier failure in place, so the record only means something right
// after a call has failed.
TEST(LastError, SuccessLeavesTheRecordedFailure) {
  TempDir dir;
  KLIBCErrSet(ERR_BAD_FORMAT, "a.cpp", 3);
  ASSERT_EQ(KLIBCErrorLogSet((dir.path / "log").c_str(), "x"), 0);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
  EXPECT_STREQ(KLIBCErrorGetFile(), "a.cpp");
  EXPECT_EQ(KLIBCErrorGetLine(), 3);
}

// Each call appends its message and a newline.
TEST(ErrorLogSet, AppendsLinesAndReportsFailures) {
  TempDir dir;
  std::string path = dir.path / "update.log";
  ASSERT_EQ(KLIBCErrorLogSet(path.c_str(), "a"), 0);
  ASSERT_EQ(KLIBCErrorLogSet(path.c_str(), "b"), 0);
  EXPECT_EQ(ReadAll(path), "a\nb\n");

  std::string missingDir = dir.path / "nodir" / "log";
  // A missing parent directory is not created; the call fails and records ERR_OPEN_FAILED.
  EXPECT_EQ(KLIBCErrorLogSet(missingDir.c_str(), "a"), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);

  std::string fresh = dir.path / "fresh";
  // A null message is refused before any file is created, and a null path is refused the same way.
  EXPECT_EQ(KLIBCErrorLogSet(fresh.c_str(), nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(KLIBCErrorLogSet(nullptr, "a"), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// The tail is "[0x" followed by the code as four zero-padded upper-case hex digits, then
// "file:line]".
TEST(ErrorTail, PrintsFourUpperCaseHexDigits) {
  struct Case {
    int code;
    const char *expected;
  } cases[] = {{ERR_STRING_TOO_LONG, "[0xBF00 f.cpp:9]"}, {ERR_BAD_PARAMETERS, "[0x0D00 f.cpp:9]"}};
  for (const auto &c : cases) {
    KLIBCErrSet(c.code, "f.cpp", 9);
    char tail[64];
    KLIBCErrorTail(tail, sizeof tail);
    EXPECT_STREQ(tail, c.expected);
  }
}

TEST(ErrorMacro, RecordsThisSourceFileRelativeToTheTree) {
  // The macro supplies the file and line itself; the file is recorded relative to the source tree,
  // not as an absolute path.
  KLIBC_ERR(ERR_SYSTEM_CALL);
  EXPECT_EQ(KLIBCErrGet(), ERR_SYSTEM_CALL);
  EXPECT_STREQ(KLIBCErrorGetFile(), "tests/unit/error/error_test.cpp");
}

}  // namespace
