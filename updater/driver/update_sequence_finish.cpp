// End of a successful update: the reboot replacement, the success record, the removal of the flash backup.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "change_record.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/strutil.h"
#include "flash_write.h"
#include "patch_tables.h"
#include "reboot_internal.h"
#include "staging.h"
#include "status_files.h"
#include "update_sequence_internal.h"

static constexpr const char kLogUnit[] = "updater";

namespace {

constexpr char SZ_SUCCESS[] = "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// True when the flash plan rewrites the boot loader: the first boot-loader row decides.
bool BootLoaderRewritten() {
  for (const UPDT_PATCH_INFO &row : gPatchInfo) {
    if (row.file != nullptr && std::strcmp(row.file, SZ_BOOT_LOADER_FILE) == 0 && row.fneedupdate == 1) return true;
  }
  return false;
}

}  // namespace

void UPDTRemoveFlashBackup() {
  char path[512];
  KLIBCStrFormat(path, sizeof path, "%s/%s", gszPatchDir, SZ_FLASH_BACKUP_DIR);
  if (UPDTFlashDumpsKept()) {
    ZLOG(LOG_ERR, "%s holds the dumps of a restore that failed, it is kept", path);
    return;
  }
  int rc = KLIBCExec("/bin/rm", "-rf", path);
  if (rc != 0) ZLOG(LOG_ERR, "fail to remove %s [%d]", path, rc);
}

bool UPDTFinishUpdate(UPDT_UPDATE_RUN *run) {
  UPDTSetProgress(UPDT_STAGE_STAGING, 100);
  ZLOG(LOG_ERR, "==== Finish updater post-action ====");

  if (BootLoaderRewritten()) {
    ZLOG(LOG_ERR, "Boot loader is upgraded, and poweroff is required, replacing the original reboot.");
    // An earlier update's copy waits in /sbin/reboot (the system's program in reboot.bak): it is set
    // aside, still under its name until the new copy is renamed over it, to be put back if this update
    // fails.
    bool earlierWaiting = access(SZF_REBOOT_BACKUP, F_OK) == 0;
    UPDTRecordChange(UPDTChange::kRebootReplaced);
    int rc = earlierWaiting && !UPDTSetAside(SZF_REBOOT, true) ? -1 : UPDTReplaceReboot();
    if (rc != 0) {
      // -1 (a file that could not be moved) would read as progress; it ends the update with 255.
      run->result = rc < 0 ? UPDT_ERR_REBOOT_REPLACE : rc;
      run->stage = UPDT_STAGE_STAGING;
      return false;
    }
    pid_t envmond = KLIBCProcPidFileGet(SZF_ENVMOND_PID_FILE);
    if (envmond > 0) {
      ZLOG(LOG_ERR, "Send SIGTERM to Envmond");
      kill(envmond, SIGTERM);
    }
  }

  UPDTCommitChanges();
  run->stage = run->opts->fSuccessStageS ? UPDT_STAGE_DONE_S : UPDT_STAGE_DONE;
  UPDTSetProgress(run->stage, 0);
  ZLOG(LOG_ERR, "%s", SZ_SUCCESS);
  UPDTWriteLog(SZ_SUCCESS);
  UPDTRemoveFlashBackup();
  return true;
}
