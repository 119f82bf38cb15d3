// The thread-local table of named file locks and the fork handler that keeps children from inheriting
// holds.
#include "corelib/lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/shared_file.h"

namespace {

static constexpr const char kLogUnit[] = "file_lock";

struct KLIBI_FILE_LOCK {
  std::FILE *stream;  // open while this thread holds the lock
  const char *path;
  std::uint32_t bit;  // 0 ends the table
  int count;          // re-entrant holds
  int mode;           // operation it was taken with
};

constexpr std::uint32_t kOperationMask = 0xF;
constexpr mode_t kLockFileMode = 0444;
constexpr int kRetrySleepMs = 50;
constexpr long long kRetryHundredths = kRetrySleepMs / 10;

// Constant-initialised per thread: no constructor, each thread opens its own lock-file streams, so two
// threads contend for a lock like two processes do.
constinit thread_local KLIBI_FILE_LOCK tLockTable[] = {
    {nullptr, "/run/zarnsdk/lock/lock_zarninfo", KLIBC_LOCK_ZARNINFO, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_pw", KLIBC_LOCK_PW, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_gr", KLIBC_LOCK_GR, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_rc", KLIBC_LOCK_RC, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_host", KLIBC_LOCK_HOST, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_smb", KLIBC_LOCK_SMB, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_exports", KLIBC_LOCK_EXPORTS, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_nw", KLIBC_LOCK_NW, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_apple", KLIBC_LOCK_APPLE, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_snmp", KLIBC_LOCK_SNMP, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_win", KLIBC_LOCK_WIN, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_tapebkp", KLIBC_LOCK_TAPEBKP, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_connect", KLIBC_LOCK_CONNECT, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_usbidmap", KLIBC_LOCK_USBIDMAP, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_duseruid", KLIBC_LOCK_DUSERUID, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_dusergid", KLIBC_LOCK_DUSERGID, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_fstab", KLIBC_LOCK_FSTAB, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_hotswap", KLIBC_LOCK_HOTSWAP, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_space", KLIBC_LOCK_SPACE, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_ttys1", KLIBC_LOCK_TTYS1, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_srvmgr", KLIBC_LOCK_SRVMGR, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_zarnmount", KLIBC_LOCK_ZARNMOUNT, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_lunbkptask", KLIBC_LOCK_LUNBKPTASK, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_lunbkp_env", KLIBC_LOCK_LUNBKP_ENV, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_pkg", KLIBC_LOCK_PKG, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_ftp_currlog", KLIBC_LOCK_FTP_CURRLOG, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_sshd_refernce", KLIBC_LOCK_SSHD_REFERNCE, 0, 0},
    {nullptr, "/run/zarnsdk/lock/lock_sftp_currlog", KLIBC_LOCK_SFTP_CURRLOG, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};

// Undoes one attempt: drops the extra holds it added and unlocks what it opened.
void ReleaseAttempt(std::uint32_t opened, std::uint32_t reentered) {
  for (KLIBI_FILE_LOCK *e = tLockTable; e->bit != 0; ++e) {
    if ((reentered & e->bit) != 0) --e->count;
    if ((opened & e->bit) != 0) {
      flock(fileno(e->stream), LOCK_UN);
      std::fclose(e->stream);
      *e = KLIBI_FILE_LOCK{nullptr, e->path, e->bit, 0, 0};
    }
  }
}

enum class Attempt { kHeld, kRetry, kRefused };

Attempt TryLock(std::uint32_t bits, int operation) {
  std::uint32_t opened = 0, reentered = 0;
  bool allHeld = true;
  for (KLIBI_FILE_LOCK *e = tLockTable; e->bit != 0; ++e) {
    if ((bits & e->bit) == 0) continue;
    if (e->stream != nullptr) {
      // A shared non-blocking hold cannot be turned exclusive without dropping it; refuse rather than
      // pretend the caller is exclusive.
      if (e->mode == (LOCK_SH | LOCK_NB) && operation == (LOCK_EX | LOCK_NB)) {
        ReleaseAttempt(opened, reentered);
        return Attempt::kRefused;
      }
      ++e->count;
      reentered |= e->bit;
      continue;
    }
    std::FILE *stream = std::fopen(e->path, "re");
    if (stream == nullptr) {
      allHeld = false;
      continue;
    }
    e->stream = stream;
    e->count = 1;
    opened |= e->bit;
    if (flock(fileno(stream), operation) != 0) {
      ReleaseAttempt(opened, reentered);
      return Attempt::kRetry;
    }
    e->mode = operation;
  }
  if (allHeld) return Attempt::kHeld;
  ReleaseAttempt(opened, reentered);
  return Attempt::kRetry;
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Runs in the child right after fork. Closing the child's copy of a descriptor does not release the
// parent's flock (it stays on the parent's open file description); no flock call is made here.
void CloseTableInChild() {
  for (KLIBI_FILE_LOCK *e = tLockTable; e->bit != 0; ++e) {
    if (e->stream != nullptr) std::fclose(e->stream);
    *e = KLIBI_FILE_LOCK{nullptr, e->path, e->bit, 0, 0};
  }
}

// Registered at program start in every program that contains the lock table: any program that can hold
// one of these locks links this unit, so its children are always covered.
__attribute__((constructor)) void RegisterLockForkHandler() {
  int rc = pthread_atfork(nullptr, nullptr, CloseTableInChild);
  if (rc != 0) {
    errno = rc;
    ZLOG(LOG_ERR, "Failed to register fork handler (%m)");
  }
}

}  // namespace

int KLIBCFileLockCheckDir() {
  for (const KLIBI_FILE_LOCK *e = tLockTable; e->bit != 0; ++e) {
    // A lock file in use is kept (a new one would split the lock between two files); a link or a file
    // that is not this user's is replaced.
    if (KLIBCSharedFileTouch(e->path, kLockFileMode) != 0) return -1;
  }
  return 0;
}

int KLIBCFileLock(std::uint32_t request, int seconds) {
  const int operation = static_cast<int>(request & kOperationMask);
  const std::uint32_t bits = request & ~kOperationMask;
  // Any other operation makes every flock fail (or, for LOCK_UN, succeed without locking), which with no
  // time limit would retry for ever.
  if (operation != LOCK_SH && operation != LOCK_EX && operation != (LOCK_SH | LOCK_NB) &&
      operation != (LOCK_EX | LOCK_NB)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileLockCheckDir() != 0) return -1;

  // Hundredths of a second. A budget below zero other than "no limit" still gets its first attempt and
  // one pause before giving up.
  const bool unlimited = seconds == -1;
  const long long budget = seconds * 100LL;
  long long elapsed = 0;
  for (;;) {
    Attempt attempt = TryLock(bits, operation);
    if (attempt == Attempt::kHeld) return 0;
    if (attempt == Attempt::kRefused || budget == 0) break;
    SleepMs(kRetrySleepMs);
    elapsed += kRetryHundredths;
    if (!unlimited && elapsed > budget) break;
  }
  KLIBC_ERR(ERR_LOCK_FAILED);
  return -1;
}

int KLIBCFileUnlock(std::uint32_t bits) {
  int result = 0;
  for (KLIBI_FILE_LOCK *e = tLockTable; e->bit != 0; ++e) {
    if ((bits & e->bit) == 0 || e->stream == nullptr) continue;
    if (e->count > 1) {
      --e->count;
      continue;
    }
    if (flock(fileno(e->stream), LOCK_UN) != 0) {
      KLIBC_ERR(ERR_UNLOCK_FAILED);
      result = -1;
    }
    if (std::fclose(e->stream) != 0) result = -1;
    e->stream = nullptr;
    e->count = 0;
  }
  return result;
}

void KLIBIFileLockCloseHeld() {
  for (KLIBI_FILE_LOCK *e = tLockTable; e->bit != 0; ++e) {
    if (e->stream == nullptr) continue;
    std::fclose(e->stream);
    e->stream = nullptr;
    e->count = 0;
  }
}

int KLIBIFileLockState(std::uint32_t bit, int *count, int *mode) {
  for (const KLIBI_FILE_LOCK *e = tLockTable; e->bit != 0; ++e) {
    if (e->bit != bit) continue;
    if (count != nullptr) *count = e->count;
    if (mode != nullptr) *mode = e->mode;
    return e->stream != nullptr ? 1 : 0;
  }
  if (count != nullptr) *count = 0;
  if (mode != nullptr) *mode = 0;
  return 0;
}
