// The boot-image update on machines with boot partitions: the images on "/dev/zarnboot2", mounted
// under the boot lock, installed and verified up to five times.
#include <time.h>

#include <cerrno>

#include "boot_images.h"
#include "change_record.h"
#include "corelib/boot.h"
#include "corelib/cksum.h"
#include "corelib/log.h"
#include "flash_update.h"
#include "status_files.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr int kInstallTries = 5;
// The partition is given back and mounted afresh after this pause, so the verification reads what
// reached the device rather than what the mount still caches.
constexpr time_t kSettleSeconds = 5;

void Pause(time_t seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Gives the partition back and fails with code.
int LockAndFail(int code) {
  ZARNBootPartitionLock();
  return code;
}

}  // namespace

int UPDTFlashUpdateBootPartitions(UPDT_FLASH_RUN *run) {
  if (ZARNBootPartitionUnlock() != 0) {
    ZLOG(LOG_ERR, "fail to unlock boot partition");
    return UPDT_ERR_VERIFY;
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 10);
  if (ZARNBootInitPatch(gPatchInfo, gPatchInfoCount) != 0) {
    ZLOG(LOG_ERR, "fail to initialize patch info");
    return LockAndFail(UPDT_ERR_PATCH_INFO);
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 30);
  if (!gIsGroupUpdate && UPDTBootBackupImages(gPatchInfo, gPatchInfoCount) != 0) {
    ZLOG(LOG_ERR, "failed to backup images");
    return LockAndFail(UPDT_ERR_BACKUP);
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 40);
  // A group update saves nothing, so there is nothing to put back.
  if (!gIsGroupUpdate) UPDTRecordChange(UPDTChange::kBootPartitionImages);
  for (int tries = 0;;) {
    if (UPDTBootInstallImages(gPatchInfo, gPatchInfoCount, run->fSmallUpdate) != 0) {
      ZLOG(LOG_ERR, "failed to install images");
      return LockAndFail(UPDT_ERR_INSTALL_IMAGES);
    }
    UPDTSetProgress(UPDT_STAGE_FLASH, 60);
    if (run->fSmallUpdate) break;
    ZARNBootPartitionLock();
    Pause(kSettleSeconds);
    if (ZARNBootPartitionUnlock() != 0) {
      ZLOG(LOG_ERR, "fail to unlock boot partition");
      return UPDT_ERR_VERIFY;
    }
    if (ZARNBootVerifyPatch(SZD_BOOT_MOUNT) == 0) break;
    ZLOG(LOG_ERR, "failed to verify images, retry %d", tries);
    if (gIsGroupUpdate) return LockAndFail(UPDT_ERR_VERIFY);
    if (++tries == kInstallTries) return LockAndFail(UPDT_ERR_VERIFY);
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 70);
  ZARNBootPartitionLock();
  UPDTSetProgress(UPDT_STAGE_FLASH, 80);
  UPDTSetProgress(UPDT_STAGE_FLASH, 100);
  return UPDT_OK;
}
