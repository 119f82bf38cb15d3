// The common part of the flash update and the choice of the machine's branch.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot_image_files.h"
#include "boot_images.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "flash_write.h"
#include "patch_tables.h"
#include "shell.h"
#include "status_files.h"
#include "update_sequence_internal.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

// The appliance kernel's call that reserves and releases the MTD driver buffer.
constexpr long kSysMtdDriverBuffer = 405;
constexpr char SZ_BOOT_LOADER_SCRIPT[] = "uboot_do_upd.sh";
constexpr char SZ_REBOOT_SENTENCE[] = "Please reboot the system and upgrade immediately.";
constexpr char SZ_KEPT_COPIES_SENTENCE[] =
    "An earlier update could not be undone completely. Its saved copies must be restored before the system can be "
    "updated.";

// Saved copies that a failed restore kept (boot images in the volume's backup folder, flash dumps in the
// patch directory) are the only ones of what the machine held: an update that would replace them is
// refused, before anything changes, until the operator has put them back or removed them. true (logged)
// when such copies are in the way.
bool KeptCopiesInTheWay() {
  bool found = false;
  if ((gHasBootPartitions || gIsEmmcBoot) && UPDTCopiesKept(gszVolumePath, SZ_BOOT_BACKUP_DIR)) {
    ZLOG(LOG_ERR, "%s/%s holds the boot images saved before a restore that failed (%s/%s/%s): not updating",
         gszVolumePath, SZ_BOOT_BACKUP_DIR, gszVolumePath, SZ_BOOT_BACKUP_DIR, SZ_KEPT_MARKER);
    found = true;
  }
  if (!gHasBootPartitions && UPDTFlashDumpsKept()) {
    ZLOG(LOG_ERR, "%s holds the flash dumps of a restore that failed (%s/%s): not updating",
         UPDTFlashBackupDir().c_str(), UPDTFlashBackupDir().c_str(), SZ_KEPT_MARKER);
    found = true;
  }
  return found;
}

// Fills the patch tables for this kind of machine.
void FillPatchTables() {
  UPDTClearPatchTables();
  if (gHasBootPartitions) {
    gPatchInfoCount = UPDTFillBootImageRows(gPatchInfo, UPDT_PATCH_INFO_ROWS);
    ZLOG(LOG_ERR, "The ZarnBoot partitions exist.");
    return;
  }
  if (gIsEmmcBoot) {
    gEmmcPatchInfoCount = UPDTFillBootImageRows(gEmmcPatchInfo, UPDT_EMMC_PATCH_INFO_ROWS);
    ZLOG(LOG_ERR, "The Emmc exist.");
  }
  UPDTFillFlashRows();
  ZLOG(LOG_ERR, "This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

// Runs the patch's boot-loader script when it brings one. Only a shell that cannot be started is a
// failure; the script's own status is not looked at.
bool ZARNRedBootUpdCheckAndApply() {
  if (access(SZ_BOOT_LOADER_SCRIPT, F_OK) != 0) {
    ZLOG(LOG_ERR, "%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, SZ_BOOT_LOADER_SCRIPT);
    return true;
  }
  std::string cmd = KLIBCShellCommand(gIsGroupUpdate ? "/bin/sh %s -g" : "/bin/sh %s", {SZ_BOOT_LOADER_SCRIPT});
  if (!UPDTShellStarted(cmd.c_str())) {
    ZLOG(LOG_ERR, "%s(%d):Execute %s Error", __func__, __LINE__, cmd.c_str());
    return false;
  }
  return true;
}

// The branch of this machine. 0, or its result code.
int RunBranch(UPDT_FLASH_RUN *flash) {
  if (gHasBootPartitions) return UPDTFlashUpdateBootPartitions(flash);
  if (gIsEmmcBoot) {
    int rc = UPDTFlashUpdateEmmc(flash);
    return rc != 0 ? rc : UPDTFlashUpdateMtd(flash, 1);
  }
  return UPDTFlashUpdateMtd(flash, 0);
}

}  // namespace

int UPDTMtdDriverBuffer(int reserve) { return syscall(kSysMtdDriverBuffer, reserve) == 0 ? 0 : -1; }

bool UPDTRunFlashUpdate(UPDT_UPDATE_RUN *run) {
  ZLOG(LOG_ERR, "==== Start flash update ====");
  ZLOG(LOG_ERR, "This is X86 platform");
  FillPatchTables();
  UPDTSetProgress(UPDT_STAGE_ANALYSIS, 10);

  if (UPDTMtdDriverBuffer(1) != 0) {
    int err = errno;
    ZLOG(LOG_ERR, "fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
    if (err != ENOSYS) {
      UPDTSetExtraMessage(SZ_REBOOT_SENTENCE);
      run->result = UPDT_ERR_MTD_BUFFER;
      run->stage = UPDT_STAGE_ANALYSIS;
      return false;
    }
  }
  UPDTSetProgress(UPDT_STAGE_FLASH, 0);
  run->stage = UPDT_STAGE_FLASH;

  if (KeptCopiesInTheWay()) {
    UPDTSetExtraMessage(SZ_KEPT_COPIES_SENTENCE);
    run->result = UPDT_ERR_BACKUP;
    return false;
  }

  // A damaged image is refused before anything is written: a flash read-back only proves that what
  // was written is what the patch holds.
  if (!UPDTPatchImagesIntact()) {
    run->result = UPDT_ERR_PATCH_INFO;
    return false;
  }
  if (!ZARNRedBootUpdCheckAndApply()) {
    ZLOG(LOG_ERR, "fail to check if the uboot update is needed");
    run->result = UPDT_ERR_PATCH_INFO;
    return false;
  }

  run->flash.fSmallUpdate = run->opts->fSmallUpdate;
  int rc = RunBranch(&run->flash);
  if (rc != 0) {
    run->result = rc;
    return false;
  }
  ZLOG(LOG_ERR, "==== Finish flash update ====");
  return true;
}
