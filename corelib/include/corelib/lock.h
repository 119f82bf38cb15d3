// Named file locks shared by the appliance's programs.
//
// Each lock is a flock on a read-only lock file under /run/zarnsdk/lock. A thread's holds are kept in a
// thread-local table and are re-entrant: taking a lock the thread holds only counts the hold. A child
// process never inherits its parent's holds (a fork handler registered at program start empties the
// child's table; the parent's locks stay with the parent).
#pragma once

#include <cstdint>

// Selector bits, one per lock file.
inline constexpr std::uint32_t KLIBC_LOCK_ZARNINFO = 0x800;
inline constexpr std::uint32_t KLIBC_LOCK_PW = 0x10;
inline constexpr std::uint32_t KLIBC_LOCK_GR = 0x20;
inline constexpr std::uint32_t KLIBC_LOCK_RC = 0x80;
inline constexpr std::uint32_t KLIBC_LOCK_HOST = 0x100;
inline constexpr std::uint32_t KLIBC_LOCK_SMB = 0x40;
inline constexpr std::uint32_t KLIBC_LOCK_EXPORTS = 0x200;
inline constexpr std::uint32_t KLIBC_LOCK_NW = 0x400;
inline constexpr std::uint32_t KLIBC_LOCK_APPLE = 0x1000;
inline constexpr std::uint32_t KLIBC_LOCK_SNMP = 0x2000;
inline constexpr std::uint32_t KLIBC_LOCK_WIN = 0x4000;
inline constexpr std::uint32_t KLIBC_LOCK_TAPEBKP = 0x8000;
inline constexpr std::uint32_t KLIBC_LOCK_CONNECT = 0x10000;
inline constexpr std::uint32_t KLIBC_LOCK_USBIDMAP = 0x20000;
inline constexpr std::uint32_t KLIBC_LOCK_DUSERUID = 0x40000;
inline constexpr std::uint32_t KLIBC_LOCK_DUSERGID = 0x80000;
inline constexpr std::uint32_t KLIBC_LOCK_FSTAB = 0x100000;
inline constexpr std::uint32_t KLIBC_LOCK_HOTSWAP = 0x200000;
inline constexpr std::uint32_t KLIBC_LOCK_SPACE = 0x400000;
inline constexpr std::uint32_t KLIBC_LOCK_TTYS1 = 0x800000;
inline constexpr std::uint32_t KLIBC_LOCK_SRVMGR = 0x1000000;
inline constexpr std::uint32_t KLIBC_LOCK_ZARNMOUNT = 0x2000000;
inline constexpr std::uint32_t KLIBC_LOCK_LUNBKPTASK = 0x4000000;
inline constexpr std::uint32_t KLIBC_LOCK_LUNBKP_ENV = 0x8000000;
inline constexpr std::uint32_t KLIBC_LOCK_PKG = 0x10000000;
inline constexpr std::uint32_t KLIBC_LOCK_FTP_CURRLOG = 0x20000000;
inline constexpr std::uint32_t KLIBC_LOCK_SSHD_REFERNCE = 0x40000000;
inline constexpr std::uint32_t KLIBC_LOCK_SFTP_CURRLOG = 0x80000000;

// Lock operation, in the low four bits of a request.
inline constexpr std::uint32_t KLIBC_LOCK_SHARED = 0x1;
inline constexpr std::uint32_t KLIBC_LOCK_EXCLUSIVE = 0x2;
inline constexpr std::uint32_t KLIBC_LOCK_NONBLOCK = 0x4;

// Takes every lock whose bit is in request (bits ORed with an operation), all or nothing: a failed attempt
// releases what it took. The operation is one of
//   1 (shared) and 2 (exclusive): each flock waits inside the call until the lock is granted, for as long
//     as that takes; seconds does not limit that wait;
//   5 (shared, non-blocking) and 6 (exclusive, non-blocking): a lock held elsewhere fails the attempt.
// A failed attempt (a lock held elsewhere with 5 or 6, or a lock file that cannot be opened) is retried
// every 50 ms while the time budget lasts: seconds -1 is no limit, 0 one attempt only, another negative
// value one attempt and one pause; the last attempt comes when the pauses add up to the budget.
// Returns 0 when all are held, -1 otherwise: ERR_BAD_PARAMETERS for any other operation (0, 3, 4, 7 or
// 8 and above, which would otherwise retry for ever), ERR_OPEN_FAILED when a missing lock file cannot be
// created (KLIBCFileLockCheckDir), ERR_LOCK_FAILED when the budget ran out or a shared non-blocking hold
// is asked to become exclusive non-blocking.
int KLIBCFileLock(std::uint32_t request, int seconds);

// Drops one hold of each given lock this thread holds; the last hold unlocks and closes the lock file.
// Returns 0, or -1 when releasing one failed (ERR_UNLOCK_FAILED).
int KLIBCFileUnlock(std::uint32_t bits);

// Creates every missing lock file (mode 0444); a link or another user's file at a lock file's name is
// replaced (corelib/shared_file.h). The lock directory itself must exist.
// Returns 0 when all exist, -1 otherwise (ERR_OPEN_FAILED).
int KLIBCFileLockCheckDir();

// For the process runner's child side: closes this thread's open lock files and zeroes their hold
// counts, leaving their modes. The parent's locks are not released.
void KLIBIFileLockCloseHeld();

// This thread's view of the lock with the given bit: returns 1 when it holds it (lock file open), else 0;
// count and mode (either may be null) receive the hold count and the operation it was taken with.
int KLIBIFileLockState(std::uint32_t bit, int *count, int *mode);
