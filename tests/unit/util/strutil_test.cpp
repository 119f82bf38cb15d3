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

}  // namespace
