// The serial power controller behind a line that cannot take the byte yet, inside an appliance with
// "supportuart2": a pseudo-terminal of this program is put over the port, its line filled, and the
// command sent from a child in which opening a terminal in blocking mode fails (the open of a real
// port that watches the modem lines would wait for a carrier that never comes). Once the child waits
// in its write the line is drained, so the write must be a blocking one to get through.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "corelib/external.h"
#include "syscall_fault.h"

namespace power_inside {

// True while pid sleeps in the write system call.
inline bool WaitsInWrite(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  return static_cast<bool>(in >> nr) && nr == __NR_write;
}

// Prints "result=N last=C": the send's result and the last byte the line carried.
inline int SendBehindAFullLine(int code) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 2;
  const char *slave = ptsname(master);
  if (slave == nullptr || mount(slave, SZF_POWER_UART, nullptr, MS_BIND, nullptr) != 0) return 2;
  int filler = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct termios raw {};
  if (filler < 0 || tcgetattr(filler, &raw) != 0) return 2;
  cfmakeraw(&raw);
  if (tcsetattr(filler, TCSANOW, &raw) != 0) return 2;
  while (write(filler, "x", 1) == 1) {
  }
  if (errno != EAGAIN) return 2;

  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    const SyscallFault blockingTerminalOpen{__NR_openat, 2, O_NOCTTY | O_NONBLOCK, O_NOCTTY, EAGAIN};
    if (!InstallSyscallFaults({blockingTerminalOpen})) _exit(3);
    _exit(KLIBHWControlSend(code, 0, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  while (!ended && !WaitsInWrite(child)) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(1000);
  }
  if (fcntl(master, F_SETFL, O_NONBLOCK) != 0) return 2;
  std::string carried;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      carried.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Everything queued was read: done once the child has ended and nothing more came.
    if (ended) break;
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) usleep(1000);
  }
  int result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::printf("result=%d last=%c\n", result, carried.empty() ? '-' : carried.back());
  return 0;
}

}  // namespace power_inside
