// Runs zmxsim-devd on a temporary FUSE mount of the host, so that its devices can be driven with the
// real system calls (read, write, ioctl) without a simulated appliance around them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_run.h"

namespace devd_test {

inline const std::string kDevd = std::string(ZMX_BUILD_DIR) + "/sim/bin/zmxsim-devd";

using hostrun::ReadFile;
using hostrun::Result;
using hostrun::RunProgram;
using hostrun::WriteFile;

// `zmxsim-devd ARGS...`
inline Result Devd(std::vector<std::string> args) {
  args.insert(args.begin(), kDevd);
  return RunProgram(args);
}

inline std::string MissingForFuse() {
  if (geteuid() != 0) return "needs root to mount FUSE";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
  return "";
}

class DevdServer {
 public:
  ~DevdServer() { Stop(); }

  // Creates DIR with `zmxsim-devd create` and the given options.
  bool Create(std::vector<std::string> options) {
    dir = tmp_.path();
    mnt = dir + "/mnt";
    mkdir(mnt.c_str(), 0700);
    mkdir((dir + "/faults").c_str(), 0755);
    options.insert(options.begin(), {"create", dir});
    Result r = Devd(options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
  }

  // Starts serving; false with the daemon's start-up message in `error`.
  bool Start() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // A test that dies (a failed assertion under the sanitizer aborts) must not leave the daemon
      // serving and holding the test runner's output pipe open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(ready[1], 3);
      execl(kDevd.c_str(), "zmxsim-devd", "serve", dir.c_str(), mnt.c_str(), "--ready-fd", "3", "--ptmx", "/dev/ptmx",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    std::string line;
    char buf[256];
    pollfd pfd{ready[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
      ssize_t n = read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    line = line.substr(0, line.find('\n'));
    if (line.rfind("ready ", 0) != 0) {
      error = line;
      Stop();
      return false;
    }
    tty = line.substr(6);
    return true;
  }

  // Stops the daemon; true when it ended by itself with status 0 after SIGTERM.
  bool Stop() {
    if (pid <= 0) return true;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

  bool Alive() const { return pid > 0 && kill(pid, 0) == 0; }

  std::string Path(const std::string &dev) const { return mnt + "/" + dev; }
  std::string Record(const std::string &name) const { return ReadFile(dir + "/records/" + name); }
  void Plan(const std::string &name, const std::string &text) const { WriteFile(dir + "/faults/" + name, text); }

  std::string dir, mnt, tty, error;
  pid_t pid = -1;

 private:
  hostrun::TempDir tmp_;
};

}  // namespace devd_test
