// -a: verification of the recover patch kept on the system partition.
#include "corelib/log.h"
#include "run_modes.h"

static constexpr const char kLogUnit[] = "updater";

// Not built yet: the checksum verification it needs is not in the library. Fails, so no caller
// takes an unchecked recover patch for a good one.
int UPDTRunRecoverPatchCheck(const char *szRoot) {
  ZLOG(LOG_ERR, "recover patch check is not available in this build, root=%s", szRoot ? szRoot : "(null)");
  return -1;
}
