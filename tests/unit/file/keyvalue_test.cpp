/*
 * Checks the key=value file functions against real files in the fixture's directory. Reads go
 * through KLIBCFileGetKeyValue, which returns the value's size including its terminator on a hit,
 * 0 on a miss and -1 on an error, leaving the reason for KLIBCErrGet. Writes go through
 * KLIBCFileSetKeyValue; the tests show it writes a temporary file and puts it in place, since it
 * replaces symlinks, carries owner and mode over and leaves no extra names. Most checks clear the
 * last error with KLIBCErrSet first, so a code left by an earlier call cannot pass. Tests that
 * need root skip themselves otherwise.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/file.h"
#include "file_fixture.h"

namespace {

using namespace std::string_literals;
using KeyValueTest = FileTest;

// One table row: cb is the buffer size passed and flags the read options. For example, abc=abc
// with cb 4 gives 4, which is three characters plus the terminator.
struct GetCase {
  const char *name;
  std::string content;
  const char *key;
  int cb;
  int flags;
  int result;
  const char *value;  // expected buffer content when result > 0
  int code;           // expected last error when result <= 0
};

TEST_F(KeyValueTest, GetKeyValueReadsTheSyntax) {
  // Rows to note: an empty unquoted value counts as no value, while an empty quoted one is a hit
  // of size 1. Without flags the first line naming the key decides even when it has no value,
  // while KLIBC_KEY_LAST_WINS takes the last line that has one. Only blanks and the CR are
  // trimmed, so a vertical tab stays. A NUL ends a line's text, so k followed by NUL and =v is a
  // valueless k line that hides k=w.
  const std::vector<GetCase> cases = {
      {"plain", "abc=abc\n", "abc", 4, 0, 4, "abc", 0},
      {"quoted inner space too long", "k=\"a b\"\n", "k", 3, 0, -1, nullptr, ERR_BUFFER_TOO_SMALL},
      {"quoted inner space", "k=\"a b\"\n", "k", 4, 0, 4, "a b", 0},
      {"quoted yes in five bytes", "k=\"yes\"\n", "k", 5, 0, 4, "yes", 0},
      {"no value", "k=\n", "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"no equals", "k\n", "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"empty quoted value", "k=\"\"\n", "k", 8, 0, 1, "", 0},
      {"first line decides", "k=\nk=x\n", "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"first of two", "k=1\nk=2\n", "k", 8, 0, 2, "1", 0},
      {"last wins", "k=1\nk=2\n", "k", 8, KLIBC_KEY_LAST_WINS, 2, "2", 0},
      // With the last line deciding, a line without a value is passed over.
      {"last wins passes over a line without value", "k=x\nk=\n", "k", 8, KLIBC_KEY_LAST_WINS, 2, "x", 0},
      {"last wins after a line without value", "k=\nk=yy\n", "k", 8, KLIBC_KEY_LAST_WINS, 3, "yy", 0},
      {"last wins, no line with value", "k=\nk=\n", "k", 8, KLIBC_KEY_LAST_WINS, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"last wins, value fits exactly", "k=1\nk=abc\n", "k", 4, KLIBC_KEY_LAST_WINS, 4, "abc", 0},
      {"last wins, value one too long", "k=abc\nk=abcd\n", "k", 4, KLIBC_KEY_LAST_WINS, -1, nullptr,
       ERR_BUFFER_TOO_SMALL},
      {"hash comment", "#k=1\n", "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"semicolon comment", ";k=1\n", "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"indented hash is a key", " #k=1\n", "#k", 8, 0, 2, "1", 0},
      {"second equals in value", "a=b=c\n", "a", 8, 0, 4, "b=c", 0},
      {"case matters", "A=1\n", "a", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"blanks around", " \t key \t=\t value \r\n", "key", 8, 0, 6, "value", 0},
      {"quoted key", "\"key\"=v\n", "key", 8, 0, 2, "v", 0},
      {"vertical tab kept", "k=\vv\n", "k", 8, 0, 3, "\vv", 0},
      {"lone quote kept", "k=\"\n", "k", 8, 0, 2, "\"", 0},
      {"sections ignored", "[a]\nk=1\n[b]\nk=2\n", "k", 8, 0, 2, "1", 0},
      {"no final newline", "x=1\nk=end", "k", 8, 0, 4, "end", 0},
      {"crlf", "x=1\r\nk=v\r\n", "k", 8, 0, 2, "v", 0},
      {"nul ends the line text", "k=ab\0cd\n"s, "k", 8, 0, 3, "ab", 0},
      {"nul before equals", "k\0=v\nk=w\n"s, "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"zero size with buffer", "k=v\n", "k", 0, 0, -1, nullptr, ERR_BUFFER_TOO_SMALL},
      {"negative size with buffer", "k=v\n", "k", -1, 0, -1, nullptr, ERR_BUFFER_TOO_SMALL},
      {"negative size, key absent", "a=1\n", "k", -1, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"absent", "a=1\n", "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
      {"empty file", "", "k", 8, 0, 0, nullptr, ERR_KEY_NOT_FOUND},
  };
  // Each row reuses the same file name, and Write truncates it, so no row sees an earlier row's
  // bytes.
  for (const GetCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("kv", c.content);
    char buf[16];
    // Filling with '?' lets a miss be told apart: any written byte, even a lone terminator, would
    // change buf[0].
    std::memset(buf, '?', sizeof buf);
    KLIBCErrSet(0, nullptr, 0);
    // The negative-size row with an absent key yields a miss, not an error, so the size is only
    // judged once a value is found.
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), c.key, buf, c.cb, c.flags), c.result);
    if (c.result > 0) {
      EXPECT_STREQ(buf, c.value);
    } else {
      EXPECT_EQ(KLIBCErrGet(), c.code);
      // Only misses are held to this; an error such as a too-small buffer may have written to buf.
      if (c.code == ERR_KEY_NOT_FOUND) {
        EXPECT_EQ(buf[0], '?') << "a miss must leave the buffer alone";
      }
    }
  }
}

// A null buffer is only a size query when cb is 0, as the next test shows; with cb -1 it is
// refused like the other null arguments.
TEST_F(KeyValueTest, GetKeyValueRefusesBadArguments) {
  std::string path = Write("kv", "k=v\n");
  char buf[8];
  struct Case {
    const char *path, *key;
    char *buf;
    int cb, flags, code;
  } cases[] = {
      {nullptr, "k", buf, 8, 0, ERR_BAD_PARAMETERS},
      {path.c_str(), nullptr, buf, 8, 0, ERR_BAD_PARAMETERS},
      {path.c_str(), "k", nullptr, 8, 0, ERR_BAD_PARAMETERS},
      {path.c_str(), "k", nullptr, -1, 0, ERR_BAD_PARAMETERS},
      {path.c_str(), "k", buf, 8, -1, ERR_BAD_PARAMETERS},
      {"/nonexistent/kv", "k", buf, 8, 0, ERR_OPEN_FAILED},
      {"/tmp", "k", buf, 8, 0, ERR_OPEN_FAILED},  // a directory is no settings file
  };
  for (const Case &c : cases) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileGetKeyValue(c.path, c.key, c.buf, c.cb, c.flags), -1);
    EXPECT_EQ(KLIBCErrGet(), c.code);
    // Every refusal, including the open failures, must also leave a non-null value for
    // KLIBCErrorGetFile.
    EXPECT_NE(KLIBCErrorGetFile(), nullptr);
  }
}

// With a null buffer and size 0 the call reports the size a hit needs. The quotes are stripped, so
// hello needs 5 + 1 = 6, and that exact size then fits. A missing key still returns 0 here.
TEST_F(KeyValueTest, GetKeyValueWithoutBufferReportsTheSizeNeeded) {
  std::string path = Write("kv", "k=\"hello\"\n");
  int need = KLIBCFileGetKeyValue(path.c_str(), "k", nullptr, 0, 0);
  ASSERT_EQ(need, 6);
  std::vector<char> buf(need);
  EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", buf.data(), need, 0), 6);
  EXPECT_STREQ(buf.data(), "hello");
  EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "absent", nullptr, 0, 0), 0);
}

// A 3 MiB line before the key and a 1 MiB value show that lines are not cut at a fixed length. A
// buffer of 1048576 + 1 bytes gets the whole value with result 1048577, while one byte less is too
// small. The last line, after the CRLF and without a newline, is still read.
TEST_F(KeyValueTest, GetKeyValueHandlesHugeLinesAndValues) {
  const std::string big(1 << 20, 'v');
  const std::string noise(3 << 20, 'n');
  std::string path = Write("kv", noise + "\n" + "k=" + big + "\r\nlast=1");
  std::vector<char> buf(big.size() + 1);
  ASSERT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", buf.data(), static_cast<int>(buf.size()), 0),
            static_cast<int>(big.size() + 1));
  EXPECT_EQ(std::string(buf.data()), big);
  EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", buf.data(), static_cast<int>(big.size()), 0), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
  char small[4];
  EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "last", small, sizeof small, 0), 2);
  EXPECT_STREQ(small, "1");
}

// A missing file is created holding only the new line. The format gets key then value, and the
// value is copied as it is, so its percent sign is not read as a conversion.
TEST_F(KeyValueTest, SetKeyValueCreatesAMissingFile) {
  std::string path = Path("new.conf");
  ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
  EXPECT_EQ(Read(path), "k=v\n");
  std::string quoted = Path("quoted.conf");
  ASSERT_EQ(KLIBCFileSetKeyValue(quoted.c_str(), "extramsg", "50% done", "%s=\"%s\"\n"), 1);
  EXPECT_EQ(Read(quoted), "extramsg=\"50% done\"\n");
  EXPECT_EQ(Names(), (std::set<std::string>{"new.conf", "quoted.conf"}));
}

// Without flags the first line naming k is rewritten, and every later one is dropped, even with
// blanks around the key. A missing key is appended, after first adding the newline a last line
// lacked. Other bytes, CR and NUL included, are copied unchanged, and only kv remains afterwards.
TEST_F(KeyValueTest, SetKeyValueRewritesInPlace) {
  struct Case {
    const char *name;
    std::string before;
    std::string after;
  } cases[] = {
      {"replace keeps other lines", "# c\na=1\nk=old\nb=2\n", "# c\na=1\nk=new\nb=2\n"},
      {"three lines become one at the first", "k=1\na=x\n k = 2\nb=y\nk=3\n", "k=new\na=x\nb=y\n"},
      {"append", "a=1\n", "a=1\nk=new\n"},
      {"append after a line without newline", "a=1", "a=1\nk=new\n"},
      {"empty file", "", "k=new\n"},
      {"commented key untouched", "#k=1\n", "#k=1\nk=new\n"},
      {"crlf and nul bytes copied as they are", "a=1\r\nb=\0x\nk=1\n"s, "a=1\r\nb=\0x\nk=new\n"s},
      {"replacing an unterminated last line", "a=1\nk=1", "a=1\nk=new\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("kv", c.before);
    ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr), 1);
    EXPECT_EQ(Read(path), c.after);
    EXPECT_EQ(Names(), std::set<std::string>{"kv"});
  }
}

// Mode 02640 includes the setgid bit, so special bits are checked as well as permissions. Root is
// needed to hand the file to other ids before the rewrite must keep them.
TEST_F(KeyValueTest, SetKeyValueKeepsOwnerAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  std::string path = Write("kv", "k=1\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
  ASSERT_EQ(chmod(path.c_str(), 02640), 0);
  ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(Read(path), "k=2\n");
}

// Refused before the file is touched: a newline in the key or value, an equals sign in the key,
// and any format other than two %s conversions, whether a different conversion, a third one or a
// dangling percent. The final Read confirms k=1 survived all nine calls.
TEST_F(KeyValueTest, SetKeyValueRefusesBadArguments) {
  std::string path = Write("kv", "k=1\n");
  struct Case {
    const char *path, *key, *value, *format;
  } cases[] = {
      {nullptr, "k", "v", nullptr},          {path.c_str(), nullptr, "v", nullptr},
      {path.c_str(), "k", nullptr, nullptr}, {path.c_str(), "k", "v\nother=1", nullptr},
      {path.c_str(), "k\nx", "v", nullptr},  {path.c_str(), "a=b", "v", nullptr},
      {path.c_str(), "k", "v", "%s=%d\n"},   {path.c_str(), "k", "v", "%s=%s%s\n"},
      {path.c_str(), "k", "v", "%s=%"},
  };
  for (const Case &c : cases) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(c.path, c.key, c.value, c.format), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(Read(path), "k=1\n");
}

// Both failures happen when opening: a directory at the target name and a missing parent. Neither
// leaves a file inside isdir or a temporary name beside it.
TEST_F(KeyValueTest, FailedSetLeavesNothingBehind) {
  // Target is a directory.
  ASSERT_EQ(mkdir(Path("isdir").c_str(), 0755), 0);
  EXPECT_EQ(KLIBCFileSetKeyValue(Path("isdir").c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
  EXPECT_TRUE(std::filesystem::is_empty(Path("isdir")));

  // Missing parent directory.
  EXPECT_EQ(KLIBCFileSetKeyValue(Path("none/kv").c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);

  EXPECT_EQ(Names(), (std::set<std::string>{"isdir"}));
}

TEST_F(KeyValueTest, LinksAreReplacedNeverFollowed) {
  // Dangling or not, the link becomes a file with the line alone: nothing is created at its target, and
  // the target's content is neither changed nor copied.
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(KLIBCFileSetKeyValue(Path("link").c_str(), "k", "v", nullptr), 1);
  std::string secret = Write("secret", "password=1\n");
  ASSERT_EQ(symlink(secret.c_str(), Path("message").c_str()), 0);
  EXPECT_EQ(KLIBCFileSetKeyValue(Path("message").c_str(), "k", "v", nullptr), 1);
  EXPECT_FALSE(std::filesystem::is_symlink(Path("message")));
  EXPECT_EQ(Read(Path("message")), "k=v\n");
  EXPECT_EQ(Read(Path("link")), "k=v\n");
  EXPECT_EQ(Read(secret), "password=1\n");
  EXPECT_EQ(Names(), (std::set<std::string>{"link", "message", "secret"}));
}

// Runs KLIBCFileSetKeyValue as an unprivileged user in a child; returns "<result> <code>".
std::string SetAsNobody(const std::string &path) {
  // The pipe carries the answer back, because the child's last error lives only in its own
  // process.
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    // The group is dropped first, since after setuid the process could no longer change it. A
    // failure here exits without writing, so the parent sees no answer.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int rc = KLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr);
    std::string out = std::to_string(rc) + " " + std::to_string(KLIBCErrGet());
    ssize_t ignored = write(pipefd[1], out.data(), out.size());
    (void)ignored;
    // _exit skips the exit handlers and stdio flushing that the child inherited from the test
    // process.
    _exit(0);
  }
  close(pipefd[1]);
  // The buffer is zero-filled and read one byte short, so it stays terminated. waitpid reaps the
  // child once its answer has arrived.
  char buf[64] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n > 0 ? std::string(buf, n) : "no answer";
}

// Two failures of the unprivileged writer; each must leave the old bytes, including the
// unterminated last line, and no extra name.
TEST_F(KeyValueTest, FailedRewriteKeepsOldBytesAndNoTemporaryFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
  const std::string old = "a=1\nk=old\n# end";
  // mkdtemp makes the directory 0700. Opening it to 0755 lets the child reach and read the file
  // while still being unable to create files there.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);

  // The directory is not writable: no temporary file can be made.
  std::string path = Write("kv", old);
  EXPECT_EQ(SetAsNobody(path), "-1 " + std::to_string(ERR_OPEN_FAILED));
  EXPECT_EQ(Read(path), old);
  EXPECT_EQ(Names(), std::set<std::string>{"kv"});

  // The directory is nobody's (not a shared one), the file root's: the temporary file is written and then
  // cannot be given the owner, so it must be removed again.
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(SetAsNobody(path), "-1 " + std::to_string(ERR_WRITE_FAILED));
  EXPECT_EQ(Read(path), old);
  EXPECT_EQ(Names(), std::set<std::string>{"kv"});
}

// mode=ENABLED matches enabled, so the value compare ignores case. The fallback is returned only
// for a missing key or an empty value (7 for empty=). A present value that differs gives 0 even
// with fallback 1, as does the 600-byte value. A missing file or a null key also gives 0, not the
// fallback.
TEST_F(KeyValueTest, CheckKeyValue) {
  std::string path = Write("kv", "mode=ENABLED\nempty=\nbig=" + std::string(600, 'x') + "\n");
  struct Case {
    const char *key, *expected;
    int fallback, result;
  } cases[] = {
      {"mode", "enabled", 0, 1}, {"mode", "disabled", 1, 0}, {"absent", "x", 1, 1},
      {"absent", "x", 0, 0},     {"empty", "", 7, 7},        {"big", "x", 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), c.key, c.expected, c.fallback), c.result);
  }
  EXPECT_EQ(KLIBCFileCheckKeyValue(Path("missing").c_str(), "mode", "x", 1), 0);
  EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), nullptr, "x", 1), 0);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// A key may have blanks and quotes around it, and a bare key with no equals sign still matches.
// Comment lines and a longer key such as keys do not match. A null line gives 0 and sets
// ERR_BAD_PARAMETERS.
TEST(LineKeyMatch, MatchesKeyLinesOnly) {
  EXPECT_EQ(KLIBCFileLineKeyMatch(" \"key\" = v\n", "key"), 1);
  EXPECT_EQ(KLIBCFileLineKeyMatch("key\n", "key"), 1);
  EXPECT_EQ(KLIBCFileLineKeyMatch("#key=v\n", "key"), 0);
  EXPECT_EQ(KLIBCFileLineKeyMatch("keys=v\n", "key"), 0);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCFileLineKeyMatch(nullptr, "key"), 0);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// KLIBCFileExist is 1 only for a regular file. KLIBCFileTouch leaves an existing file's bytes
// alone, creates a missing file, and fails on a directory or a missing parent.
TEST_F(KeyValueTest, ExistAndTouch) {
  std::string file = Write("f", "keep");
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  EXPECT_EQ(KLIBCFileExist(file.c_str()), 1);
  EXPECT_EQ(KLIBCFileExist(Path("d").c_str()), 0);
  EXPECT_EQ(KLIBCFileExist(Path("missing").c_str()), 0);
  EXPECT_EQ(KLIBCFileExist(nullptr), 0);

  EXPECT_EQ(KLIBCFileTouch(file.c_str()), 0);
  EXPECT_EQ(Read(file), "keep");
  EXPECT_EQ(KLIBCFileTouch(Path("marker").c_str()), 0);
  EXPECT_EQ(KLIBCFileExist(Path("marker").c_str()), 1);
  EXPECT_EQ(KLIBCFileTouch(Path("d").c_str()), -1);
  EXPECT_EQ(KLIBCFileTouch(Path("none/marker").c_str()), -1);
  // A FIFO at the name is replaced by the marker, without blocking.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(KLIBCFileTouch(Path("fifo").c_str()), 0);
  EXPECT_EQ(KLIBCFileExist(Path("fifo").c_str()), 1);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
