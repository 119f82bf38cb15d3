// The MTD flash branch of the update: directory, plan, backup, write.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "change_record.h"
#include "corelib/log.h"
#include "flash_plan.h"
#include "flash_update.h"
#include "flash_write.h"
#include "patch_tables.h"
#include "status_files.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// Progress values of the branch: after the eMMC images, or on a machine with flash only.
struct MtdProgressScale {
  int plan, backup, write;
};
constexpr MtdProgressScale kAfterEmmc = {60, 70, 80};
constexpr MtdProgressScale kFlashOnly = {10, 20, 60};

// Reads the flash directory into run->pPartitions. 0, or the result code of the failure.
int ReadPartitionTable(UPDT_FLASH_RUN *run) {
  int cbNeeded = 0;
  if (ZARNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbNeeded) < 0) {
    ZLOG(LOG_ERR, "fail to get partition info");
    return UPDT_ERR_PARTITION_TABLE;
  }
  // One byte at least, so that an empty directory reaches the reader, which refuses it.
  run->pPartitions = static_cast<ZARN_FIS_ENTRY *>(std::malloc(cbNeeded > 0 ? static_cast<size_t>(cbNeeded) : 1));
  if (run->pPartitions == nullptr) {
    ZLOG(LOG_ERR, "malloc fail, errno = %d, %s", errno, std::strerror(errno));
    return UPDT_ERR_VERIFY;
  }
  int count = ZARNMTDGetPartitionInfo(gszDevMtdPartition, run->pPartitions, cbNeeded, &cbNeeded);
  if (count < 0) {
    ZLOG(LOG_ERR, "fail to get partition info");
    return UPDT_ERR_PARTITION_TABLE;
  }
  run->cPartitions = count;
  return 0;
}

}  // namespace

int UPDTFlashUpdateMtd(UPDT_FLASH_RUN *run, int fAfterEmmc) {
  const MtdProgressScale &scale = fAfterEmmc ? kAfterEmmc : kFlashOnly;
  if (int rc = ReadPartitionTable(run); rc != 0) return rc;

  ZLOG(LOG_ERR, "number of partitions = [%d]", run->cPartitions);
  for (int i = 0; i < run->cPartitions; ++i) {
    const ZARN_FIS_ENTRY &e = run->pPartitions[i];
    ZLOG(LOG_ERR, "[%.16s]  0x%08X  0x%08X  0x%08X\n", e.szName, e.flashBase, e.size, e.dataLength);
  }

  UPDTSetProgress('P', scale.plan);
  // An image is written only when it can be checked against the patch's checksum file: the read-back
  // after the write proves only that the flash holds what the patch holds.
  if (UPDTInitPatchInfo(run->pPartitions, run->cPartitions) < 0 || !UPDTPlannedFlashImagesChecked()) {
    ZLOG(LOG_ERR, "fail to initialize patch info ");
    return UPDT_ERR_PATCH_INFO;
  }
  UPDTSetProgress('P', scale.backup);
  if (!gIsGroupUpdate) {
    UPDTRecordChange(UPDTChange::kFlashDumps);
    if (UPDTBackupOldPartition(run->pPartitions, run->cPartitions) < 0) {
      ZLOG(LOG_ERR, "fail to backup old patch info ");
      return UPDT_ERR_BACKUP;
    }
  }
  UPDTSetProgress('P', scale.write);
  if (UPDTDoPatch(run->pPartitions, run->cPartitions) < 0) {
    ZLOG(LOG_ERR, "fail to patch new binaries!!");
    return UPDT_ERR_FLASH_WRITE;
  }
  UPDTSetProgress('P', 100);
  return 0;
}
