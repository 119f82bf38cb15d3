#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>

#include "corelib/boot.h"
#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/raii.h"

static constexpr const char kLogUnit[] = "boot/boot_lock";

namespace {

constexpr int kSemMode = 0666;

// Locks taken by ZARNBootPartitionAccess in this process and not yet given back.
int gLocksHeld = 0;

// One operation on semaphore 0 with the undo flag, so the kernel gives the lock back when the
// process dies while holding it.
int SemOperation(short delta) {
  int semId = -1;
  if (!ZARNBootSemGet(&semId)) {
    ZLOG_PLAIN(LOG_ERR, "ZARNBootSemGet fail\n");
    return 0;
  }
  sembuf op{0, delta, SEM_UNDO};
  int rc;
  do {
    rc = semop(semId, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ZLOG_PLAIN(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
    return 0;
  }
  return 1;
}

// Writes "1" or "0" to the install count. False after logging what failed.
bool WriteInstallFlag(char value, const char *szFailure) {
  UniqueFd fd(open(SZF_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
  if (!fd) {
    ZLOG_PLAIN(LOG_ERR, "%s(%d): failed to open %s", kLogUnit, __LINE__, SZF_INSTALL_FLAG);
    return false;
  }
  if (KLIBCProcWrite(fd.get(), &value, 1) != 1) {
    ZLOG_PLAIN(LOG_ERR, "%s(%d): failed to %s refcnt on %s", kLogUnit, __LINE__, szFailure, SZF_INSTALL_FLAG);
    return false;
  }
  return true;
}

int TryMount(const char *szDevice, const char *szDir, const char *szType) {
  return mount(szDevice, szDir, szType, MS_SILENT, nullptr) == 0 ? 0 : errno;
}

}  // namespace

int ZARNBootSemGet(int *pSemId) {
  if (pSemId == nullptr) return 0;
  int semId = semget(ZARN_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | kSemMode);
  if (semId >= 0) {
    if (semctl(semId, 0, SETVAL, 1) != 0) return 0;
  } else if (errno == EEXIST) {
    semId = semget(ZARN_BOOT_SEM_KEY, 1, kSemMode);
    if (semId < 0) return 0;
  } else {
    return 0;
  }
  *pSemId = semId;
  return 1;
}

int ZARNBootSemWait() {
  if (SemOperation(-1)) return 1;
  ZLOG_PLAIN(LOG_ERR, "Wait fail");
  return 0;
}

int ZARNBootSemSignal() { return SemOperation(1); }

int ZARNBootLockAcquire() {
  if (!ZARNBootSemWait()) return 0;
  if (!KLIBCManutilIsUsbBoot()) return 1;
  if (!WriteInstallFlag('1', "inc")) {
    (void)ZARNBootSemSignal();
    return 0;
  }
  return 1;
}

int ZARNBootLockRelease() {
  int result = 1;
  if (KLIBCManutilIsUsbBoot() && !WriteInstallFlag('0', "dec")) result = 0;
  if (!ZARNBootSemSignal()) ZLOG_PLAIN(LOG_ERR, "Signal fail");
  return result;
}

int ZARNBootMountPointCheck(const char *szDir) {
  struct stat st {};
  if (szDir == nullptr || lstat(szDir, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 ? 0 : -1;
}

int ZARNBootDevMount(const char *szDevice, const char *szDir) {
  if (szDevice == nullptr || szDir == nullptr || KLIBCExec("/bin/mkdir", "-p", szDir) != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s(%d): failed to mkdir.", kLogUnit, __LINE__);
    return -1;
  }
  // The mount point lives in a shared directory: one planted by another user (or a link) could move
  // the mount elsewhere.
  if (ZARNBootMountPointCheck(szDir) != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s(%d): %s is not a directory of root, not mounting there", kLogUnit, __LINE__, szDir);
    return -1;
  }
  int err = TryMount(szDevice, szDir, "ext2");
  if (err == 0) return 0;
  if (err == EBUSY) return -1;
  err = TryMount(szDevice, szDir, "vfat");
  if (err == 0) return 0;
  if (err == EBUSY) return -1;
  ZLOG_PLAIN(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kLogUnit, __LINE__, szDevice, szDir,
             err);
  return -1;
}

int ZARNBootPartitionAccess(const char *szDevice, int fOpen) {
  const char *device = szDevice ? szDevice : SZ_DEV_BOOT_PARTITION;
  if (fOpen == 1) {
    // Mounting goes ahead even when the lock could not be taken; only a lock that was taken is given
    // back, or the semaphore would count above 1 and let two writers in.
    bool held = ZARNBootLockAcquire() == 1;
    if (ZARNBootDevMount(device, SZD_BOOT_MOUNT) != 0) {
      if (held) ZARNBootLockRelease();
      return -1;
    }
    if (held) ++gLocksHeld;
    return 0;
  }
  umount(SZD_BOOT_MOUNT);
  if (gLocksHeld > 0) {
    --gLocksHeld;
    ZARNBootLockRelease();
  }
  return 0;
}

int ZARNBootPartitionUnlock() { return ZARNBootPartitionAccess(SZ_DEV_BOOT_PARTITION, 1); }

int ZARNBootPartitionLock() { return ZARNBootPartitionAccess(SZ_DEV_BOOT_PARTITION, 0); }
