// The boot lock's semaphore, in a private IPC namespace so the host's lock (the key is shared with
// every program of an appliance) is never touched. On this host the boot-partition test is false, so
// the install count is not involved (the scenario tests cover it).
#include <poll.h>
#include <sched.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "corelib/boot.h"

namespace {

// Runs body in a child process with its own IPC namespace; body's return value is the exit code.
int InIpcNamespace(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWIPC) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int SemValue() {
  int id = semget(ZARN_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

class BootLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private IPC namespace needs root";
  }
};

TEST_F(BootLock, FirstUseCreatesTheSetFreeAndLaterUsesKeepItsValue) {
  EXPECT_EQ(InIpcNamespace([] {
              if (ZARNBootSemGet(nullptr) != 0) return 1;
              int id = -1;
              if (ZARNBootSemGet(&id) != 1 || id < 0) return 2;
              semid_ds ds{};
              if (semctl(id, 0, IPC_STAT, &ds) != 0 || (ds.sem_perm.mode & 0777) != 0666 || ds.sem_nsems != 1) return 3;
              if (SemValue() != 1) return 4;
              if (ZARNBootSemWait() != 1 || SemValue() != 0) return 5;
              int again = -1;
              if (ZARNBootSemGet(&again) != 1 || again != id || SemValue() != 0) return 6;
              if (ZARNBootSemSignal() != 1 || SemValue() != 1) return 7;
              return 0;
            }),
            0);
}

TEST_F(BootLock, SecondProcessWaitsForTheHolder) {
  EXPECT_EQ(InIpcNamespace([] {
              if (ZARNBootSemWait() != 1) return 1;
              int pipeFd[2];
              if (pipe(pipeFd) != 0) return 2;
              pid_t waiter = fork();
              if (waiter == 0) {
                int ok = ZARNBootSemWait();
                char c = ok ? 'A' : 'F';
                (void)!write(pipeFd[1], &c, 1);
                _exit(ZARNBootSemSignal() ? 0 : 1);
              }
              pollfd p{pipeFd[0], POLLIN, 0};
              if (poll(&p, 1, 300) != 0) return 3;  // still waiting while the lock is held
              if (ZARNBootSemSignal() != 1) return 4;
              char c = 0;
              if (read(pipeFd[0], &c, 1) != 1 || c != 'A') return 5;
              int status = 0;
              waitpid(waiter, &status, 0);
              return WIFEXITED(status) && WEXITSTATUS(status) == 0 && SemValue() == 1 ? 0 : 6;
            }),
            0);
}

TEST_F(BootLock, KernelGivesBackTheLockOfAHolderThatDies) {
  EXPECT_EQ(InIpcNamespace([] {
              pid_t holder = fork();
              if (holder == 0) _exit(ZARNBootLockAcquire() == 1 && SemValue() == 0 ? 0 : 1);
              int status = 0;
              waitpid(holder, &status, 0);
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
              return SemValue() == 1 ? 0 : 2;
            }),
            0);
}

TEST_F(BootLock, ReleaseWithoutBootPartitionsOnlySignals) {
  EXPECT_EQ(InIpcNamespace([] {
              if (ZARNBootLockAcquire() != 1 || SemValue() != 0) return 1;
              return ZARNBootLockRelease() == 1 && SemValue() == 1 ? 0 : 2;
            }),
            0);
}

}  // namespace
