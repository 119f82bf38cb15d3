// Runs a built program on the host and captures what it did, and owns a scratch directory;
// for tests of command-line programs that need no simulated appliance.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace hostrun {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zmxtest.XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs argv[0] (a path) with argv, the given standard input and extra environment entries
// ("NAME=value"), in cwd when not empty. Output is collected through files, so large outputs
// cannot block the child.
inline Result RunProgram(const std::vector<std::string> &argv, const std::string &input = {},
                  const std::vector<std::string> &env = {}, const std::string &cwd = {}) {
  TempDir io;
  WriteFile(io / "in", input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char **e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto &e : env) envStore.push_back(e);
  std::vector<char *> envp;
  for (auto &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  Result r;
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadFile(io / "out");
  r.err = ReadFile(io / "err");
  return r;
}

// What the code under test sends to syslog while this object lives, taken from the copy that
// LOG_PERROR writes to standard error: one message per line, after "test: ".
class SyslogCapture {
 public:
  SyslogCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    ::openlog("test", LOG_PERROR, LOG_USER);
  }
  ~SyslogCapture() {
    ::closelog();
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;
  std::string Text() const { return ReadFile(dir_ / "log"); }

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace hostrun
