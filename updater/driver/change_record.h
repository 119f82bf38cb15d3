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
//   reboot replaced                 the system's reboot program (and halt, poweroff) is put back; when an
//                                   earlier update had replaced it, its copy is put back (set aside below)
//   recover patch                   the earlier recover patch, set aside on the system partition, is put
//                                   back, or the one this run made is removed when there was none
//   moved to the volume             the file goes back into the patch directory
//   created on the volume           the file or tree is removed
//   volume checksum file            the staged archive's checksum file gets its old content back (a copy
//                                   set aside beside it), or is removed when there was none
//   set aside                       what an earlier update left under a name this run fills (a staged
//                                   archive or companion, the replaced reboot program) is renamed back
//
// Copies set aside stay until the run succeeds (UPDTCommitChanges drops them); a roll-back that cannot
// put one back logs where it stays, one line each. File-side undo steps are tried three times, as a
// device that fails for a few requests may let a later one through.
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
  kSetAside,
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
// The checksum file path is about to be written; its present content is copied aside for the undo
// (UPDTAsideName, written whole and synced; a link or FIFO there counts as no file). false (nothing
// recorded, logged) when what is there cannot be read or copied, or is a directory: then it must not be
// written.
[[nodiscard]] bool UPDTRecordVolumeChecksum(const std::string &path);
// path (a file or a folder, on the volume or in /sbin) is about to be replaced: whatever is there is
// renamed to its set-aside name in the same folder (UPDTAsideName; a stale copy there is removed first)
// and recorded, to be put back by the roll-back and dropped when the run succeeds. true when nothing is
// there or it was set aside; false (logged, nothing changed) when it could not be: then path must not
// be replaced. keepName: a regular file stays under its name too (a second, hard link), for a file that
// the new one replaces by a rename and that must never be missing.
[[nodiscard]] bool UPDTSetAside(const std::string &path, bool keepName = false);

// Undoes every entry not yet undone, newest first. A failed undo is logged (with the place of its saved
// copy) and the others still run, except where the code says otherwise. true when every entry was undone.
[[nodiscard]] bool UPDTRollBackChanges();
// Undoes the newest entry alone, when it is of kind (a step that gives up its own half-made change).
void UPDTUndoLatestChange(UPDTChange kind);
// true when an entry of kind was recorded and is not undone.
bool UPDTChangePending(UPDTChange kind);
// The update succeeded: drops every copy set aside (failures are logged; the next run removes what
// stays), then forgets every entry.
void UPDTCommitChanges();
// Forgets every entry: a new run begins.
void UPDTClearChanges();
