// The checksum check runs the appliance's tool by its fixed path "/usr/bin/cksum" and writes the
// fixed scratch file "/tmp/cksum.tmp". These tests therefore run in a private mount namespace in
// which our checksum tool is bound over "/usr/bin/cksum" and /tmp is a fresh tmpfs, so parallel test
// processes never share a scratch file and the host's own tool is left alone.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

inline std::string &CksumEnvSkipReason() {
  static std::string reason;
  return reason;
}

class CksumToolNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *tool = ZMX_BUILD_DIR "/tools/cksum/cksum";
    if (access(tool, X_OK) != 0) {
      CksumEnvSkipReason() = std::string("checksum tool not built at ") + tool;
    } else if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      CksumEnvSkipReason() = "needs root for a private mount namespace";
    } else if (mount(tool, "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0) {
      CksumEnvSkipReason() = "cannot bind the checksum tool over /usr/bin/cksum";
    } else if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0) {
      CksumEnvSkipReason() = "cannot mount a private /tmp";
    }
  }
};

#define CKSUM_REQUIRE_ENV()                                                        \
  do {                                                                             \
    if (!CksumEnvSkipReason().empty()) GTEST_SKIP() << CksumEnvSkipReason();       \
  } while (0)
