#include "corelib/strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(StrCopy, CutsToTheBufferAndAlwaysTerminates) {
  char buf[4];
  EXPECT_TRUE(KLIBCStrCopy(buf, sizeof buf, "abc"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(KLIBCStrCopy(buf, sizeof buf, "abcdef"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(KLIBCStrFormat(buf, sizeof buf, "%d", 12345));
  EXPECT_STREQ(buf, "123");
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

// Only "%%" and as many plain "%s" as there are arguments: anything printf would read memory for is refused.
TEST(StrExpandStrings, AcceptsOnlyTheConversionsItIsGiven) {
  struct Case {
    const char *format;
    const char *expected;  // null: refused
  } const cases[] = {
      {"Update to %s first.", "Update to A first."},
      {"%s and %s", "A and B"},
      {"100%% of %s", "100% of A"},
      {"no conversion", "no conversion"},
      {"", ""},
      {"%s %s %s", nullptr},
      {"%n", nullptr},
      {"%x", nullptr},
      {"%d", nullptr},
      {"%5s", nullptr},
      {"%.2s", nullptr},
      {"%-s", nullptr},
      {"%ls", nullptr},
      {"trailing %", nullptr},
  };
  for (const Case &c : cases) {
    std::string out = "stale";
    EXPECT_EQ(KLIBCStrExpandStrings(c.format, {"A", "B"}, &out), c.expected != nullptr) << c.format;
    EXPECT_EQ(out, c.expected != nullptr ? c.expected : "") << c.format;
  }
  std::string out;
  EXPECT_FALSE(KLIBCStrExpandStrings("%s", {}, &out));
  EXPECT_TRUE(KLIBCStrExpandStrings("%s", {"100%% %s"}, &out));
  EXPECT_EQ(out, "100%% %s") << "arguments are copied, not expanded";
}

}  // namespace
