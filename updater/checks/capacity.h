// Analysis before an update: room on the system partition and the volumes, and the version rule.
#pragma once

#include <cstdint>

#include "updater.h"

// Fixed numbers of the capacity rules.
inline constexpr int64_t UPDT_SYS_PART_RESERVE_KB = 10240;      // added to the archive size
inline constexpr int64_t UPDT_SYS_PART_RESIZED_KB = 361431;     // a resizable partition grows to this
inline constexpr uint64_t UPDT_SYS_PART_START_LIMIT = 1333331;  // next partition must start beyond it
inline constexpr int64_t UPDT_SYS_PART_RESIZABLE_SECTORS[] = {530082, 273042};
inline constexpr int UPDT_LAST_OLD_BUILD = 7277;  // builds up to it get the volume check
inline constexpr int64_t UPDT_VOLUME_FACTOR = 2;

// Reads the patch record into *patch and decides whether the update may go on: 0, or the result
// code (5, 12, 16, or a version code).
int CheckPackageSize(int isNetworkInstall, UPDT_PATCH_VERSION *patch);
// 1 when the system partition holds neededKB plus the reserve, else 0.
int UPDTCheckSysPartition(int64_t neededKB);
// 1 when a system partition of sizeSectors counts as resizable, else 0.
int UPDTIsSysPartResizable(int64_t sizeSectors);
