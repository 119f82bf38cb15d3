// Temporary directory and fixture files for the volume tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

class VolumeTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/volume_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    for (const std::string &m : mounts_) umount2(m.c_str(), MNT_DETACH);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string Write(const std::string &name, const std::string &content) const {
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Mounts a small tmpfs at dir (created); false when this machine does not allow mounts.
  bool MountTmpfs(const std::string &dir, unsigned long flags = 0) {
    std::string cmd = "mkdir -p '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=4m") != 0) return false;
    mounts_.push_back(dir);
    return true;
  }

  std::string dir_;
  std::vector<std::string> mounts_;
};
