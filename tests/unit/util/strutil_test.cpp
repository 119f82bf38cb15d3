#include "corelib/strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(StrCopy, CutsToTheBufferAndAlwaysTerminates) {
  char buf[4];
  EXPECT_TRUE(KLIBCStrCopy(buf, sizeof buf, "abc"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(KLIBCStrCopy(buf, sizeof buf, "abcdef"));
  EXPECT_STREQ(buf, "abc");
}

// At the limit itself: a source exactly as long as the buffer, and one byte shorter. The bytes after the
// buffer are guards that no copy or format may touch.
TEST(StrCopy, SourceOfExactlyTheBufferSize) {
  char area[8];
  std::memset(area, '#', sizeof area);
  char *buf = area;
  const std::size_t cb = 4;
  EXPECT_FALSE(KLIBCStrCopy(buf, cb, "abcd"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(std::string(area + cb, 4), "####");
  EXPECT_TRUE(KLIBCStrCopy(buf, cb, std::string_view("abcdef", 3)));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(KLIBCStrFormat(buf, cb, "%s", "abcd"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_TRUE(KLIBCStrFormat(buf, cb, "%s", "abc"));
  EXPECT_EQ(std::string(area + cb, 4), "####");
  char buf2[4];
  EXPECT_FALSE(KLIBCStrFormat(buf2, sizeof buf2, "%d", 12345));
  EXPECT_STREQ(buf2, "123");
}

// The quoted word must reach a real shell as exactly the original bytes.
TEST(ShellQuote, ValuesSurviveTheShellAsOneArgument) {
  const char *values[] = {"plain", "with space", "semi;colon", "it's", "'", "$(touch /tmp/x)", "back\\slash", ""};
  for (const char *value : values) {
    std::string cmd = KLIBCShellCommand("test %s = %s", {value, value});
    std::string check = "[ \"$(printf '%s' " + KLIBCShellQuote(value) + ")\" = " + KLIBCShellQuote(value) + " ]";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
  }
  EXPECT_EQ(KLIBCShellCommand("/bin/rm -rf %s/%%x", {"a b"}), "/bin/rm -rf 'a b'/%x");
}

// A template and arguments that do not match give no command at all, never one with a word missing.
TEST(ShellCommand, ArgumentCountMustMatchTheTemplate) {
  struct Case {
    const char *templ;
    std::initializer_list<std::string_view> args;
    const char *expected;
  } cases[] = {
      {"/bin/rm -rf %s", {}, ""},
      {"/bin/mv -f %s %s", {"a"}, ""},
      {"/bin/rm -rf %s", {"a", "b"}, ""},
      {"/bin/true", {"a"}, ""},
      {"/bin/true %%s", {}, "/bin/true %s"},
      {"/bin/mv -f %s %s", {"a", "b"}, "/bin/mv -f 'a' 'b'"},
      {"%", {}, "%"},
  };
  for (const Case &c : cases) EXPECT_EQ(KLIBCShellCommand(c.templ, c.args), c.expected) << c.templ;
}

}  // namespace
