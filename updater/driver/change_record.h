// The one record of what this update run has changed, and the roll-back that undoes it.
//
// Every step that changes the machine adds its entry just before its first change, so a step that
// fails half-way is undone too. The roll-back undoes the entries newest first; a run that fails
// before its first entry undoes nothing. An entry whose undo fails stays pending: its saved copy
// (flash dumps, saved boot images, a file on the volume) is kept and its place logged.
//
// What an update can change, and how each change is undone:
//   boot-partition images    (x86)  the images and checksum file saved in the volume's backup folder
//                                   are put back; images that had no old copy are removed
//   eMMC boot images                the same on "/dev/sda4", mounted for the purpose
//   flash dumps                     the dump folder of the patch directory is removed, unless a flash
//                                   partition could not be restored from it
//   flash partitions                every partition of the plan is written back from its dump, the
//                                   directory partition first, and its directory entry restored
//   reboot replaced                 the system's reboot program (and halt, poweroff) is put back
//   recover patch                   the recover patch this run made on the system partition is removed
//   moved to the volume             the file goes back into the patch directory
//   created on the volume           the file or tree is removed
//   volume checksum file            the staged archive's checksum file gets its old content back, or is
//                                   removed when there was none
#pragma once

#include <string>

#include "corelib/mtd.h"

enum class UPDTChange {
  kBootPartitionImages,
  kEmmcImages,
  kFlashDumps,
  kFlashPartitions,
  kRebootReplaced,
  kRecoverPatch,
  kMovedToVolume,
  kCreatedOnVolume,
  kVolumeChecksum,
};

// Entries of kinds that need no more than their kind.
void UPDTRecordChange(UPDTChange kind);
// The flash partitions of the plan, with the directory as it was before the update (not copied: the
// list must stay until the roll-back ran).
void UPDTRecordFlashPartitions(const ZARN_FIS_ENTRY *list, int n);
// szFrom (in the patch directory) is about to be moved to szTo (on the volume).
void UPDTRecordMove(const std::string &szFrom, const std::string &szTo);
// path is about to be made on the volume (a file or a tree).
void UPDTRecordCreated(const std::string &path);
// The checksum file path is about to be written; its present content is kept for the undo (a link or
// FIFO there counts as no file). false (nothing recorded, logged) when what is there cannot be read or
// is a directory: then it must not be written.
[[nodiscard]] bool UPDTRecordVolumeChecksum(const std::string &path);

// Undoes every entry not yet undone, newest first. A failed undo is logged and the others still run,
// except where the code says otherwise. true when every entry was undone.
bool UPDTRollBackChanges();
// Undoes the newest entry alone, when it is of kind (a step that gives up its own half-made change).
void UPDTUndoLatestChange(UPDTChange kind);
// true when an entry of kind was recorded and is not undone.
bool UPDTChangePending(UPDTChange kind);
// Forgets every entry: the update succeeded, or a new run begins.
void UPDTClearChanges();
