#include <cstring>
#include <strings.h>

#include "corelib/facts.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/shared_file.h"

static constexpr const char kLogUnit[] = "conf/conf_facts";

int KLIBIConfIsYes(const char *szConfPath, const char *szKey) {
  if (szConfPath == nullptr || szKey == nullptr) return 0;
  // The reader sizes a value before removing its quotes, and the settings files quote their values:
  // room for "yes" with its quotes, so a quoted yes counts. Longer values still answer 0.
  char szValue[8] = {};
  if (KLIBCFileGetKeyValue(szConfPath, szKey, szValue, static_cast<int>(sizeof szValue), 0) < 0) return 0;
  return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}

int KLIBIConfIsExactlyYes(const char *szConfPath, const char *szKey) {
  if (szConfPath == nullptr || szKey == nullptr) return 0;
  char szValue[16] = {};
  if (KLIBCFileGetKeyValue(szConfPath, szKey, szValue, static_cast<int>(sizeof szValue), 0) < 1) return 0;
  return std::strcmp(szValue, "yes") == 0 ? 1 : 0;
}

int KLIBIConfMarkerFact(const char *szTrueMarker, const char *szFalseMarker, const char *szConfPath,
                        const char *szKey) {
  // Anybody can create a name in "/tmp": only a marker this system's own user made answers.
  if (KLIBCSharedFileIsOwn(szTrueMarker)) return 1;
  if (KLIBCSharedFileIsOwn(szFalseMarker)) return 0;
  int answer = KLIBCFileCheckKeyValue(szConfPath, szKey, "yes", 0) == 1 ? 1 : 0;
  const char *szMarker = answer ? szTrueMarker : szFalseMarker;
  if (KLIBCFileTouch(szMarker) != 0) ZLOG(LOG_ERR, "Failed to touch '%s'", szMarker);
  return answer;
}

int KLIBCConfDefaultIsYes(const char *szKey) { return KLIBIConfIsYes(SZF_ZARNINFO_DEFAULTS, szKey); }

int KLIBCConfIsAliZmx() {
  static KLIBIFactCache cache;
  return cache.Get([] { return KLIBIConfIsExactlyYes(SZF_ZARNINFO_DEFAULTS, "ali_zmx"); });
}

int KLIBCConfIsUsbStation() {
  static KLIBIFactCache cache;
  return cache.Get([] { return KLIBCConfDefaultIsYes("usbstation"); });
}

int KLIBCConfSupportRaid() {
  static KLIBIFactCache cache;
  return cache.Get([] { return KLIBCConfDefaultIsYes("supportraid"); });
}

int KLIBCConfSupportDualHead() {
  static KLIBIFactCache cache;
  return cache.Get([] {
    return KLIBIConfMarkerFact(SZF_DUALHEAD_MARKER, SZF_NOT_DUALHEAD_MARKER, SZF_ZARNINFO_DEFAULTS,
                               "support_dual_head");
  });
}

int KLIBCConfSystemDrRunning() {
  return KLIBIConfMarkerFact(SZF_SYSTEMDR_RUNNING_MARKER, SZF_SYSTEMDR_NOT_RUNNING_MARKER, SZF_ZARNINFO,
                             "runsystemdr");
}
