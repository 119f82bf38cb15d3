/*
 * Tests the status-file helpers. Progress records are "stage:value:" followed by six blanks, and
 * the value is capped at 100. UPDTWriteStatusFile takes an flock, overwrites in place without
 * truncating, replaces a symlink instead of following it, and returns -2 while the lock is held
 * elsewhere or -1 when it cannot open the path. Log lines are appended whole, each after a
 * timestamp and a tab.
 */
#include "status_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "corelib/raii.h"
#include "host_run.h"

namespace {

using hostrun::ReadFile;
using hostrun::TempDir;
using hostrun::WriteFile;

// Values above 100 are written as 100, while negative values, down to INT_MIN, are written as
// given.
TEST(Progress, RecordBytes) {
  struct Case {
    char stage;
    int value;
    const char *bytes;
  } const cases[] = {
      {'C', 250, "C:100:      "},
      {'C', 100, "C:100:      "},
      {'A', -21, "A:-21:      "},
      {'R', 0, "R:0:      "},
      {'P', -2147483647 - 1, "P:-2147483648:      "},  // no lower cap
  };
  TempDir dir;
  for (const auto &c : cases) {
    std::string path = dir / (std::string(1, c.stage) + std::to_string(c.value));
    UPDTSetProgressFile(path.c_str(), c.stage, c.value);
    EXPECT_EQ(ReadFile(path), c.bytes) << c.stage << c.value;
  }
}

TEST(Progress, ShorterRecordOverwritesWithoutTruncating) {
  TempDir dir;
  std::string path = dir / "update.progress";
  UPDTSetProgressFile(path.c_str(), 'C', 100);
  UPDTSetProgressFile(path.c_str(), 'R', 0);
  // "R:0:" plus six blanks is 10 bytes written over 12, so the old record's last two blanks remain
  // and 8 blanks follow.
  EXPECT_EQ(ReadFile(path), "R:0:        ");
}

TEST(StatusFile, LockHeldElsewhereIsNotWaitedForLong) {
  TempDir dir;
  std::string path = dir / "update.progress";
  WriteFile(path, "P:40:      ");
  // A second open file description conflicts with the writer's flock like another process would.
  UniqueFd holder(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);

  // With the last argument 0 or 1, the write gives up with -2 and leaves the file untouched.
  EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "C:0:      ", 0), -2);
  EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "C:0:      ", 1), -2);
  EXPECT_EQ(ReadFile(path), "P:40:      ");

  flock(holder.get(), LOCK_UN);
  EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "C:0:      ", 1), 0);
  // "C:0:" plus six blanks is 10 bytes over the 11 of the "P:40:" record, so one old blank
  // remains.
  EXPECT_EQ(ReadFile(path), "C:0:       ");
}

TEST(StatusFile, CreatesMissingFileAndReplacesALinkWithoutFollowingIt) {
  TempDir dir;
  std::string path = dir / "update.progress";
  EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "A:10:      ", 1), 0);
  EXPECT_EQ(ReadFile(path), "A:10:      ");

  std::string target = dir / "victim", link = dir / "link.progress";
  WriteFile(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link is replaced by a regular file holding the record, and its target keeps its content.
  EXPECT_EQ(UPDTWriteStatusFile(link.c_str(), "A:10:      ", 1), 0);
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_EQ(ReadFile(link), "A:10:      ");

  EXPECT_EQ(UPDTWriteStatusFile((dir / "no/such/dir").c_str(), "x", 1), -1);
}

TEST(UpdateLog, TimeStampedLinesAppendedWhole) {
  TempDir dir;
  std::string path = dir / "zarnupdate.log";
  std::string longMessage(10000, 'm');
  UPDTAppendLogLine(path.c_str(), "Start of the update...");
  UPDTAppendLogLine(path.c_str(), longMessage.c_str());
  // A null message adds nothing, since the pattern below allows exactly two lines, and the
  // 10000-character line must arrive whole.
  UPDTAppendLogLine(path.c_str(), nullptr);

  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)";
  std::regex expected(stamp + R"(Start of the update\.\.\.\n)" + stamp + "m{10000}\n");
  EXPECT_TRUE(std::regex_match(ReadFile(path), expected)) << ReadFile(path).substr(0, 80);
}

}  // namespace
