#include "shell.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/strutil.h"
#include "host_run.h"

namespace {

TEST(Shell, ExitCodesAndSignals) {
  EXPECT_EQ(UPDTShellExitCode("exit 7"), 7);
  EXPECT_EQ(UPDTShellExitCode("true"), 0);
  // A command killed by a signal must not read as success.
  EXPECT_EQ(UPDTShellExitCode("kill -9 $$"), 255);
  EXPECT_EQ(UPDTShellExitCode(nullptr), 255);

  EXPECT_EQ(UPDTExecute("true"), 0);
  EXPECT_EQ(UPDTExecute("exit 1"), -1);
  EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
  EXPECT_EQ(UPDTExecute(nullptr), -1);
  // The empty line of a template whose arguments did not match is refused, not run as a no-op success.
  EXPECT_EQ(UPDTExecute(""), -1);
  EXPECT_EQ(UPDTShellExitCode(""), 255);
  EXPECT_FALSE(UPDTShellStarted(""));
}

TEST(Shell, AwkwardPathStaysOneArgument) {
  hostrun::TempDir dir;
  std::string path = dir / "a b'c;touch pwned\"$(id)";
  std::string cmd = KLIBCShellCommand("/bin/mkdir -p %s > /dev/null 2>&1", {path});
  ASSERT_EQ(UPDTExecute(cmd.c_str()), 0);
  EXPECT_EQ(UPDTShellExitCode(KLIBCShellCommand("/usr/bin/test -d %s", {path}).c_str()), 0);
  EXPECT_NE(UPDTShellExitCode(KLIBCShellCommand("/usr/bin/test -e %s", {dir / "pwned"}).c_str()), 0);
  EXPECT_NE(UPDTShellExitCode(KLIBCShellCommand("/usr/bin/test -e %s", {dir / "a b"}).c_str()), 0);
}

}  // namespace
