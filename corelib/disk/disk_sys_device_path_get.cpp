/*
 * Fills szPath with the system disk's device path, chosen by whether RAID support is configured,
 * and returns -1 only for a null or empty buffer.
 */
#include "corelib/facts.h"
#include "corelib/log.h"
#include "corelib/strutil.h"

static constexpr const char kLogUnit[] = "disk/disk_sys_device_path_get";

int KLIBCDiskSysDevicePathGet(char *szPath, std::size_t cb) {
  if (szPath == nullptr || cb == 0) {
    ZLOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  if (KLIBCConfSupportRaid()) {
    KLIBCStrCopy(szPath, cb, "/dev/md0");
  } else {
    // The format yields "/dev/sda1", the first partition of the first disk.
    KLIBCStrFormat(szPath, cb, "%s/%sa1", "/dev", "sd");
  }
  return 0;
}
