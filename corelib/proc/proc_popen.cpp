// Pipes to and from programs started without a shell, and the list of open pipes.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "corelib/error.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "proc_internal.h"

static constexpr const char kLogUnit[] = "proc_popen";

namespace {

struct PipeNode {
  FILE *stream;
  pid_t pid;
  int callerFd;  // kept so a forked child need not look into the streams
  PipeNode *next;
};

PipeNode *gPipeList = nullptr;
std::atomic<int> gPipeListLock{0};

void PipeListLock() {
  for (;;) {
    for (int tries = 0; tries < 65536; ++tries) {
      if (gPipeListLock.exchange(1, std::memory_order_acquire) == 0) return;
    }
    sched_yield();
  }
}

void PipeListUnlock() { gPipeListLock.store(0, std::memory_order_release); }

// A child may be forked while another thread holds the lock; the child must not inherit it held.
void PipeListChildAfterFork() { PipeListUnlock(); }

[[gnu::constructor]] void RegisterPipeListForkHandler() {
  int rc = pthread_atfork(nullptr, nullptr, PipeListChildAfterFork);
  if (rc != 0) {
    errno = rc;
    ZLOG(LOG_ERR, "Failed to register fork handler (%m)");
  }
}

struct PopenMode {
  bool read = false;
  bool write = false;
  bool stderrOnly = false;
  bool both = false;
  bool keepCloexec = false;
  bool ownerCredentials = false;
};

bool ParseMode(const char *text, PopenMode *mode) {
  for (const char *c = text; *c != '\0'; ++c) {
    switch (*c) {
      case 'r':
        mode->read = true;
        break;
      case 'w':
        mode->write = true;
        break;
      case 'E':
        mode->stderrOnly = true;
        break;
      case 'B':
        mode->both = true;
        break;
      case 'e':
        mode->keepCloexec = true;
        break;
      case 'p':
        mode->ownerCredentials = true;
        break;
      default:
        return false;
    }
  }
  return mode->read != mode->write;
}

void ClearCloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) ZLOG(LOG_ERR, "fcntl failed, %m");
}

// Puts the child's end of the pipe on target; an end that already has that number only loses close-on-exec.
void PlaceChildEnd(int childFd, int target) {
  if (childFd == target) {
    ClearCloexec(childFd);
  } else {
    dup2(childFd, target);
  }
}

[[noreturn]] void RunPopenChild(const char *path, char *const argv[], const PopenMode &mode, int childFd) {
  bool pipeOn1 = false;
  bool pipeOn2 = false;
  if (mode.write) {
    PlaceChildEnd(childFd, 0);
  } else {
    pipeOn1 = mode.both || !mode.stderrOnly;
    pipeOn2 = mode.both || mode.stderrOnly;
    if (pipeOn1) PlaceChildEnd(childFd, 1);
    if (pipeOn2) PlaceChildEnd(childFd, 2);
  }

  int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    if (mode.write) {
      if (devNull != 1) dup2(devNull, 1);
      if (devNull != 2) dup2(devNull, 2);
    } else {
      if (devNull != 0) dup2(devNull, 0);
      if (!pipeOn1 && devNull != 1) dup2(devNull, 1);
      if (!pipeOn2 && devNull != 2) dup2(devNull, 2);
    }
    if (devNull > 2) close(devNull);
  }

  // The fork happened under the list lock, so the list is whole here.
  for (const PipeNode *node = gPipeList; node != nullptr; node = node->next) {
    if (node->callerFd > 2) close(node->callerFd);
  }

  if (mode.ownerCredentials && !ResetCredentialsByExecutable(path, true)) _exit(127);
  execv(path, argv);
  _exit(127);
}

}  // namespace

FILE *KLIBCPopenV(const char *path, const char *mode, char *const argv[]) {
  PopenMode parsed;
  if (path == nullptr || mode == nullptr || argv == nullptr || !ParseMode(mode, &parsed)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    KLIBC_ERR(ERR_SYSTEM_CALL);
    return nullptr;
  }
  int callerFd = parsed.read ? fds[0] : fds[1];
  int childFd = parsed.read ? fds[1] : fds[0];

  auto *node = new (std::nothrow) PipeNode{nullptr, -1, callerFd, nullptr};
  if (node == nullptr) {
    close(fds[0]);
    close(fds[1]);
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }

  PipeListLock();
  pid_t pid = fork();
  if (pid == 0) RunPopenChild(path, argv, parsed, childFd);
  node->pid = pid;
  PipeListUnlock();

  close(childFd);
  if (pid < 0) {
    close(callerFd);
    delete node;
    KLIBC_ERR(ERR_FORK_FAILED);
    return nullptr;
  }
  // By default the caller's end stays open in programs the caller executes later.
  if (!parsed.keepCloexec) ClearCloexec(callerFd);

  node->stream = fdopen(callerFd, parsed.read ? "r" : "w");
  if (node->stream == nullptr) {
    int savedErrno = errno;
    close(callerFd);
    delete node;
    // Closing our end lets the child finish; it must not be left unreaped.
    int status;
    KLIBIProcWaitPid(pid, &status);
    errno = savedErrno;
    KLIBC_ERR(ERR_OPEN_FAILED);
    return nullptr;
  }

  PipeListLock();
  node->next = gPipeList;
  gPipeList = node;
  PipeListUnlock();
  return node->stream;
}

FILE *KLIBCPopen(const char *path, const char *mode, ...) {
  if (path == nullptr || mode == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  va_list args;
  va_start(args, mode);
  char **argv = KLIBIProcArgv(path, args);
  va_end(args);
  if (argv == nullptr) {
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  FILE *stream = KLIBCPopenV(path, mode, argv);
  std::free(argv);
  return stream;
}

int KLIBCPclose(FILE *stream) {
  if (stream == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  pid_t pid = -1;
  PipeListLock();
  for (PipeNode **link = &gPipeList; *link != nullptr; link = &(*link)->next) {
    PipeNode *node = *link;
    if (node->stream != stream) continue;
    // Closed while the lock is held, so no child forked meanwhile inherits the descriptor.
    std::fclose(stream);
    *link = node->next;
    pid = node->pid;
    delete node;
    break;
  }
  PipeListUnlock();
  if (pid < 0) {
    KLIBC_ERR(ERR_CHILD_WAIT);
    return -1;
  }

  int status = 0;
  if (KLIBIProcWaitPid(pid, &status) < 0) {
    if (errno == ECHILD) return 0;
    KLIBC_ERR(ERR_CHILD_WAIT);
    return -1;
  }
  return status;
}
