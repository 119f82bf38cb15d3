/*
 * Checks the named lock files taken with KLIBCFileLock and released with KLIBCFileUnlock, looking
 * from outside through flock on freshly opened descriptors. Holds are counted per lock and per
 * thread: a repeated request raises the count, each unlock drops it by one, and only the last
 * unlock frees the file. A request naming several locks succeeds or fails as a whole. The second
 * argument of KLIBCFileLock is how long to keep retrying, in seconds, as the budget test measures.
 * The lock directory must exist before any lock is taken.
 */
#include "corelib/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corelib/error.h"
#include "corelib/file.h"

namespace {

constexpr const char kLockDir[] = "/run/zarnsdk/lock";
constexpr const char kPwLock[] = "/run/zarnsdk/lock/lock_pw";
constexpr const char kPkgLock[] = "/run/zarnsdk/lock/lock_pkg";

// The lock files live at their fixed place under /run. Each test gets a fresh tmpfs there, inside a
// private mount namespace, so the host's /run is never touched.
class LockTest : public ::testing::Test {
 protected:
  // Runs once for the suite and only records why to skip. unshare moves the process into its own
  // mount namespace, and remounting / recursively private stops the mounts that follow from
  // spreading back out.
  static void SetUpTestSuite() {
    struct stat run;
    if (geteuid() != 0) {
      skipReason_ = "needs root for a private mount namespace over /run";
    } else if (stat("/run", &run) != 0 || !S_ISDIR(run.st_mode)) {
      skipReason_ = "this machine has no /run folder to mount a private one over";
    } else if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipReason_ = "cannot make a private mount namespace";
    }
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    // Each test mounts its own tmpfs, so lock files never carry over from one test to the next.
    // mounted_ tells TearDown whether there is something to detach, since an ASSERT can end SetUp
    // before this point.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "size=1m"), 0);
    mounted_ = true;
    // The lock directory and its parent are made here because KLIBCFileLockCheckDir does not
    // create the directory, as the first test shows.
    ASSERT_EQ(mkdir("/run/zarnsdk", 0755), 0);
    ASSERT_EQ(mkdir(kLockDir, 0755), 0);
  }

  void TearDown() override {
    // Each unlock drops one level of a hold, so two calls clear the holds tests take twice.
    // MNT_DETACH lets the unmount succeed even with descriptors still open under it.
    KLIBCFileUnlock(0xFFFFFFF0u);
    KLIBCFileUnlock(0xFFFFFFF0u);
    if (mounted_) umount2("/run", MNT_DETACH);
  }

  // Whether another open file description could take path exclusively right now.
  static bool FreeForOthers(const char *path) {
    // A new open gives a separate open file description, and flock locks belong to descriptions,
    // so this competes with the library's hold even from the same process. LOCK_NB keeps it from
    // waiting, and close drops its trial lock. A file that cannot be opened counts as not free.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  // Takes path with its own open file description, as another process would.
  static int HoldAsOther(const char *path, int operation) {
    // Returns the descriptor still holding the lock, which the caller closes to release it, or -1
    // if the lock is busy. A failed open also returns its negative result.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, operation | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Set once by SetUpTestSuite and read by every SetUp; it is non-empty only when the suite must
  // skip.
  static std::string skipReason_;
  bool mounted_ = false;
};

std::string LockTest::skipReason_;

// With the directory present, the call fills it with 28 regular files, each with mode 0444. On a
// fresh tmpfs without the directory, both the check and a lock request fail with ERR_OPEN_FAILED.
TEST_F(LockTest, CheckDirCreatesReadOnlyLockFiles) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kLockDir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 28);
  struct stat st;
  ASSERT_EQ(stat("/run/zarnsdk/lock/lock_sshd_refernce", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_EQ(stat("/run/zarnsdk/lock/lock_zarninfo", &st), 0);

  // mounted_ is cleared while no tmpfs is mounted, so a failing ASSERT cannot make TearDown detach
  // the namespace's underlying /run.
  ASSERT_EQ(umount2("/run", MNT_DETACH), 0);
  mounted_ = false;
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "size=1m"), 0);
  mounted_ = true;
  EXPECT_EQ(KLIBCFileLockCheckDir(), -1) << "the lock directory itself is not created";
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
}

// Exclusive, then shared, on PW gives count 2 and mode 2: the second request only counts and keeps
// the exclusive mode. The file stays busy to others until the count reaches 0, and an unlock with
// nothing held still returns 0.
TEST_F(LockTest, HoldsAreReentrant) {
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE, 0), 0);
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED, 0), 0);
  int count = 0, mode = 0;
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_PW, &count, &mode), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mode, 2) << "a re-entrant hold keeps the first mode";
  EXPECT_FALSE(FreeForOthers(kPwLock));

  EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_PW), 0);
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_PW, &count, nullptr), 1);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(FreeForOthers(kPwLock));

  EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_PW), 0);
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_PW, &count, nullptr), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(FreeForOthers(kPwLock));
  EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_PW), 0) << "releasing a lock not held does nothing";
}

// PW is held shared, so a later exclusive request that includes it fails with ERR_LOCK_FAILED
// instead of upgrading. Both PW and GR end with count 1, as before the request.
TEST_F(LockTest, SharedNonBlockingHoldIsNotMadeExclusive) {
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED | KLIBC_LOCK_NONBLOCK, 0), 0);
  // The refusal also undoes the re-entrant hold it had counted on another lock in the same request.
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_GR | KLIBC_LOCK_EXCLUSIVE, 0), 0);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_GR | KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE | KLIBC_LOCK_NONBLOCK, 5), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_LOCK_FAILED);
  int count = 0;
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_PW, &count, nullptr), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_GR, &count, nullptr), 1);
  EXPECT_EQ(count, 1);
}

// Another description holds PW exclusively. A budget of 0 fails at once, a budget of 1 fails only
// after at least 1000 ms of retries, and PKG in the same failed request is neither counted nor
// left locked.
TEST_F(LockTest, LockHeldElsewhereFailsWithinTheBudget) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  int other = HoldAsOther(kPwLock, LOCK_EX);
  ASSERT_GE(other, 0);

  KLIBCErrSet(0, nullptr, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE | KLIBC_LOCK_NONBLOCK, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_LOCK_FAILED);
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED | KLIBC_LOCK_NONBLOCK, 1), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
      << "a one-second budget keeps retrying for a second";

  // All or nothing: the free lock of the same request is not kept.
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PKG | KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE | KLIBC_LOCK_NONBLOCK, 0), -1);
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_PKG, nullptr, nullptr), 0);
  EXPECT_TRUE(FreeForOthers(kPkgLock));

  // Released while we wait: the retry picks it up.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(other);
  });
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PKG | KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE | KLIBC_LOCK_NONBLOCK, 5), 0);
  release.join();
  EXPECT_FALSE(FreeForOthers(kPwLock));
}

// A shared hold elsewhere does not block a shared request, even a non-blocking one with no budget.
TEST_F(LockTest, SharedHoldsCoexist) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  int other = HoldAsOther(kPwLock, LOCK_SH);
  ASSERT_GE(other, 0);
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED | KLIBC_LOCK_NONBLOCK, 0), 0);
  close(other);
}

TEST_F(LockTest, ThreadsContendLikeProcesses) {
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE, 0), 0);
  int rc = 0, code = 0, heldThere = 1;
  // The second thread sees no hold of its own and is refused with ERR_LOCK_FAILED, just as an
  // outside process would be.
  std::thread([&] {
    heldThere = KLIBIFileLockState(KLIBC_LOCK_PW, nullptr, nullptr);
    rc = KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE | KLIBC_LOCK_NONBLOCK, 0);
    code = KLIBCErrGet();
  }).join();
  EXPECT_EQ(heldThere, 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, ERR_LOCK_FAILED);
}

// Runs check in a forked child; the child's exit status is its result.
template <typename F>
int InChild(F check) {
  // _exit passes the callable's int as the exit status, so only its low 8 bits reach the parent. A
  // failed wait or a child ended by a signal gives -1.
  pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// PW is taken twice, once together with PKG. The child sees count and mode 0 for both and cannot
// take PW itself. Afterwards the parent still reports PW held with count 2.
TEST_F(LockTest, ForkedChildDoesNotInheritHolds) {
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_PKG | KLIBC_LOCK_EXCLUSIVE, 0), 0);
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE, 0), 0);
  EXPECT_EQ(InChild([] {
              int count = -1, mode = -1;
              if (KLIBIFileLockState(KLIBC_LOCK_PW, &count, &mode) != 0 || count != 0 || mode != 0) return 1;
              if (KLIBIFileLockState(KLIBC_LOCK_PKG, nullptr, nullptr) != 0) return 2;
              // The child really is an outsider: the parent's lock keeps it out.
              if (KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_EXCLUSIVE | KLIBC_LOCK_NONBLOCK, 0) != -1) return 3;
              return 0;
            }),
            0);
  // The child closing its copies did not release the parent's lock.
  EXPECT_FALSE(FreeForOthers(kPwLock));
  int count = 0;
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_PW, &count, nullptr), 1);
  EXPECT_EQ(count, 2);
}

// In the child, KLIBIFileLockCloseHeld drops GR's count to 0 and frees the file for others, yet
// the recorded mode stays 2. The parent's shared PW hold survives the child and still keeps an
// exclusive taker out.
TEST_F(LockTest, CloseHeldForChildrenKeepsModes) {
  ASSERT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED, 0), 0);
  EXPECT_EQ(InChild([] {
              // What the process runner does in a child it starts with a fresh set of locks.
              KLIBCFileLock(KLIBC_LOCK_GR | KLIBC_LOCK_EXCLUSIVE, 0);
              KLIBIFileLockCloseHeld();
              int count = -1, mode = -1;
              if (KLIBIFileLockState(KLIBC_LOCK_GR, &count, &mode) != 0 || count != 0 || mode != 2) return 1;
              return FreeForOthers("/run/zarnsdk/lock/lock_gr") ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(FreeForOthers(kPwLock));
  EXPECT_EQ(KLIBIFileLockState(KLIBC_LOCK_PW, nullptr, nullptr), 1);
}

TEST_F(LockTest, RefusesBadRequests) {
  // Each of these values in the low bits, ORed onto the PW bit, is refused with
  // ERR_BAD_PARAMETERS.
  for (std::uint32_t op : {0u, 3u, 4u, 7u, 8u, 0xFu}) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | op, 0), -1) << op;
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
  }
}

// A limit of -2 behaves like 0: the lock is taken at once when free, and one failed try ends with
// ERR_LOCK_FAILED when another description holds it exclusively.
TEST_F(LockTest, NegativeLimitOtherThanNoLimitStillTriesOnce) {
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED, -2), 0);
  EXPECT_EQ(KLIBCFileUnlock(KLIBC_LOCK_PW), 0);
  int other = HoldAsOther(kPwLock, LOCK_EX);
  ASSERT_GE(other, 0);
  KLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_SHARED | KLIBC_LOCK_NONBLOCK, -2), -1);
  EXPECT_EQ(KLIBCErrGet(), ERR_LOCK_FAILED);
  close(other);
}

}  // namespace
