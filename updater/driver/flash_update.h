// The boot and flash update branches of the update sequence and the roll-back steps they need.
// The sequence runs the common part (tables, MTD driver buffer, boot-loader script), then one branch:
// boot partitions, or eMMC followed by MTD flash, or MTD flash alone.
#pragma once

#include "corelib/mtd.h"

// Run state the branches share with the update sequence.
struct UPDT_FLASH_RUN {
  int fSmallUpdate;             // -r: install without the wait and the verification
  ZARN_FIS_ENTRY *pPartitions;  // flash directory read by the MTD branch (malloc); the sequence frees it
  int cPartitions;
};

// Each branch returns 0, or the result code of its failure (stage "P"), and writes its own progress
// records and log lines.

// Boot partitions (x86): unlock, prepare, back up, install and verify up to five times, lock.
int UPDTFlashUpdateBootPartitions(UPDT_FLASH_RUN *run);
// eMMC boot images on "/dev/sda4" at "/tmp/bootmnt"; the sequence continues with the MTD branch.
int UPDTFlashUpdateEmmc(UPDT_FLASH_RUN *run);
// MTD flash: read the directory, plan, back up, write and verify. fAfterEmmc picks the progress scale.
int UPDTFlashUpdateMtd(UPDT_FLASH_RUN *run, int fAfterEmmc);

// The roll-back of the boot images saved by this run: on the boot partition (under the boot lock), or
// on the eMMC boot partition (mounted for the purpose). 0, or -1 when an image could not be put back
// (the partition cannot be reached, or a copy failed); the saved copies stay in the volume.
int UPDTRestoreBootPartitionImages();
int UPDTRestoreEmmcImages();
// Roll-back of the flash from the dumps, limited to what this run's writer reached: each partition
// whose flash bytes it erased or wrote is written back (old window, erase, write, compare; up to five
// attempts, every request up to three times) and given its old directory entry; one whose window alone
// moved gets its old window. The directory partition goes first when it was written; the others in an
// order that breaks the fewest partitions still holding an image. A partition that cannot be restored
// does not stop the others. 0 when every one was restored; -1 otherwise (the dump folder is then marked
// kept, UPDTKeepFlashDumps), and for a missing list (parameter error).
int UPDTRollBack(const ZARN_FIS_ENTRY *list, int n);

// Reboot replacement when the boot loader was rewritten: every new program is made whole and synced
// under a temporary name, then the system's reboot program is renamed to reboot.bak (an existing
// reboot.bak, an earlier update's, is kept) and the copies renamed into place, /sbin synced. 0; the exit
// code of a copy that failed (nothing changed then); -1 when a file cannot be created, synced or
// renamed.
[[nodiscard]] int UPDTReplaceReboot();
// Puts the system's reboot program back (and halt, poweroff as links to it), /sbin synced. 0, or -1
// when there was nothing to restore or a step failed; the exit code of a link command that failed.
[[nodiscard]] int UPDTRestoreReboot();
