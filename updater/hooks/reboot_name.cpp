// Started under the name "reboot" (a replaced /sbin/reboot), the updater powers the machine off.
#include <cstring>

#include "corelib/log.h"
#include "run_modes.h"
#include "shell.h"

static constexpr const char kLogUnit[] = "updater_reboot";

int UPDTActAsReboot(const char *szArgv0) {
  if (szArgv0 == nullptr || szArgv0[0] == '\0') {
    ZLOG(LOG_ERR, "Invalid parameter.");
    return -1;
  }
  const char *slash = std::strrchr(szArgv0, '/');
  const char *szName = slash ? slash + 1 : szArgv0;
  if (std::strcmp(szName, "reboot") != 0) return 1;

  // Without a schedule the machine keeps running rather than staying off for good.
  if (UPDTSetNextPowerOn() == 0) UPDTShellExitCode("/sbin/poweroff");
  return 0;
}
