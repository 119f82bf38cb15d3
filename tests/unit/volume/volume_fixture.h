// Temporary directory, fixture files and tmpfs mounts for the volume tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_run.h"

class VolumeTempDir : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string &m : mounts_) umount2(m.c_str(), MNT_DETACH);
  }

  std::string Path(const std::string &name) const { return temp_ / name; }

  std::string Write(const std::string &name, const std::string &content) const {
    hostrun::WriteFile(Path(name), content);
    return Path(name);
  }

  // Mounts a small tmpfs at dir (created); false when this machine does not allow mounts.
  bool MountTmpfs(const std::string &dir, unsigned long flags = 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=4m") != 0) return false;
    mounts_.push_back(dir);
    return true;
  }

  hostrun::TempDir temp_;
  const std::string dir_ = temp_.path();
  std::vector<std::string> mounts_;
};
