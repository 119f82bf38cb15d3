// Temporary directory and whole-file helpers for the file tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

// Gives each file test its own fresh directory. SetUp makes it under /tmp with mkdtemp and fails
// the test if that fails. TearDown first adds owner permissions back, so a test that locked the
// directory down cannot block remove_all, and it ignores errors from both steps. Path joins a name
// onto dir_, Write puts raw bytes there, Read returns a file's bytes, and Names lists entry names
// for leftover checks.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zmxfile.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  std::string Write(const std::string &name, const std::string &bytes) const {
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names in the temporary directory, to show that nothing was left behind.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }

  std::string dir_;
};
