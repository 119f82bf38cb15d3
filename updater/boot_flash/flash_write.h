// Writing the flash plan: the backup of every partition, the erase, write and verification of the
// partitions the plan marks, and the files' copy and comparison. The roll-back from the backup,
// UPDTRollBack, is declared with the update branches in flash_update.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corelib/mtd.h"

// The flash backup folder in the patch directory; each partition is dumped to "mtd_" + its name.
inline constexpr char SZ_FLASH_BACKUP_DIR[] = "g@izaf";

// The backup folder of gszPatchDir, and the dump of the partition szName in it.
std::string UPDTFlashBackupDir();
std::string UPDTFlashDumpPath(const char *szName);

// Dumps every partition of the directory list into the backup folder (made afresh) of gszPatchDir,
// and syncs the dumps and the folder. 0, or -1 (logged) for bad parameters, a folder that holds the
// dumps of a failed restore, a partition unknown to gPartDevice, a failed command or a failed sync.
[[nodiscard]] int UPDTBackupOldPartition(const ZARN_FIS_ENTRY *list, int n);

// A roll-back that could not restore the flash marks the backup folder (SZ_KEPT_MARKER): its dumps are
// the only copy of what the flash held, and no later run may replace them. A failure to mark is logged.
void UPDTKeepFlashDumps();
// true when the backup folder holds that mark.
bool UPDTFlashDumpsKept();

// Writes every gPatchInfo row marked for writing (resizing first when a row's balance is negative):
// geometry, then up to three attempts of unlock, erase, copy and verification, then the directory
// entry. 0 when every marked partition was written and recorded, -1 (logged) otherwise.
[[nodiscard]] int UPDTDoPatch(const ZARN_FIS_ENTRY *list, int n);

// Copies the whole of szSrc to szDst in cbChunk pieces, one write each. A source whose length is not
// cbExpected is logged, not refused. 0, or -1 (logged) when a file cannot be opened, read or written.
[[nodiscard]] int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t cbExpected, size_t cbChunk);

// Compares szDst with the whole of szSrc in cbChunk pieces. 0 when they match over the source's
// length, -1 (logged) on a difference, a short destination or an open or read failure.
[[nodiscard]] int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t cbExpected, size_t cbChunk);
