// Library operations that open fixed paths ("/usr/bin/cksum", "/sbin/sfdisk", "/tmp/cksum.tmp") can be
// unit-tested on the host in a private mount namespace: chosen programs are bound over the fixed paths
// and /tmp becomes a fresh tmpfs, so the host's own files stay untouched and parallel test processes
// never share scratch files. Needs root; a test that cannot have it says so and is skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "private_namespace.h"

// A gtest environment that enters the private namespace; tests call Require() first.
class PrivateMountsEnvironment : public ::testing::Environment {
 public:
  explicit PrivateMountsEnvironment(std::vector<PrivateBind> binds, std::vector<std::string> freshDirs = {},
                                    std::vector<std::string> writableDirs = {})
      : binds_(std::move(binds)), freshDirs_(std::move(freshDirs)), writableDirs_(std::move(writableDirs)) {}
  void SetUp() override { Reason() = EnterPrivateMounts(binds_, freshDirs_, writableDirs_); }
  static std::string &Reason() {
    static std::string reason = "environment not set up";
    return reason;
  }

 private:
  std::vector<PrivateBind> binds_;
  std::vector<std::string> freshDirs_;
  std::vector<std::string> writableDirs_;
};

#define REQUIRE_PRIVATE_MOUNTS()                                                                         \
  do {                                                                                                   \
    if (!PrivateMountsEnvironment::Reason().empty()) GTEST_SKIP() << PrivateMountsEnvironment::Reason(); \
  } while (0)
