// Staging of the patch files on the target volume, the recover patch kept on the system partition, and
// the removal of staged files after a failed update.
//
// Sources are in the patch directory gszPatchDir, which is also the working directory; targets are in
// the volume gszVolumePath.
#pragma once

#include <cstddef>

#include "updater.h"

// The system archive in the patch directory.
inline constexpr char SZ_SYSTEM_ARCHIVE[] = "hda1.tgz";
// Names on the target volume.
inline constexpr char SZ_STAGED_ARCHIVE_TAR[] = "ZarnUpgrade.tar";
inline constexpr char SZ_STAGED_ARCHIVE_GZ[] = "ZarnUpgrade.tar.gz";
inline constexpr char SZ_STAGED_PACKAGES[] = "ZarnUpgradePackages";
inline constexpr char SZ_STAGED_INDEXDB[] = "ZarnUpgradeIndexdb.txz";
inline constexpr char SZ_STAGED_HDPACK[] = "ZarnUpgradeZarnhdpackImg.txz";
inline constexpr char SZ_FW_TOOL[] = "sas_fw_upgrade_tool";

// The recover patch: SZD_TMP_ROOT followed by this path on the mounted system partition.
inline constexpr char SZ_RECOVER_PATCH_DIR[] = "/.zarn/patch";
// One slot of the patch file list: 255 characters and the terminating zero.
inline constexpr std::size_t UPDT_PATCH_FILE_SLOT = 256;
// The list the recover patch is made from: 32 slots.
inline constexpr std::size_t UPDT_PATCH_FILE_LIST_SIZE = 8192;

// Stages the patch files as the options ask (nothing, the firmware tool alone, or the recover patch,
// the system archive, the companions and the firmware tool) after the caller wrote progress "C" 0.
// patch is the record the analysis read (its sizes decide between moving and decompressing).
// Every change goes into the change record first, so the roll-back can undo it (a file moved out of the
// patch directory goes back there). Returns 0, UPDT_ERR_STAGE_ARCHIVE or UPDT_ERR_MIGRATION_BACKUP.
[[nodiscard]] int UPDTStagePatch(const UPDT_RUN_OPTIONS *opts, const UPDT_PATCH_VERSION *patch);

// Lists the recover-patch files of szDir into the slots of rgszPathInfo (cbPathInfo bytes) and sets
// *pCount: regular files other than the large archives, the checksum file, the signature and the
// flash boot loader, and the directory "sas_fw_upgrade_tool". Returns 0; -1 for a null argument or a
// size of 0; -5 when szDir cannot be opened; -7 when a further name does not fit.
[[nodiscard]] int UPDTGetPatchFileList(const char *szDir, char (*rgszPathInfo)[UPDT_PATCH_FILE_SLOT],
                                       std::size_t cbPathInfo, int *pCount);

// Copies the patch directory's recover-patch files (working directory) with their checksum lines to
// the system partition, mounted at "/tmpRoot" for the purpose and unmounted again. The copy is made
// whole under a temporary name (".zarn/.patch.XXXXXX"), synced and put in place; an earlier recover
// patch is set aside (".zarn/.patch.aside") until the run succeeds, and stays as it is when the new one
// cannot be made. Leftovers of a cut-off run there are settled first (leftovers.h). 0, or -1.
[[nodiscard]] int UPDTBackupForMigration();

// Undoes this run's recover patch (mounting the system partition at "/tmpRoot" for the purpose): the
// earlier one is put back, or the new one removed when there was none; nothing when this run put none
// in place. 0, or -1 (logged, with where the earlier one stays) when it cannot be mounted or a step
// failed.
[[nodiscard]] int UPDTUndoRecoverPatch();

// The run succeeded: the earlier recover patch it set aside is removed. Failures are logged (the next
// run removes it).
void UPDTDropEarlierRecoverPatch();
