// Run modes whose work is not built yet. Each one reports that it is unavailable and fails, so that
// a caller never takes an unfinished mode for a successful one.
#include "corelib/log.h"
#include "run_modes.h"

static constexpr const char kLogUnit[] = "updater";

int UPDTRunUpdate(const char *szArgv0, const UPDT_RUN_OPTIONS *) {
  ZLOG(LOG_ERR, "update run mode is not available in this build (%s)", szArgv0 ? szArgv0 : "(null)");
  return -1;
}

int UPDTCompatibilityCheck() {
  ZLOG(LOG_ERR, "compatibility check is not available in this build");
  return 62;
}

int UPDTRunHooks(int mode) {
  ZLOG(LOG_ERR, "hook mode (%s) is not available in this build", mode == 1 ? "pre" : "post");
  return -1;
}

int UPDTSetNextPowerOn() {
  ZLOG(LOG_ERR, "power-on scheduling is not available in this build");
  return -1;
}
