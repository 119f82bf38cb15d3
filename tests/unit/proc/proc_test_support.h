// Shared fixture of the process tests: a scratch directory, and checks that a test leaves no descriptor
// open and no child unreaped.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace proctest {

// Reads /proc/self/fd and leaves out the descriptor that opendir uses for the listing itself.
// Entries starting with '.' are the . and .. links. An empty set comes back if the directory
// cannot be opened.
inline std::set<int> OpenFds() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

inline std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path &path, const std::string &text, mode_t mode = 0644) {
  // The temporary stream is flushed and closed at the end of the statement, before the mode is
  // changed.
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Waits up to five seconds for a file that another process writes.
inline bool WaitForFile(const std::filesystem::path &path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zmxproc.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The snapshot is taken after mkdtemp, so TearDown flags any descriptor that the test body
    // itself leaves open.
    fdsBefore_ = OpenFds();
  }
  void TearDown() override {
    EXPECT_EQ(OpenFds(), fdsBefore_) << "descriptors left open";
    int status;
    // With no child left, waitpid fails with ECHILD; any other result means the test did not reap
    // a child.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was not reaped";
    EXPECT_EQ(errno, ECHILD);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path Path(const char *name) const { return dir_ / name; }

  // Writes an executable /bin/sh script.
  std::string Script(const char *name, const std::string &body) const {
    auto path = Path(name);
    WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path.string();
  }

  std::filesystem::path dir_;
  std::set<int> fdsBefore_;
};

}  // namespace proctest
