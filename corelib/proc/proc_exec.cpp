// Running a program by path without a shell and waiting for its exit code.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "corelib/error.h"
#include "corelib/proc.h"
#include "proc_internal.h"

namespace {

// While a caller has SIGCHLD ignored or set SA_NOCLDWAIT, the kernel reaps children itself and their
// exit status is lost; both are lifted for the wait and put back afterwards.
class ChildStatusCollectable {
 public:
  ChildStatusCollectable() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
    clearedNoCldWait_ = (current.sa_flags & SA_NOCLDWAIT) != 0;
    wasIgnored_ = current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO);
    if (!clearedNoCldWait_ && !wasIgnored_) return;
    current.sa_flags &= ~SA_NOCLDWAIT;
    if (wasIgnored_) current.sa_handler = SIG_DFL;
    if (sigaction(SIGCHLD, &current, nullptr) != 0) clearedNoCldWait_ = wasIgnored_ = false;
  }
  ChildStatusCollectable(const ChildStatusCollectable &) = delete;
  ChildStatusCollectable &operator=(const ChildStatusCollectable &) = delete;
  ~ChildStatusCollectable() {
    if (!clearedNoCldWait_ && !wasIgnored_) return;
    // Read again: another thread may have changed the action meanwhile.
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if (clearedNoCldWait_) current.sa_flags |= SA_NOCLDWAIT;
    if (wasIgnored_ && current.sa_handler == SIG_DFL) current.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &current, nullptr);
  }

 private:
  bool clearedNoCldWait_ = false;
  bool wasIgnored_ = false;
};

[[noreturn]] void ExecChild(const char *path, unsigned options, va_list args) {
  char **argv = KLIBIProcArgv(path, args);
  if (argv == nullptr) _exit(255);
  if ((options & KLIB_EXEC_OWNER_CREDENTIALS) && !ResetCredentialsByExecutable(path, true)) _exit(255);
  execv(path, argv);
  _exit(255);
}

}  // namespace

int KLIBCExecl(const char *path, unsigned options, ...) {
  if (path == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  int result = -1;
  {
    ChildStatusCollectable collectable;
    pid_t pid = KLIBCProcFork(options);
    if (pid == 0) {
      va_list args;
      va_start(args, options);
      ExecChild(path, options, args);
    }
    if (pid > 0 && (options & KLIB_FORK_DETACH)) {
      // The middle child was reaped inside KLIBCProcFork; 1 means it ended well.
      result = 0;
    } else if (pid > 0) {
      int status = 0;
      if (KLIBIProcWaitPid(pid, &status) < 0) {
        if (errno == ECHILD) result = 0;
      } else if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
      }
    }
  }
  if (result == -1) KLIBC_ERR(ERR_EXEC_FAILED);
  return result;
}

int KLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3, const char *arg4) {
  return KLIBCExecl(path, KLIB_EXEC_DEFAULT_OPTIONS, arg1, arg2, arg3, arg4, static_cast<const char *>(nullptr));
}
