// envmond, the environment daemon: known to others only by its pid file, and ends on SIGTERM.
//   envmond       start in the background; returns once the pid file names the running daemon
//   envmond -f    stay in the foreground
// Plan faults/envmond: "ignore_sigterm=1" makes it record SIGTERM and keep running (only SIGKILL
// ends it then).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin.h"

namespace {

constexpr const char kPidFile[] = "/var/run/envmond.pid";

[[noreturn]] void Serve(int readyFd) {
  std::string pidFile = standin::Path(kPidFile);
  bool ignoreTerm = standin::Get(standin::PlanKeys("envmond"), "ignore_sigterm", "0") == "1";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  std::string dir = pidFile.substr(0, pidFile.rfind('/'));
  std::string pid = std::to_string(::getpid());
  if (!standin::MakeDirs(dir) || !standin::WriteFileAtomic(pidFile, pid + "\n"))
    standin::Die("envmond", "cannot write " + pidFile);
  standin::Record("envmond", {"started", pid});
  if (readyFd >= 0) {
    (void)!::write(readyFd, "1", 1);
    ::close(readyFd);
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    standin::Record("envmond", {std::string("SIG") + sigabbrev_np(sig), pid});
    if (sig == SIGTERM && ignoreTerm) continue;
    ::unlink(pidFile.c_str());
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  standin::Begin("envmond", argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "-f") == 0) Serve(-1);
  if (argc > 1) standin::Die("envmond", "usage: envmond [-f]");

  // Double fork: the daemon is no child of the caller and is reaped by the namespace's init.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) standin::Die("envmond", "pipe failed");
  pid_t child = ::fork();
  if (child < 0) standin::Die("envmond", "fork failed");
  if (child == 0) {
    ::close(ready[0]);
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::chdir("/") != 0) _exit(1);
    Serve(ready[1]);
  }
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  char c;
  ssize_t n;
  while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    std::fprintf(stderr, "zmx-envmond: the daemon did not start\n");
    return 1;
  }
  return 0;
}
