// The compatibility pre-check: the cluster gate and the hard checks, which stop at the first finding.
#include "compatibility.h"

#include <libgen.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "corelib/error.h"
#include "corelib/facts.h"
#include "corelib/file.h"
#include "corelib/ha.h"
#include "corelib/list.h"
#include "corelib/log.h"
#include "corelib/proc.h"
#include "corelib/service.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "run_modes.h"
#include "updater.h"
#include "version.h"

static constexpr const char kLogUnit[] = "updater_util";

namespace {

// A running system whose build is below this must first reach the release that IntermediateRelease
// names.
constexpr int kVersionFloorBuild = 7321;
// The cluster LDAP check applies only to builds up to this one.
constexpr int kLdapCheckMaxBuild = 15016;
constexpr uint64_t kLunMinFreeBytes = 104857600;  // 100 MiB
constexpr int kVolumeLocations = VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT;
constexpr std::size_t kTextSize = 512;
constexpr std::size_t kReasonSize = 8192;
constexpr std::size_t kReleaseSize = 128;
constexpr std::size_t kLunPathMax = 31;
constexpr const char kLdapService[] = "ldap-server";
constexpr const char kClusterConflictPackages[][16] = {"Voxmere"};

// Frees the strdup copy that dirname works on, since dirname may modify its argument.
struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using UniqueCString = std::unique_ptr<char, FreeDeleter>;

struct VolumeListDeleter {
  void operator()(VOLUME_INFO *list) const { KLIBCVolumeInfoListFree(list); }
};
using UniqueVolumeList = std::unique_ptr<VOLUME_INFO, VolumeListDeleter>;

// The release a system below the version floor must reach first.
const char *IntermediateRelease(const UPDT_SYS_VERSION &sys) {
  // Chooses by version threshold, then by build: version 450 gives "5.0", and a version above 499
  // gives "5.2-5565" for builds up to 5564 and "6.0-7321" for later builds.
  if (sys.version <= 200) return "2.1";
  if (sys.version <= 402) return "4.3";
  if (sys.version <= 499) return "5.0";
  return sys.buildnumber <= 5564 ? "5.2-5565" : "6.0-7321";
}

// Records that the update cannot continue and why, and returns UPDT_COMPAT_INFORM_OR_BLOCK so that
// callers can return it directly.
int Block(const char *szReason) {
  UPDTCompatSetReason(SZK_REASON_CAN_CONTINUE, "no");
  UPDTCompatSetReason(SZK_REASON_TEXT, szReason);
  return UPDT_COMPAT_INFORM_OR_BLOCK;
}

// 1 when the LUN configuration file exists and has a section, 0 when not, -1 when no list can be made.
int HasLunSection(const char *szConf) {
  if (!KLIBCFileExist(szConf)) return 0;
  UniqueSzList sections(KLIBCSzListAlloc(KLIBSZLIST_MIN_BLOCK));
  if (!sections) return -1;
  // An existing file with no section counts as 0, the same as a missing file.
  return KLIBCFileEnumSection(szConf, sections.ref()) > 0 ? 1 : 0;
}

// 0 when no LUN volume is short of space, 62 after blocking or when the check cannot be made.
int CheckLunSpace(const char *szStringsPath) {
  UniqueVolumeList volumes(KLIBCVolumeMountVolAllEnum(0, kVolumeLocations));
  for (const VOLUME_INFO *v = volumes.get(); v != nullptr; v = v->next) {
    // Only volumes with at most kLunMinFreeBytes free are examined, and the first such volume that
    // holds a LUN configuration blocks the update.
    if (KLIBCFSGetFSAvailSize(v->szMountPoint) > kLunMinFreeBytes) continue;
    char conf[1024];
    int found = 0;
    // Two configuration locations are tried, and the first that is found or that fails to allocate
    // a list ends the search.
    for (const char *layout : {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"}) {
      KLIBCStrFormat(conf, sizeof conf, layout, v->szMountPoint);
      found = HasLunSection(conf);
      if (found != 0) break;
    }
    if (found < 0) {
      ZLOG_LIBERR(LOG_ERR, "Failed to allocate memory for list.");
      ZLOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
      return UPDT_COMPAT_INFORM_OR_BLOCK;
    }
    if (found == 0) continue;
    ZLOG(LOG_ERR, "Out of free space for iSCSI LUN updater. root path: %s", v->szMountPoint);
    char path[kLunPathMax + 1];
    // The mount point is cut to kLunPathMax characters for the message.
    KLIBCStrCopy(path, sizeof path, v->szMountPoint);
    char text[kTextSize];
    UPDTCompatReadText(szStringsPath, "full_volume_desc", text, sizeof text);
    char reason[kTextSize];
    KLIBCStrFormat(reason, sizeof reason, "%s<br>[%s]", text, path);
    Block(reason);
    ZLOG(LOG_ERR, "Failed to pass free volume space hard check for iSCSI LUN updater.");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }
  return UPDT_COMPAT_OK;
}

// Blocks with "TEXT<br>" of the strings file's key.
int BlockWithText(const char *szStringsPath, const char *szKey) {
  char text[kTextSize];
  UPDTCompatReadText(szStringsPath, szKey, text, sizeof text);
  char reason[kTextSize];
  KLIBCStrFormat(reason, sizeof reason, "%s<br>", text);
  return Block(reason);
}

int CheckClusterLdap(const char *szStringsPath) {
  UPDT_SYS_VERSION sys{};
  int err = 0;
  if (UPDTGetSysVersion("/", &sys, &err) != 0) {
    ZLOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
    ZLOG(LOG_ERR, "Failed to check ldap server enable state.");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }
  // Only builds up to kLdapCheckMaxBuild with the LDAP service enabled are blocked.
  if (sys.buildnumber > kLdapCheckMaxBuild || !KLIBCServiceIsEnabled(kLdapService)) return UPDT_COMPAT_OK;
  BlockWithText(szStringsPath, "ldap_with_jfx_desc");
  ZLOG(LOG_ERR, "Failed to check ldap server enable state.");
  return UPDT_COMPAT_INFORM_OR_BLOCK;
}

int CheckClusterPackages(const char *szStringsPath) {
  char list[kTextSize] = "";
  for (const char *pkg : kClusterConflictPackages) {
    if (KLIBCExec(SZF_ZARNPKG, "version", pkg) != 0) continue;
    std::size_t used = std::strlen(list);
    // Joins the conflicting packages with ", "; a package counts when the version command exits 0.
    KLIBCStrFormat(list + used, sizeof list - used, used == 0 ? "%s" : ", %s", pkg);
  }
  if (list[0] == '\0') return UPDT_COMPAT_OK;
  char text[kTextSize];
  UPDTCompatReadText(szStringsPath, "not_supported_pkg_for_jfx", text, sizeof text);
  char reason[kTextSize];
  UPDTCompatFormatText("not_supported_pkg_for_jfx", text, {list}, reason, sizeof reason);
  Block(reason);
  ZLOG(LOG_ERR, "Failed to check if any conflict pkg exists.");
  return UPDT_COMPAT_INFORM_OR_BLOCK;
}

}  // namespace

int UPDTCompatibilityCheck() {
  // Nothing is checked on a cluster node that is running but not active.
  if (KLIBHAIsRunning() && !KLIBHAIsActive()) return UPDT_COMPAT_OK;

  UniqueCString pathCopy(strdup(gszUpdaterPath));
  if (!pathCopy) {
    ZLOG(LOG_ERR, "Failed to strdup, err=%m");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }
  const char *dir = dirname(pathCopy.get());
  char stringsPath[1024];
  KLIBCStrFormat(stringsPath, sizeof stringsPath, SZ_STRINGS_PATH_FORMAT, dir, gszLang);
  // A reason left by an earlier run is removed before any check can write a new one.
  unlink(SZF_CUSTOMIZED_REASON);
  if (!KLIBCFileExist(stringsPath)) {
    KLIBC_ERR(ERR_FILE_NOT_EXIST);
    ZLOG_LIBERR_JOINED(LOG_ERR, "Failed to get strings! %s", stringsPath);
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }

  UPDT_SYS_VERSION sys{};
  int err = 0;
  if (UPDTGetSysVersion("/", &sys, &err) != 0) {
    ZLOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
    ZLOG(LOG_ERR, "Failed to parse version to update");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }

  if (sys.buildnumber < kVersionFloorBuild) {
    ZLOG(LOG_ERR, "orgZMXVersion=%d", sys.version);
    char text[kTextSize];
    UPDTCompatReadText(stringsPath, "not_enough_version", text, sizeof text);
    char release[kReleaseSize];
    KLIBCStrFormat(release, sizeof release, "%s %s", sys.szOSName, IntermediateRelease(sys));
    char reason[kReasonSize];
    UPDTCompatFormatText("not_enough_version", text, {release}, reason, sizeof reason);
    Block(reason);
    if (reason[0] != '\0') {
      ZLOG(LOG_ERR, "Version not enough");
      return UPDT_COMPAT_INFORM_OR_BLOCK;
    }
  }

  // The hard checks run in order and stop at the first one that blocks: version floor, LUN space,
  // the two cluster checks while a cluster runs, then the KLIBCConfSystemDrRunning gate. Only when
  // all of them pass do the soft checks decide the result.
  if (CheckLunSpace(stringsPath) != UPDT_COMPAT_OK) return UPDT_COMPAT_INFORM_OR_BLOCK;
  if (KLIBHAIsRunning()) {
    if (CheckClusterLdap(stringsPath) != UPDT_COMPAT_OK) return UPDT_COMPAT_INFORM_OR_BLOCK;
    if (CheckClusterPackages(stringsPath) != UPDT_COMPAT_OK) return UPDT_COMPAT_INFORM_OR_BLOCK;
  }
  // The gate is passed over when SZF_SKIP_DR_UPGRADE_CHECK exists.
  if (KLIBCConfSystemDrRunning() && access(SZF_SKIP_DR_UPGRADE_CHECK, F_OK) != 0) {
    BlockWithText(stringsPath, "block_new_zmx_dr_desc");
    ZLOG(LOG_ERR, "Failed to upgrade due to some reason in Q7DR.");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }
  return UPDTCompatSoftChecks(stringsPath);
}
