#include "corelib/facts.h"
#include "corelib/file.h"
#include "corelib/ha.h"
#include "corelib/log.h"
#include "corelib/shared_file.h"

static constexpr const char kLogUnit[] = "ha/ha_is_running";

int KLIBIHAIsRunning(const char *szRunningMarker, const char *szNotRunningMarker, const char *szDefaultsConf,
                     const char *szConf) {
  // Anybody can create a name in "/tmp": only a marker this system's own user made answers.
  if (KLIBCSharedFileIsOwn(szRunningMarker)) return 1;
  if (KLIBCSharedFileIsOwn(szNotRunningMarker)) return 0;
  if (KLIBCFileCheckKeyValue(szDefaultsConf, "support_ha", "yes", 0) == 1 &&
      KLIBCFileCheckKeyValue(szConf, "runha", "yes", 0) == 1) {
    return 1;
  }
  KLIBCFileTouch(szNotRunningMarker);
  return 0;
}

int KLIBHAIsRunning() {
  return KLIBIHAIsRunning(SZF_HA_RUNNING_MARKER, SZF_HA_NOT_RUNNING_MARKER, SZF_ZARNINFO_DEFAULTS, SZF_ZARNINFO);
}

// The cluster library that keeps the cluster's serial numbers is not part of this system; until it
// is, a running cluster yields no serial number rather than the local one, which may differ.
int KLIBHASerialNumberGet(int kind, char *buf, int cb) {
  (void)buf;
  (void)cb;
  ZLOG(LOG_ERR, "cluster serial number (kind %d) is not available", kind);
  return -1;
}
