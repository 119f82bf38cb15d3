// The boot images (kernel, ramdisk, vendor image) kept as files on a boot partition mounted at the
// boot mount: what the patch brings, the backup in the target volume, the install with the images'
// checksum lines, and the restore.
//
// Each operation takes a table of boot-image rows (part: the name on the partition, file: the new
// image in the patch directory, which is the working directory) and its row count.
#pragma once

#include "patch_tables.h"

// Folder of saved images under the target volume, and the scratch copy of the new checksum lines.
inline constexpr char SZ_BOOT_BACKUP_DIR[] = "zarnb@ckup";
inline constexpr char SZF_BOOT_CKSUM_SCRATCH[] = "/tmp/checksum.zarn.tmp";

// Sets fneedupdate (1 when the patch brings the image) and datalen (allocated bytes of the new image,
// or of the old one on the partition for an optional image the patch lacks). 0, or -1 when a
// mandatory image is missing ("Lake of"), a new image is not a regular file, or a file cannot be examined.
[[nodiscard]] int ZARNBootInitPatch(UPDT_PATCH_INFO *table, int n);

// Saves the partition's images that will be replaced, and its checksum file, into SZ_BOOT_BACKUP_DIR of
// gszVolumePath, and remembers for the restore which ones it saved; first removes the temporaries an
// interrupted run left in the folder. 0, or -1 when the folder cannot be made (or is not root's), holds
// the copies of a failed restore (SZ_KEPT_MARKER), or an image or checksum file the partition holds
// cannot be saved. An optional
// image the partition does not hold has no copy (the restore removes the new one).
[[nodiscard]] int UPDTBootBackupImages(UPDT_PATCH_INFO *table, int n);

// Removes the temporaries an interrupted run left on the partition (UPDTRemoveTempLeftovers), copies
// the new images onto it under their part names and writes the partition's checksum file from the
// patch's lines for them (a small update, fSmallUpdate, whose patch lacks a line keeps the old file);
// then syncs. 0; -1 on a failure; or the code of
// a version record that cannot be read (UPDT_ERR_SYS_VERSION ... UPDT_ERR_PATCH_UNIQUE).
[[nodiscard]] int UPDTBootInstallImages(UPDT_PATCH_INFO *table, int n, int fSmallUpdate);

// Puts back the images saved by UPDTBootBackupImages in this process, and the checksum file, as one set:
// all are written under temporary names on the partition, then renamed over the new ones in a row; an
// image (or checksum file) that had no old copy is removed again; rows never saved (group update) are
// left alone. The set is tried up to five times, then each file on its own, up to five times each.
// 0, or -1 when a file could not be put back: the others are still restored, and the saved copies stay,
// marked (SZ_KEPT_MARKER) so that no later run replaces them.
int UPDTBootRestoreImages(UPDT_PATCH_INFO *table, int n);
