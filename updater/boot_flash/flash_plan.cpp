/*
 * Builds the flash plan from the directory list. It reads the erase block size from the directory
 * partition's device and measures the flash from the start of "RedBoot" to the end of "FIS
 * directory". For each gPatchInfo row it then records the entry's window, the length of data in
 * it, and the balance of spare erase blocks. Rows whose image is present, and for the boot loader
 * also allowed by model and build, are marked for update, and their blocks together must fit the
 * flash. ErrUPDTAdjustPartitionSize then covers negative balances from the lending rows and shifts
 * the movable partitions. It scales by gEraseBlockSize, so UPDTInitPatchInfo must run first.
 */
#include "flash_plan.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "corelib/facts.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// Matched case-insensitively by UPDTIsFixedPartition; these never lend blocks and are never
// shifted.
constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS directory"};
constexpr char kFisDirectory[] = "FIS directory";
constexpr char kBootLoaderPartition[] = "RedBoot";
// Only this model may have its boot loader rewritten, and only from builds up to this one.
constexpr char kBootLoaderModel[] = "RX880media";
constexpr long kLastBootLoaderBuild = 4479;

// Rounds up; for example cb = 0x30001 with cbBlock = 0x10000 gives 3 + 1 = 4 blocks, and cb = 0
// gives 0. cbBlock must not be 0.
uint32_t CeilBlocks(uint32_t cb, uint32_t cbBlock) { return cb / cbBlock + (cb % cbBlock != 0); }

// Whether the running system allows writing the patch's boot loader.
bool BootLoaderMayBeWritten() {
  char szModel[32] = "";
  if (KLIBCHwVersionGet(szModel, sizeof szModel) != 0) {
    ZLOG(LOG_ERR, "Failed to get model");
    return false;
  }
  // Only the model's length is compared, so a hardware version that begins with the model and
  // carries a suffix also matches.
  if (std::strncmp(szModel, kBootLoaderModel, sizeof kBootLoaderModel - 1) != 0) return false;
  char szBuild[16] = "";
  char *end = nullptr;
  long build = -1;
  // The build must be a whole decimal number: "4479a", an empty value or a missing key leaves -1
  // and refuses the write.
  if (KLIBCFileGetKeyValue(SZF_SYS_VERSION, "buildnumber", szBuild, sizeof szBuild, 0) > 0) {
    errno = 0;
    build = std::strtol(szBuild, &end, 10);
    if (errno != 0 || end == szBuild || *end != '\0') build = -1;
  }
  if (build < 0) {
    ZLOG(LOG_ERR, "Failed to get build number");
    return false;
  }
  // Builds up to and including kLastBootLoaderBuild qualify.
  return build <= kLastBootLoaderBuild;
}

// Size of the patch's image for row, or -1 when the patch does not bring one.
long long ImageSize(const UPDT_PATCH_INFO &row) {
  char szPath[512];
  KLIBCStrFormat(szPath, sizeof szPath, "%s/%s", gszPatchDir, row.file);
  struct stat st;
  // A missing file makes the row count as not brought by the patch.
  if (stat(szPath, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

bool UPDTIsFixedPartition(const char *szPart) {
  for (const char *fixed : kFixedPartitions)
    if (szPart && strcasecmp(szPart, fixed) == 0) return true;
  return false;
}

int UPDTInitPatchInfo(const ZARN_FIS_ENTRY *list, int n) {
  if (list == nullptr || n < 1) {
    ZLOG_OP(LOG_ERR, ": parameter error ");
    return -1;
  }
  const char *szDirDevice = SzUPDTGetDeviceByName(kFisDirectory);
  mtd_info_user info{};
  if (szDirDevice == nullptr || ZARNMTDGetDeviceInfo(szDirDevice, &info, sizeof info) != 0) {
    ZLOG_OP(LOG_ERR, ": fail to get device info");
    return -1;
  }
  // The directory device's erase size stands for the whole flash, and is kept globally for the
  // resize and the writer.
  gEraseBlockSize = info.erasesize;
  // A zero size would divide by zero in every block count below.
  if (gEraseBlockSize == 0) {
    ZLOG_OP(LOG_ERR, ": gEraseBlockSize == 0");
    return -1;
  }
  const uint32_t cbBlock = gEraseBlockSize;

  int iDir = GetIdxByName(kFisDirectory, list, n);
  int iBoot = GetIdxByName(kBootLoaderPartition, list, n);
  uint32_t addrDir = iDir < 0 ? 0 : list[iDir].flashBase;
  uint32_t sizeDir = iDir < 0 ? 0 : list[iDir].size;
  uint32_t addrBoot = iBoot < 0 ? 0 : list[iBoot].flashBase;
  // Modulo 2^32, like the addresses: right also for a flash that ends at the top of the address space.
  uint32_t cbFlash = addrDir + sizeDir - addrBoot;
  // For example addrBoot = 0, addrDir = 0xFE0000 and sizeDir = 0x20000 give cbFlash = 0x1000000,
  // which is 256 blocks of 0x10000.
  if (iDir < 0 || iBoot < 0 || sizeDir == 0 || addrDir <= addrBoot || cbFlash == 0) {
    ZLOG_OP(LOG_ERR, ": ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(addrDir),
            static_cast<unsigned long>(addrBoot), static_cast<unsigned long>(sizeDir));
    ZLOG_OP(LOG_ERR, ": flashsize == 0");
    return -1;
  }
  ZLOG_PLAIN(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", cbFlash, cbBlock);

  // With no rows there is nothing to plan, but gEraseBlockSize is already set.
  if (gPatchInfoCount < 1) return 0;
  long long totalBlocks = 0;
  for (int j = 0; j < gPatchInfoCount; ++j) {
    UPDT_PATCH_INFO &row = gPatchInfo[j];
    // A row whose partition has no entry fails the whole plan, with the rows before it already
    // filled in.
    int idx = GetIdxByName(row.part, list, n);
    if (idx < 0) {
      ZLOG_OP(LOG_ERR, ": get idx of partition %d [%s] fail", j, row.part ? row.part : "(null)");
      return -1;
    }
    const ZARN_FIS_ENTRY &entry = list[idx];
    long long cbImage = ImageSize(row);
    bool written = cbImage >= 0;
    if (!written) {
      ZLOG_OP(LOG_ERR, ": file [%s] not included in the patch package ", row.file);
    } else if (std::strcmp(row.file, SZ_BOOT_LOADER_FILE) == 0 && !BootLoaderMayBeWritten()) {
      ZLOG(LOG_ERR, "Skipping %s due to the checksum matches the given MTD or one of white list checksums", row.file);
      written = false;
    }
    row.start = entry.flashBase;
    row.size = entry.size;
    // nblockdelta starts at zero, so the resize counts only its own moves.
    row.nblockdelta = 0;
    long long nblock = 0;
    if (written) {
      row.datalen = static_cast<int32_t>(static_cast<uint32_t>(cbImage));
      nblock = cbImage / cbBlock + (cbImage % cbBlock != 0);
      // For example a 0x40000 partition (4 blocks) and a 0x45000 image (5 blocks) give a balance
      // of -1, which makes UPDTDoPatch resize.
      row.balance = static_cast<int32_t>(entry.size / cbBlock - nblock);
      row.fneedupdate = 1;
      totalBlocks += nblock;
    } else {
      row.datalen = static_cast<int32_t>(entry.dataLength);
      // An unwritten row keeps its present data, so it can lend only the blocks beyond that data.
      row.balance = static_cast<int32_t>(entry.size / cbBlock) - static_cast<int32_t>(CeilBlocks(entry.dataLength, cbBlock));
      row.fneedupdate = 0;
    }
    ZLOG_PLAIN(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%lld] balance[%d] "
               "fneedupdate[%d]",
               row.part, row.file, row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), nblock, row.balance, row.fneedupdate);
  }
  // Only the blocks of the new images are counted, and they are compared with the blocks of the
  // whole flash.
  if (totalBlocks > cbFlash / cbBlock) {
    ZLOG_OP(LOG_ERR, ": the binary size exceeds flash size limit(total = %lld)", totalBlocks);
    return -1;
  }
  return 0;
}

// A count of n ≤ 0 does nothing and returns 0.
int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *table, int n) {
  if (table == nullptr) return -1;
  auto lends = [](const UPDT_PATCH_INFO &row) {
    // The boot loader row never lends blocks, even under a movable name.
    return !UPDTIsFixedPartition(row.part) && !(row.file && strcasecmp(row.file, SZ_BOOT_LOADER_FILE) == 0);
  };
  for (int i = 0; i < n; ++i) {
    // Each short row takes one block at a time from the lender with the highest balance, the first
    // one on ties. For example A at -2, B at 3 and C at 1: B gives twice, leaving B at 1 and A at
    // 0, with nblockdelta -2 for B and +2 for A.
    while (table[i].balance < 0) {
      int donor = -1;
      for (int j = 0; j < n; ++j) {
        if (j == i || !table[j].part || !lends(table[j])) continue;
        if (donor < 0 || table[j].balance > table[donor].balance) donor = j;
      }
      // The moves already made stay in the table when this fails.
      if (donor < 0 || table[donor].balance < 1) {
        ZLOG_OP(LOG_ERR, ": negative balance");
        return -1;
      }
      --table[donor].balance;
      --table[donor].nblockdelta;
      ++table[i].balance;
      ++table[i].nblockdelta;
    }
  }
  // The movable partitions follow one another: each one starts where the previous one's change ends.
  int64_t shift = 0;
  // Stops at the first row without a partition name; rows are taken in table order as the flash
  // order.
  for (int i = 0; i < n && table[i].part; ++i) {
    UPDT_PATCH_INFO &row = table[i];
    if (UPDTIsFixedPartition(row.part)) continue;
    // Rows before the first change keep their window and stay unmarked, and so do rows after the
    // shifts cancel out.
    if (shift == 0 && row.nblockdelta == 0) continue;
    row.fneedupdate = 1;
    // For example with 0x10000 blocks: A at 0x100000, size 0x40000, delta +2 keeps its start,
    // grows to 0x60000 and sets shift = 2. B at 0x140000 with delta -2 then starts at 0x160000,
    // loses 0x20000, and shift returns to 0.
    row.start = static_cast<uint32_t>(row.start + shift * gEraseBlockSize);
    shift += row.nblockdelta;
    row.size = static_cast<uint32_t>(row.size + int64_t{row.nblockdelta} * gEraseBlockSize);
  }
  return 0;
}
