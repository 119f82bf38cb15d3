/*
 * Writes the planned images onto their flash partitions and keeps the progress record. UPDTDoPatch
 * resizes when a row is short, refuses a plan whose marked rows leave the flash or overlap, and
 * checks that each marked row has an image file. For each marked row it then sets the device
 * window and runs TryUpdate (unlock, erase, copy, verify) up to kAttempts times, and sends the new
 * directory entry. The first change is preceded by recording the partitions, except in a group
 * update. Every window, erase and entry change is reported to the touch log that UPDTRollBack
 * reads. The erase loop, UPDTCopyFile and UPDTVerifyFile share gFlashProgress, which
 * UPDTFlashProgressReport maps onto 60 to 100.
 */
#include "flash_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "change_record.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "flash_plan.h"
#include "flash_write_internal.h"
#include "patch_tables.h"
#include "status_files.h"
#include "updater.h"

namespace {

constexpr char kDoPatch[] = "UPDTDoPatch";
constexpr int kAttempts = 3;
// The device's erase size must not exceed this step.
constexpr uint32_t kEraseStep = 0x80000;
constexpr size_t kWriteChunk = 16384;
constexpr size_t kVerifyChunk = 8192;
// Progress units: kEraseUnitsPerByte per erased byte, one per copied byte and one per verified
// byte. The total is kTotalPerByte times the bytes of the marked images.
constexpr double kTotalPerByte = 7.7;
constexpr int kEraseUnitsPerByte = 5;

// Opens path for a copy or comparison; an invalid or zero descriptor is logged and refused.
UniqueFd OpenForCopy(const char *op, const char *szPath, int flags) {
  UniqueFd fd(::open(szPath, flags | O_CLOEXEC | O_LARGEFILE));
  if (fd.get() <= 0) {
    int err = errno;
    FLASH_LOG(op, "open [%s] error: (%d) %s.", szPath, err, std::strerror(err));
    fd.reset();
  }
  return fd;
}

// Source, destination and cbBuffer bytes of buffer of a copy or comparison.
struct CopyEnds {
  UniqueFd src, dst;
  std::unique_ptr<unsigned char[]> buf;
};

bool OpenCopyEnds(const char *op, const char *szSrc, const char *szDst, int dstFlags, size_t cbBuffer,
                  CopyEnds *ends) {
  ends->src = OpenForCopy(op, szSrc, O_RDONLY);
  if (!ends->src) return false;
  ends->dst = OpenForCopy(op, szDst, dstFlags);
  if (!ends->dst) return false;
  // The allocation uses nothrow, so a failure is logged and returned as false instead of thrown.
  ends->buf.reset(new (std::nothrow) unsigned char[cbBuffer]);
  if (!ends->buf)
    FLASH_LOG(op, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbBuffer), errno, std::strerror(errno));
  return static_cast<bool>(ends->buf);
}

// One read of up to cb bytes; -1 (logged) when the read fails or sets errno.
ssize_t ReadChunk(const char *op, int fd, const char *szPath, unsigned char *buf, size_t cb) {
  // errno is cleared first, so a read that returns data but sets errno still counts as failed.
  errno = 0;
  ssize_t n = ::read(fd, buf, cb);
  if (n < 0 || errno != 0) {
    int err = errno;
    FLASH_LOG(op, "read file [%s] error: (%d) %s.", szPath, err, std::strerror(err));
    return -1;
  }
  return n;
}

void LogLengthMismatch(const char *op, const char *szSrc, int64_t cbDone, int64_t cbExpected) {
  // Only logged: the callers still return 0 on a short source.
  if (cbDone != cbExpected)
    FLASH_LOG(op, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSrc, static_cast<long long>(cbDone),
              static_cast<long long>(cbExpected), errno, std::strerror(errno));
}

// kRetry starts another attempt. kFail ends the row with the "counts failed" log, and kFailQuiet
// ends it without that log.
enum class Attempt { kDone, kRetry, kFail, kFailQuiet };

// Erase, copy and verification of the marked row i on szDevice.
Attempt TryUpdate(int i, const char *szDevice, int attempt, int64_t cbEarlierRows) {
  const UPDT_PATCH_INFO &row = gPatchInfo[i];
  // Each attempt restarts from the erase credit plus the copy and verify units of the finished
  // rows, which drops the partial copy and verification of a failed attempt.
  gFlashProgress.running = gFlashProgress.eraseCredit + cbEarlierRows;
  UPDTFlashProgressReport();
  if (ZARNMTDUnlock(szDevice) != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s: unlock [%s] fail", kDoPatch, szDevice);
    return Attempt::kRetry;
  }
  FLASH_LOG(kDoPatch, "Try to Erase MTD Partition(%s), [%zd/%d]...", szDevice, static_cast<ssize_t>(attempt),
            kAttempts);
  mtd_info_user info{};
  if (ZARNMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0) {
    ZLOG_PLAIN(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
    return Attempt::kFail;
  }
  if (info.erasesize > kEraseStep) {
    FLASH_LOG(kDoPatch, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
    return Attempt::kFail;
  }
  // A zero erase size would never advance the loop below, and a size that is not a whole number of
  // blocks would step past the end.
  if (info.erasesize == 0 || info.size % info.erasesize != 0) {
    ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDErasePartition() fail, Erase MTD rest of size fail !!", kDoPatch);
    return Attempt::kRetry;
  }
  {
    UniqueFd fd(ZARNMTDOpenPartition(szDevice, O_RDWR));
    if (!fd) return Attempt::kFailQuiet;
    // Recorded before erasing, so the roll-back covers this range even when the erase stops
    // partway.
    UPDTFlashTouchData(i, row.start, info.size);
    // Big steps first, then the rest block by block. A failed step is logged and the erase goes on:
    // the verification finds what it left.
    uint32_t offset = 0;
    while (offset < info.size) {
      // For example size 0x90000 with erasesize 0x10000 gives one 0x80000 step, then one 0x10000
      // step.
      uint32_t step = info.size - offset >= kEraseStep ? kEraseStep : info.erasesize;
      if (ZARNMTDErasePartitionRange(fd.get(), szDevice, offset, step) != 0)
        ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDErasePartitionRange() %d - %d fail", kDoPatch, static_cast<int>(offset),
                   static_cast<int>(offset + step));
      offset += step;
      gFlashProgress.running += int64_t{kEraseUnitsPerByte} * step;
      UPDTFlashProgressReport();
    }
  }
  // This credit persists across attempts and rows, so the erases stay counted when a later attempt
  // restarts the progress.
  gFlashProgress.eraseCredit += int64_t{kEraseUnitsPerByte} * info.size;

  char szSrc[512];
  KLIBCStrFormat(szSrc, sizeof szSrc, "%s/%s", gszPatchDir, row.file);
  // Read as unsigned, so lengths of 2 GiB and more stay positive.
  int64_t cbImage = static_cast<uint32_t>(row.datalen);
  FLASH_LOG(kDoPatch, "Try to Write MTD Partition(%s), [%zd/%d]...", szDevice, static_cast<ssize_t>(attempt),
            kAttempts);
  // A failed copy or verification repeats the whole attempt from the unlock and erase.
  if (UPDTCopyFile(szSrc, szDevice, cbImage, kWriteChunk) != 0) return Attempt::kRetry;
  FLASH_LOG(kDoPatch, "Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice, static_cast<ssize_t>(attempt),
            kAttempts);
  if (UPDTVerifyFile(szSrc, szDevice, cbImage, kVerifyChunk) != 0) return Attempt::kRetry;
  return Attempt::kDone;
}

bool Overlap(uint32_t startA, uint32_t sizeA, uint32_t startB, uint32_t sizeB) {
  // Ranges are half-open, and the sums are 64-bit so they do not wrap. For example [0, 0x10000)
  // and [0x10000, 0x20000) only touch and do not overlap.
  return uint64_t{startA} < uint64_t{startB} + sizeB && uint64_t{startB} < uint64_t{startA} + sizeA;
}

// Whether every marked row stays inside the flash the directory describes and clear of every other
// partition, as the rows and the unplanned entries of list place them after the resize.
bool PlanKeepsPartitionsApart(const ZARN_FIS_ENTRY *list, int n) {
  int iBoot = GetIdxByName("RedBoot", list, n);
  int iDir = GetIdxByName("FIS directory", list, n);
  if (iBoot < 0 || iDir < 0) return false;
  uint64_t flashBegin = list[iBoot].flashBase;
  uint64_t flashEnd = uint64_t{list[iDir].flashBase} + list[iDir].size;
  for (int i = 0; i < gPatchInfoCount; ++i) {
    const UPDT_PATCH_INFO &row = gPatchInfo[i];
    if (!row.fneedupdate) continue;
    // A zero size is refused, as is any row starting before "RedBoot" or ending past "FIS
    // directory".
    if (row.size == 0 || row.start < flashBegin || uint64_t{row.start} + row.size > flashEnd) return false;
    // The marked row is checked against the planned windows of all other named rows, marked or
    // not.
    for (int j = 0; j < gPatchInfoCount; ++j)
      if (j != i && gPatchInfo[j].part && Overlap(row.start, row.size, gPatchInfo[j].start, gPatchInfo[j].size))
        return false;
    // Entries that no row names, such as a partition outside the plan, keep their directory window
    // and are checked as they stand.
    for (int k = 0; k < n; ++k) {
      bool planned = false;
      for (int j = 0; j < gPatchInfoCount && !planned; ++j)
        planned = gPatchInfo[j].part && GetIdxByName(gPatchInfo[j].part, list, n) == k;
      if (!planned && Overlap(row.start, row.size, list[k].flashBase, list[k].size)) return false;
    }
  }
  return true;
}

}  // namespace

UPDT_FLASH_PROGRESS gFlashProgress = {0, 0, 0, -1};

void UPDTFlashProgressReport() {
  // A total of zero or less counts as 1 so the division stays defined.
  int64_t total = gFlashProgress.total > 0 ? gFlashProgress.total : 1;
  // The record caps the value at 100; a record that would not change is not written again.
  int64_t value64 = 60 + gFlashProgress.running * 40 / total;
  int value = value64 > 100 ? 100 : static_cast<int>(value64);
  if (value == gFlashProgress.lastValue) return;
  gFlashProgress.lastValue = value;
  UPDTSetProgress('P', value);
}

int UPDTFlashRecordEntry(const char *szName, uint32_t start, uint32_t size, uint32_t dataLength) {
  ZARN_MTD_FIS_REQUEST request{};
  KLIBCStrCopy(request.szName, sizeof request.szName, szName);
  request.start = start;
  request.size = size;
  request.dataLength = dataLength;
  // The entry is sent to the directory device, with the name limited to the request's field.
  return ZARNMTDModifyFISEntry(gszDevMtdPartition, &request);
}

int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t cbExpected, size_t cbChunk) {
  static constexpr char kOp[] = "UPDTCopyFile";
  // cbExpected is used only for the length-mismatch log; zero for it or for the chunk size is
  // refused.
  if (szSrc == nullptr || szDst == nullptr || cbExpected == 0 || cbChunk == 0) return -1;
  CopyEnds ends;
  if (!OpenCopyEnds(kOp, szSrc, szDst, O_WRONLY, cbChunk, &ends)) return -1;
  int64_t cbDone = 0;
  for (;;) {
    ssize_t n = ReadChunk(kOp, ends.src.get(), szSrc, ends.buf.get(), cbChunk);
    if (n < 0) return -1;
    if (n == 0) break;
    // A short write fails the copy.
    if (::write(ends.dst.get(), ends.buf.get(), static_cast<size_t>(n)) != n) {
      FLASH_LOG(kOp, "write file [%s] error: (%d) %s.", szDst, errno, std::strerror(errno));
      return -1;
    }
    cbDone += n;
    gFlashProgress.running += n;
    UPDTFlashProgressReport();
  }
  LogLengthMismatch(kOp, szSrc, cbDone, cbExpected);
  return 0;
}

int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t cbExpected, size_t cbChunk) {
  static constexpr char kOp[] = "UPDTVerifyFile";
  if (szSrc == nullptr || szDst == nullptr || cbExpected == 0 || cbChunk == 0) return -1;
  // One buffer: the source's chunk, then the device's.
  CopyEnds ends;
  // The guard keeps 2 * cbChunk from overflowing.
  if (cbChunk > SIZE_MAX / 2 || !OpenCopyEnds(kOp, szSrc, szDst, O_RDONLY, 2 * cbChunk, &ends)) return -1;
  unsigned char *expect = ends.buf.get(), *found = expect + cbChunk;
  int64_t cbDone = 0;
  for (;;) {
    ssize_t n = ReadChunk(kOp, ends.src.get(), szSrc, expect, cbChunk);
    if (n < 0) return -1;
    if (n == 0) break;
    // The device must return exactly the bytes read from the source.
    if (::read(ends.dst.get(), found, static_cast<size_t>(n)) != n) {
      FLASH_LOG(kOp, "read file [%s] error: (%d) %s.", szDst, errno, std::strerror(errno));
      return -1;
    }
    if (std::memcmp(expect, found, static_cast<size_t>(n)) != 0) {
      // The offset logged is that of the chunk, not of the first differing byte.
      FLASH_LOG(kOp, "compare file [%s] vs [%s] error at offset 0x%lld", szSrc, szDst, static_cast<long long>(cbDone));
      return -1;
    }
    cbDone += n;
    gFlashProgress.running += n;
    UPDTFlashProgressReport();
  }
  LogLengthMismatch(kOp, szSrc, cbDone, cbExpected);
  return 0;
}

int UPDTDoPatch(const ZARN_FIS_ENTRY *list, int n) {
  if (list == nullptr || n < 1) {
    ZLOG_OP(LOG_ERR, ": parameter error ");
    return -1;
  }
  if (gPatchInfoCount < 1) return 0;
  bool needResize = false;
  // The resize runs only when some row is short of blocks.
  for (int i = 0; i < gPatchInfoCount; ++i) needResize |= gPatchInfo[i].balance < 0;
  if (needResize) {
    ZLOG_OP(LOG_ERR, ": NEED RESIZE THE PARTITION");
    if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) != 0) {
      ZLOG_OP(LOG_ERR, ": fail to resize");
      return -1;
    }
  }
  // A directory whose movable partitions are not neighbours would make the resize lay one partition
  // over another: nothing is written then.
  if (!PlanKeepsPartitionsApart(list, n)) {
    ZLOG_OP(LOG_ERR, ": partitions of the plan overlap or leave the flash");
    ZLOG_OP(LOG_ERR, ": fail to resize");
    return -1;
  }

  // A partition marked by the resize without an image in the patch could only be erased, never
  // written: nothing is touched then.
  for (int i = 0; i < gPatchInfoCount; ++i) {
    if (!gPatchInfo[i].fneedupdate) continue;
    char szSrc[512];
    KLIBCStrFormat(szSrc, sizeof szSrc, "%s/%s", gszPatchDir, gPatchInfo[i].file);
    struct stat st {};
    // S_ISREG rejects a directory or device that has the image's name.
    if (stat(szSrc, &st) != 0 || !S_ISREG(st.st_mode)) {
      ZLOG_OP(LOG_ERR, ": no image %s for [%s] in the patch, nothing is written", szSrc, gPatchInfo[i].part);
      return -1;
    }
  }

  int64_t cbMarked = 0;
  for (int i = 0; i < gPatchInfoCount; ++i)
    if (gPatchInfo[i].fneedupdate) cbMarked += static_cast<uint32_t>(gPatchInfo[i].datalen);
  // For example 1,000,000 marked bytes give a total of 7,700,000 units; running and the erase
  // credit start at zero.
  gFlashProgress = {static_cast<int64_t>(kTotalPerByte * static_cast<double>(cbMarked)), 0, 0, -1};

  // Reset before the first change, so the roll-back sees only this run.
  UPDTFlashTouchReset();
  int64_t cbEarlierRows = 0;  // twice the image bytes of the rows written so far
  bool recorded = false;
  for (int i = 0; i < gPatchInfoCount; ++i) {
    const UPDT_PATCH_INFO &row = gPatchInfo[i];
    if (!row.fneedupdate) {
      ZLOG_PLAIN(LOG_ERR, "%s: skip updating [%s]", kDoPatch, row.part);
      continue;
    }
    const char *szDevice = SzUPDTGetDeviceByName(row.part);
    if (szDevice == nullptr) {
      ZLOG_OP(LOG_ERR, ": fail to get device path");
      return -1;
    }
    // The flash changes from here on. Without dumps (a group update) there is nothing to write back.
    if (!recorded && !gIsGroupUpdate) UPDTRecordFlashPartitions(list, n);
    // Set even in a group update, so the recording is tried only before the first row.
    recorded = true;
    // The window is set before the erase, so erase and write hit the planned range.
    if (ZARNMTDModifyPartitionSize(szDevice, row.start, row.size) != 0) {
      ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyPartitionSize() fail", kDoPatch);
      return -1;
    }
    int idx = GetIdxByName(row.part, list, n);
    // Reported only after the window was set, and only when it differs from the old entry or the
    // entry is missing.
    if (idx < 0 || list[idx].flashBase != row.start || list[idx].size != row.size) UPDTFlashTouchGeometry(i);
    Attempt result = Attempt::kRetry;
    int attempt = 0;
    for (; attempt < kAttempts; ++attempt) {
      result = TryUpdate(i, szDevice, attempt, cbEarlierRows);
      if (result != Attempt::kRetry) break;
    }
    if (result == Attempt::kFailQuiet) return -1;
    if (result != Attempt::kDone) {
      FLASH_LOG(kDoPatch, "Try to Update [%s] %zd counts failed ...", szDevice, static_cast<ssize_t>(attempt));
      return -1;
    }
    // Touched before sending, so a failed send is covered by the roll-back too.
    UPDTFlashTouchEntry(i);
    if (UPDTFlashRecordEntry(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen)) != 0) {
      ZLOG_PLAIN(LOG_ERR, "%s: ZARNMTDModifyFISEntry() fail", kDoPatch);
      return -1;
    }
    ZLOG_PLAIN(LOG_ERR, "%s: Finish updating [%s]", kDoPatch, row.part);
    // Copy and verification together add two units per image byte, which matches this sum.
    cbEarlierRows += 2 * int64_t{static_cast<uint32_t>(row.datalen)};
  }
  return 0;
}
