// Several processes that write through the shared-file helper to a name that does not exist yet: they
// start together (released at once from a pipe), so their first opens race to create the file. Every
// one of them must end up writing into the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/shared_file.h"
#include "private_mounts.h"

namespace {

constexpr int kWriters = 4;
constexpr int kLinesEach = 150;
// The race is lost only now and then: rounds make it show. Appends lose lines in most rounds; a single
// first open each loses in about one round of a hundred.
constexpr int kAppendRounds = 10;
constexpr int kOpenRounds = 300;

// Runs first(i) in kWriters child processes released together, then, once every child has finished
// first, then(i) in each. True when every child returned true from both.
bool RunTogether(const std::function<bool(int)> &first, const std::function<bool(int)> &then = nullptr) {
  int gate[2], ready[2], second[2];
  if (pipe(gate) != 0 || pipe(ready) != 0 || pipe(second) != 0) return false;
  auto waitFor = [](int fd) {
    char c;
    while (read(fd, &c, 1) < 0) {
    }
  };
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      close(second[1]);
      waitFor(gate[0]);
      bool ok = first(i);
      if (write(ready[1], "r", 1) != 1) ok = false;
      waitFor(second[0]);
      _exit(ok && (!then || then(i)) ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // opens the gate: every child's read returns 0
  for (std::size_t n = 0; n < children.size(); ++n) waitFor(ready[0]);
  close(second[1]);
  bool ok = children.size() == kWriters;
  for (pid_t pid : children) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  for (int fd : {ready[0], ready[1], second[0]}) close(fd);
  return ok;
}

class ConcurrentWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/writers.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string dir_;
};

TEST_F(ConcurrentWriters, AppendsToAMissingLogKeepEveryLine) {
  for (int round = 0; round < kAppendRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = dir_ + "/update.log." + std::to_string(round);
    ASSERT_TRUE(RunTogether([&](int writer) {
      for (int n = 0; n < kLinesEach; ++n) {
        std::string line = "writer " + std::to_string(writer) + " line " + std::to_string(n);
        if (KLIBCErrorLogSet(path.c_str(), line.c_str()) != 0) return false;
      }
      return true;
    }));
    std::map<std::string, int> seen;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) ++seen[line];
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLinesEach));
    for (const auto &[line, count] : seen) EXPECT_EQ(count, 1) << line;
    EXPECT_EQ(KLIBCSharedFileIsOwn(path.c_str()), 1);
  }
}

// Writers that keep their descriptor (status files; lock files, where two files at one name would let two
// holders in) must all hold the file at the name once every first open is done.
TEST_F(ConcurrentWriters, FirstOpensOfAMissingNameShareOneFile) {
  for (int round = 0; round < kOpenRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = dir_ + "/update.progress." + std::to_string(round);
    int fd = -1;
    ASSERT_TRUE(RunTogether([&](int) { return (fd = KLIBCSharedFileOpenWrite(path.c_str(), 0644)) >= 0; },
                            [&](int) {
                              struct stat held {}, named {};
                              return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
                                     held.st_ino == named.st_ino;
                            }));
  }
}

}  // namespace
