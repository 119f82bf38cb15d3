// Forking with options that prepare the child for running another program.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corelib/error.h"
#include "corelib/lock.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "proc_internal.h"

static constexpr const char kLogUnit[] = "proc_fork";

// Repeats waitpid after an interruption by a signal; any other failure is returned with errno
// intact.
pid_t KLIBIProcWaitPid(pid_t pid, int *status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void KLIBIProcDevNullStdio() {
  // Not close-on-exec: when it lands on 0, 1 or 2 it must survive exec.
  int fd = open("/dev/null", O_RDWR);
  // If /dev/null cannot be opened, the standard descriptors are left as they are.
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) {
    // When stdin was closed, open returns 0; that descriptor is skipped and only copied onto 1 and
    // 2.
    if (fd != target) dup2(fd, target);
  }
  // A descriptor of 0, 1 or 2 is now one of the standard streams, so it is kept open.
  if (fd > 2) close(fd);
}

// Counts the arguments up to the null terminator on a copy of args, so args is still unread for
// the filling loop; "a", "b", null gives count 3 and four slots: path, "a", "b", null.
char **KLIBIProcArgv(const char *path, va_list args) {
  size_t count = 1;
  va_list counting;
  va_copy(counting, args);
  while (va_arg(counting, const char *) != nullptr) ++count;
  va_end(counting);

  // calloc zeroes the extra last slot, which becomes argv's null terminator; the strings are not
  // copied and must outlive argv.
  auto **argv = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
  if (argv == nullptr) return nullptr;
  argv[0] = const_cast<char *>(path);
  for (size_t i = 1; i < count; ++i) argv[i] = const_cast<char *>(va_arg(args, const char *));
  return argv;
}

namespace {

void CloseDescriptorsFrom3() {
  long limit = sysconf(_SC_OPEN_MAX);
  // If sysconf gives -1 (no limit known), the range runs to the highest possible descriptor.
  unsigned last = limit > 3 ? static_cast<unsigned>(limit - 1) : ~0U;
  if (limit >= 0 && limit <= 3) return;
  // When close_range is unavailable or fails, each descriptor is closed one by one.
  if (close_range(3, last, 0) == 0) return;
  for (long fd = 3; fd <= static_cast<long>(last); ++fd) close(static_cast<int>(fd));
}

void CleanEnvironment() {
  const char *path = getenv("PATH");
  bool hadPath = path != nullptr;
  // The value is copied first because clearenv invalidates the pointer getenv returned.
  std::string savedPath = hadPath ? path : "";
  clearenv();
  if (hadPath) setenv("PATH", savedPath.c_str(), 1);
}

// The middle child of a detached fork: forks the process that goes on, and ends.
void DetachFromParent() {
  pid_t pid = fork();
  if (pid < 0) {
    ZLOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
    _exit(255);
  }
  // The middle child exits 0, which KLIBCProcFork in the parent reads as success; only the
  // grandchild continues.
  if (pid > 0) _exit(0);
  usleep(1);
}

// The order matters: held file locks are released before descriptors above 2 are closed, stdio is
// redirected before that close, and setsid and chdir happen after any detach, so they apply to the
// process that goes on.
void PrepareChild(unsigned options) {
  if (options & KLIB_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
  if (options & KLIB_FORK_CLEAN_ENV) CleanEnvironment();
  if (options & (KLIB_FORK_CLOSE_LOCKS | KLIB_FORK_CLOSE_FDS)) KLIBIFileLockCloseHeld();
  if (options & KLIB_FORK_DEVNULL_STDIO) KLIBIProcDevNullStdio();
  if (options & KLIB_FORK_CLOSE_FDS) CloseDescriptorsFrom3();
  if (options & KLIB_FORK_DETACH) DetachFromParent();
  if (options & KLIB_FORK_SETSID) setsid();
  if (options & KLIB_FORK_CHDIR_ROOT) {
    if (chdir("/") != 0) ZLOG(LOG_ERR, "chdir(/) failed, %m");
  }
}

}  // namespace

pid_t KLIBCProcFork(unsigned options) {
  // Buffered output would otherwise be written by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    KLIBC_ERR(ERR_FORK_FAILED);
    return -1;
  }
  if (pid == 0) {
    PrepareChild(options);
    return 0;
  }
  // Without KLIB_FORK_DETACH the parent gets the child's pid; with it the parent waits only for
  // the middle child and never learns the grandchild's pid.
  if (!(options & KLIB_FORK_DETACH)) return pid;

  int status = 0;
  // ECHILD means the middle child was reaped elsewhere, and this is still reported as success.
  if (KLIBIProcWaitPid(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

pid_t KLIBCProcForkCloseIO() {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ZLOG(LOG_ERR, "fork error, errno=%m");
    KLIBC_ERR(ERR_FORK_FAILED);
    return -1;
  }
  // Only the child's standard streams are moved to /dev/null; the parent's are left as they are.
  if (pid == 0) KLIBIProcDevNullStdio();
  return pid;
}
