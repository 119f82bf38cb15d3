// The boot partition: a system-wide lock shared with every program of the appliance that writes a
// boot device, the kernel's install count, and the mount of the boot partition at the boot mount.
//
// The lock is a System V semaphore (one semaphore, key SZ_BOOT_SEM_KEY, mode 0666, 1 = free) taken
// with the undo flag, so the kernel gives it back when its holder dies. Callers pair every successful
// ZARNBootPartitionUnlock with one ZARNBootPartitionLock.
#pragma once

#include <sys/types.h>

inline constexpr key_t ZARN_BOOT_SEM_KEY = 0x09335808;
inline constexpr char SZ_DEV_BOOT_PARTITION[] = "/dev/zarnboot2";
inline constexpr char SZD_BOOT_MOUNT[] = "/tmp/bootmnt";
// Kernel install count: "1" raises it, "0" lowers it. Only on machines with boot partitions.
inline constexpr char SZF_INSTALL_FLAG[] = "/proc/sys/kernel/zarn_install_flag";

// Stores the lock's semaphore id in *pSemId, creating the set (value 1) when it does not exist yet.
// 1 when an id was obtained, 0 when not (null argument, or semget/semctl failed).
[[nodiscard]] int ZARNBootSemGet(int *pSemId);
// Takes the lock, waiting as long as it takes. 1 when held, 0 on failure (logged).
[[nodiscard]] int ZARNBootSemWait();
// Gives the lock back. 1 when given back, 0 on failure (logged).
[[nodiscard]] int ZARNBootSemSignal();

// Waits for the lock, then raises the install count on machines with boot partitions. 1 on success;
// 0 when the wait failed, or when the count could not be raised (the lock is then given back).
[[nodiscard]] int ZARNBootLockAcquire();
// Lowers the install count (machines with boot partitions), then gives the lock back whatever the
// count did. 1, or 0 when the count could not be lowered.
int ZARNBootLockRelease();

// Creates dir and mounts device on it, as ext2, else as vfat (silently). 0 when mounted, -1 when not:
// a mount point that is a link, not a directory or not root's is refused (logged), EBUSY is silent.
[[nodiscard]] int ZARNBootDevMount(const char *szDevice, const char *szDir);

// fOpen 1: takes the lock and mounts szDevice (null: SZ_DEV_BOOT_PARTITION) at SZD_BOOT_MOUNT. 0 when
// mounted, with the lock held (or, when it could not be taken, mounted without it); -1 when the mount
// failed, with the lock given back.
// Any other fOpen: unmounts SZD_BOOT_MOUNT and gives back the lock an earlier fOpen 1 of this process
// took (nothing when it could not take it); always 0.
int ZARNBootPartitionAccess(const char *szDevice, int fOpen);
// ZARNBootPartitionAccess(SZ_DEV_BOOT_PARTITION, 1).
[[nodiscard]] int ZARNBootPartitionUnlock();
// ZARNBootPartitionAccess(SZ_DEV_BOOT_PARTITION, 0); always 0.
int ZARNBootPartitionLock();

// 0 when szDir is a directory owned by root reached without a link (a mount point no other user can
// swap), else -1. A missing szDir also gives -1.
[[nodiscard]] int ZARNBootMountPointCheck(const char *szDir);
