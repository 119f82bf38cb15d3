// The steps of the update run mode, shared by the units of the update sequence.
#pragma once

#include "flash_update.h"
#include "updater.h"

// State of one update run.
struct UPDT_UPDATE_RUN {
  const UPDT_RUN_OPTIONS *opts;
  int result;                // 0 or a result code; the exit status at the end
  char stage;                // stage letter of the running phase
  UPDT_FLASH_RUN flash;      // the partition table of the flash branch
  UPDT_PATCH_VERSION patch;  // filled by the analysis; its sizes drive staging
};

// Reserves (reserve = 1) or releases (0) the kernel's MTD driver buffer through system call 405.
// 0, or -1 with errno (ENOSYS on a kernel without the call).
int UPDTMtdDriverBuffer(int reserve);

// The common flash part (tables, "A" 10, the driver buffer, "P" 0, the check of the images against the
// patch's checksum file, the boot-loader script) and the machine's branch. true when the update goes
// on with the staging; false with run->result and run->stage set.
bool UPDTRunFlashUpdate(UPDT_UPDATE_RUN *run);

// Final progress, reboot replacement when the boot loader was rewritten, the success record and
// message, removal of the flash backup. false (with run->result set, stage "C") when the reboot
// replacement failed and the update must roll back.
bool UPDTFinishUpdate(UPDT_UPDATE_RUN *run);

// Removes the flash backup folder "g@izaf" of the patch directory; a failure is only logged.
void UPDTRemoveFlashBackup();

// The failure report: the upgrade reason reset on build 7135, the final message, the negative
// progress record. Returns run->result.
int UPDTReportFailure(const UPDT_UPDATE_RUN *run);

// Removes "zmx-upgrade" from the "custom" list of every package service. Failures are logged.
void UPDTResetUpgradeReason();
