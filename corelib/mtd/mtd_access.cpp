/*
 * Wraps Linux MTD character-device ioctls: opening, querying device info, erasing all or part of a
 * device, locking and unlocking, setting geometry and FIS entries, and reading the FIS table.
 * Operations that open the device themselves keep the descriptor in a UniqueFd, so it is closed on
 * every return path, and all requests go through Request, which repeats an ioctl interrupted by a
 * signal. Whole-device erase and lock first query the size with MEMGETINFO and then cover offset 0
 * up to that size. The range erase instead works on a descriptor the caller opened and checks the
 * range against the queried size.
 */
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "corelib/log.h"
#include "corelib/mtd.h"
#include "corelib/proc.h"
#include "corelib/raii.h"

// The request codes are the kernel's encoding of direction, type 'M', number and record size.
static_assert(ZARN_MTD_MEMGETINFO == _IOR('M', 1, mtd_info_user));
static_assert(ZARN_MTD_MEMERASE == _IOW('M', 2, erase_info_user));
static_assert(ZARN_MTD_MEMLOCK == _IOW('M', 5, erase_info_user));
static_assert(ZARN_MTD_MEMUNLOCK == _IOW('M', 6, erase_info_user));
static_assert(ZARN_MTD_SET_GEOMETRY == _IOW('M', 0x16, ZARN_MTD_GEOMETRY));
static_assert(ZARN_MTD_SET_FIS_ENTRY == _IOW('M', 0x17, ZARN_MTD_FIS_REQUEST));

namespace {

// Added to every open in this file; O_LARGEFILE lets offsets beyond 2 GiB be addressed on 32-bit
// builds.
constexpr int kOpenFlags = O_LARGEFILE | O_CLOEXEC;

// "<operation>(<line>)<text>" for the steps shared by several operations.
#define MTD_LOG(op, fmt, ...) \
  KLIBCLogLine(LOG_ERR, KLIBCLogShape::kOperationLine, (op), __LINE__, false, fmt __VA_OPT__(, ) __VA_ARGS__)

int Request(int fd, unsigned long request, void *arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

UniqueFd OpenReadWrite(const char *op, const char *szPath) {
  UniqueFd fd(::open(szPath, O_RDWR | kOpenFlags));
  if (!fd) MTD_LOG(op, ": fail to open mtd device %s, errno = %d", szPath, errno);
  return fd;
}

bool GetInfo(const char *op, int fd, const char *szPath, mtd_info_user *info) {
  *info = {};
  if (Request(fd, ZARN_MTD_MEMGETINFO, info) == 0) return true;
  MTD_LOG(op, ": Could not get MTD device info for %s, errno = %d", szPath, errno);
  return false;
}

}  // namespace

int ZARNMTDOpenPartition(const char *szPath, int flags) {
  if (szPath == nullptr) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  // The caller's flags are combined with kOpenFlags, and the caller owns and must close the
  // returned descriptor.
  int fd = ::open(szPath, flags | kOpenFlags);
  if (fd < 0) ZLOG_OP(LOG_ERR, ": fail to open mtd device %s, errno = %d", szPath, errno);
  return fd;
}

int ZARNMTDGetDeviceInfo(const char *szPath, void *buf, int cb) {
  // cb must be at least one mtd_info_user, because the ioctl writes a whole record into buf.
  if (szPath == nullptr || buf == nullptr || cb < static_cast<int>(sizeof(mtd_info_user))) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  // The whole buffer, including any bytes beyond the record, is zeroed before the request.
  std::memset(buf, 0, static_cast<size_t>(cb));
  UniqueFd fd(::open(szPath, O_RDONLY | kOpenFlags));
  if (!fd) {
    ZLOG_OP(LOG_ERR, ": fail to open mtd device, errno = %d", errno);
    return -1;
  }
  if (Request(fd.get(), ZARN_MTD_MEMGETINFO, buf) != 0) {
    ZLOG_OP(LOG_ERR, ": fail to get mtd size, errno = %d", errno);
    return -1;
  }
  return 0;
}

int ZARNMTDErasePartition(const char *szPath) {
  if (szPath == nullptr) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  UniqueFd fd = OpenReadWrite(__func__, szPath);
  mtd_info_user info;
  if (!fd || !GetInfo(__func__, fd.get(), szPath, &info)) return -1;
  // Covers the device from offset 0 through info.size bytes, so every erase block is erased.
  erase_info_user range{0, info.size};
  if (Request(fd.get(), ZARN_MTD_MEMERASE, &range) != 0) {
    ZLOG_PLAIN(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szPath, errno);
    return -1;
  }
  return 0;
}

int ZARNMTDErasePartitionRange(int fd, const char *szPath, uint32_t start, uint32_t length) {
  // This function neither opens nor closes fd; szPath is used only in log messages.
  if (szPath == nullptr || length == 0 || fd < 0) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  mtd_info_user info;
  if (!GetInfo(__func__, fd, szPath, &info)) return -1;
  // In 64 bits, so that a range wrapping around 4 GiB is refused too.
  if (start >= info.size || length > info.size || uint64_t{start} + length > info.size) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  erase_info_user range{start, length};
  if (Request(fd, ZARN_MTD_MEMERASE, &range) != 0) {
    ZLOG_PLAIN(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szPath, errno);
    return -1;
  }
  return 0;
}

int ZARNMTDILock(const char *szPath, int fLock) {
  if (szPath == nullptr) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  UniqueFd fd = OpenReadWrite(__func__, szPath);
  mtd_info_user info;
  if (!fd || !GetInfo(__func__, fd.get(), szPath, &info)) return -1;
  erase_info_user range{0, info.size};
  // Only fLock equal to 1 locks; 0 or any other value unlocks the whole device.
  if (Request(fd.get(), fLock == 1 ? ZARN_MTD_MEMLOCK : ZARN_MTD_MEMUNLOCK, &range) != 0) {
    ZLOG_PLAIN(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szPath, errno);
    return -1;
  }
  return 0;
}

int ZARNMTDUnlock(const char *szPath) { return ZARNMTDILock(szPath, 0); }

int ZARNMTDModifyPartitionSize(const char *szPath, uint32_t start, uint32_t size) {
  if (szPath == nullptr) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  UniqueFd fd = OpenReadWrite(__func__, szPath);
  if (!fd) return -1;
  // start and size are passed unchecked; the kernel decides whether the geometry is accepted.
  ZARN_MTD_GEOMETRY geometry{start, size};
  if (Request(fd.get(), ZARN_MTD_SET_GEOMETRY, &geometry) != 0) {
    ZLOG_PLAIN(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szPath, errno);
    return -1;
  }
  return 0;
}

int ZARNMTDModifyFISEntry(const char *szPath, const ZARN_MTD_FIS_REQUEST *pEntry) {
  if (szPath == nullptr || pEntry == nullptr) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  UniqueFd fd = OpenReadWrite(__func__, szPath);
  if (!fd) return -1;
  ZARN_MTD_FIS_REQUEST request = *pEntry;  // the request's argument is not const
  if (Request(fd.get(), ZARN_MTD_SET_FIS_ENTRY, &request) != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, szPath, errno);
    return -1;
  }
  return 0;
}

// Called with buf null and cb 0, it only counts the entries and reports the bytes needed; with a
// buffer, it also copies each entry into buf in order.
int ZARNMTDGetPartitionInfo(const char *szPath, void *buf, int cb, int *pcbNeeded) {
  bool sizing = buf == nullptr;
  if (szPath == nullptr || pcbNeeded == nullptr || (!sizing && cb < 1) || (sizing && cb != 0)) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  UniqueFd fd(::open(szPath, O_RDONLY | kOpenFlags));
  if (!fd) {
    ZLOG_OP(LOG_ERR, ": fail to open mtd device, errno = %d", errno);
    return -1;
  }
  auto *out = static_cast<unsigned char *>(buf);
  unsigned char entry[ZARN_FIS_ENTRY_SIZE];
  for (int count = 0;;) {
    errno = 0;  // an end of device before the end entry reports 0
    // Anything other than a whole entry, whether a short read, the end of the device or an error,
    // fails the call.
    if (KLIBIReadAll(fd.get(), entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) {
      ZLOG_OP(LOG_ERR, ": failed to read from %s(errno = %d)", szPath, errno);
      return -1;
    }
    // An entry whose first byte is 0xFF ends the table; the entry itself is neither counted nor
    // copied. For example, with three entries before it, the call returns 3 and sets *pcbNeeded to
    // 3 * ZARN_FIS_ENTRY_SIZE.
    if (entry[0] == 0xFF) {
      *pcbNeeded = count * ZARN_FIS_ENTRY_SIZE;
      return count;
    }
    ++count;
    if (sizing) continue;
    // A buffer that is too small fails rather than truncating, and *pcbNeeded is then left unset;
    // for example, cb of two entries fails when the third entry is read.
    if (static_cast<long long>(count) * ZARN_FIS_ENTRY_SIZE > cb) {
      ZLOG_OP(LOG_ERR, ": not enough memory");
      return -1;
    }
    std::memcpy(out + static_cast<size_t>(count - 1) * ZARN_FIS_ENTRY_SIZE, entry, sizeof entry);
  }
}
