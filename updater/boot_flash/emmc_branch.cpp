// The boot-image update on machines that boot from eMMC: the images on "/dev/sda4" at the boot mount,
// installed and verified once; and the restore of boot images on either kind of machine.
#include <string>

#include "boot_images.h"
#include "change_record.h"
#include "corelib/boot.h"
#include "corelib/cksum.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "flash_update.h"
#include "shell.h"
#include "status_files.h"
#include "updater.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr char kEmmcBootDevice[] = "/dev/sda4";

// Mounts the eMMC boot partition at the boot mount. true when it is mounted there: working on the
// mount-point directory itself would change nothing on the partition and still verify.
bool MountEmmcBoot() {
  std::string mkdirCmd = KLIBCShellCommand("/bin/mkdir -p %s > /dev/null 2>&1", {SZD_BOOT_MOUNT});
  if (UPDTShellExitCode(mkdirCmd.c_str()) != 0) {
    ZLOG(LOG_ERR, "Fail to make directory [%s]", SZD_BOOT_MOUNT);
  } else if (UPDTIsMountedFrom(SZD_BOOT_MOUNT, kEmmcBootDevice)) {
    ZLOG(LOG_ERR, "root [%s] is already mounted on [%s]", kEmmcBootDevice, SZD_BOOT_MOUNT);
    return true;
  } else if (ZARNBootMountPointCheck(SZD_BOOT_MOUNT) != 0) {
    ZLOG(LOG_ERR, "%s is not a directory of root, not mounting there", SZD_BOOT_MOUNT);
  } else {
    std::string mountCmd = KLIBCShellCommand("/bin/mount %s %s", {kEmmcBootDevice, SZD_BOOT_MOUNT});
    if (UPDTShellExitCode(mountCmd.c_str()) != 0)
      ZLOG(LOG_ERR, "Fail to mount volume [%s] on [%s]", kEmmcBootDevice, SZD_BOOT_MOUNT);
  }
  return UPDTIsMountedFrom(SZD_BOOT_MOUNT, kEmmcBootDevice);
}

int UnmountAndFail(int code) {
  UPDTUmount(SZD_BOOT_MOUNT);
  return code;
}

}  // namespace

int UPDTFlashUpdateEmmc(UPDT_FLASH_RUN *run) {
  if (!MountEmmcBoot()) {
    ZLOG(LOG_ERR, "boot partition %s is not mounted on %s", kEmmcBootDevice, SZD_BOOT_MOUNT);
    return UPDT_ERR_VERIFY;
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 10);
  if (ZARNBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
    ZLOG(LOG_ERR, "Fail to initialize patch info");
    return UnmountAndFail(UPDT_ERR_PATCH_INFO);
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 20);
  if (!gIsGroupUpdate && UPDTBootBackupImages(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
    ZLOG(LOG_ERR, "failed to backup images");
    return UnmountAndFail(UPDT_ERR_BACKUP);
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 30);
  // The images are put back by the roll-back, which also runs when a later step of the update fails.
  if (!gIsGroupUpdate) UPDTRecordChange(UPDTChange::kEmmcImages);
  if (UPDTBootInstallImages(gEmmcPatchInfo, gEmmcPatchInfoCount, run->fSmallUpdate) != 0) {
    ZLOG(LOG_ERR, "failed to install images");
    return UnmountAndFail(UPDT_ERR_INSTALL_IMAGES);
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 40);
  if (ZARNBootVerifyPatch(SZD_BOOT_MOUNT) != 0) {
    ZLOG(LOG_ERR, "failed to verify images");
    return UnmountAndFail(UPDT_ERR_VERIFY);
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 50);
  UPDTUmount(SZD_BOOT_MOUNT);
  return UPDT_OK;
}

int UPDTRestoreBootPartitionImages() {
  if (ZARNBootPartitionUnlock() != 0) {
    ZLOG(LOG_ERR, "fail to unlock boot partition, images not restored; they are kept in %s/%s", gszVolumePath,
         SZ_BOOT_BACKUP_DIR);
    return -1;
  }
  int rc = UPDTBootRestoreImages(gPatchInfo, gPatchInfoCount);
  ZARNBootPartitionLock();
  return rc;
}

int UPDTRestoreEmmcImages() {
  if (!MountEmmcBoot()) {
    ZLOG(LOG_ERR, "boot partition %s is not mounted on %s, images not restored; they are kept in %s/%s",
         kEmmcBootDevice, SZD_BOOT_MOUNT, gszVolumePath, SZ_BOOT_BACKUP_DIR);
    return -1;
  }
  int rc = UPDTBootRestoreImages(gEmmcPatchInfo, gEmmcPatchInfoCount);
  UPDTUmount(SZD_BOOT_MOUNT);
  return rc;
}
