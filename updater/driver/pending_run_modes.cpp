// Entry points whose work is not built yet. Each one reports that it is unavailable and fails, so that
// a caller never takes an unfinished step for a successful one.
#include "corelib/log.h"
#include "flash_update.h"
#include "run_modes.h"

static constexpr const char kLogUnit[] = "updater";

// ---- compatibility check

int UPDTCompatibilityCheck() {
  ZLOG(LOG_ERR, "compatibility check is not available in this build");
  return 62;
}

// ---- boot partitions and eMMC

int UPDTFlashUpdateBootPartitions(UPDT_FLASH_RUN *) {
  ZLOG(LOG_ERR, "boot-partition update is not available in this build");
  return 21;
}

int UPDTFlashUpdateEmmc(UPDT_FLASH_RUN *) {
  ZLOG(LOG_ERR, "eMMC boot-image update is not available in this build");
  return 21;
}

int UPDTRollBackBootImages() {
  ZLOG(LOG_ERR, "boot-image roll-back is not available in this build");
  return -1;
}
