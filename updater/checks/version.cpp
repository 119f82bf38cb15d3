/*
 * Reads the version record of an installed system under a root and of an unpacked patch, then
 * decides whether the first may be replaced by the second. Both readers run a KeyRead table
 * through ReadKeys and convert the texts with ToInt or ToInt64. Each derives version as major*100
 * plus minor % 100, and rejects a build number of 0 or a version of 99 or less. UPDTCheckVersionTo
 * takes two filled records. It refuses majors of 1 or less, sends builds up to 7320 outside
 * network installs to an intermediate release, requires a newer build and logs the upgrade line.
 * The same-target helpers compare the unique values by prefix.
 */
#include "version.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "status_files.h"

static constexpr const char kLogUnit[] = "updater_util";

namespace {

// Under a root; "%s/%s" with the root "/" gives a doubled slash, which the file system ignores.
constexpr char kSysVersionName[] = "etc.defaults/VERSION";
constexpr char kSysZarninfoName[] = "etc.defaults/zarninfo.conf";

// Running builds up to this one must pass through an intermediate release first.
constexpr int kLastBuildNeedingIntermediate = 7320;

// Callers treat a result below 1 as a key that is absent, empty or unreadable; for optional keys
// only a negative result counts as a failure.
int ReadKey(const char *szPath, const char *szKey, char *buf, std::size_t cb) {
  return KLIBCFileGetKeyValue(szPath, szKey, buf, static_cast<int>(cb), 0);
}

// One key of a version record, read into a zeroed buffer whose size limits the text.
struct KeyRead {
  const char *szKey;
  char *buf;
  std::size_t cb;
  const char *szFailure;  // logged when the key cannot be used
  bool fOptional;         // absent is fine; only a read error is logged, and the text stays empty
};

// Reads the keys in order. Stops at the first required key that is absent, empty or unreadable and
// returns false. szLogPath, when given, is added to the failure text.
template <std::size_t N>
bool ReadKeys(const char *szPath, const KeyRead (&keys)[N], const char *szLogPath) {
  for (const KeyRead &k : keys) {
    int rc = ReadKey(szPath, k.szKey, k.buf, k.cb);
    // Optional keys pass on any non-negative result, required ones need at least 1; a missing
    // productversion passes with empty text, a missing buildnumber stops the read.
    if (k.fOptional ? rc >= 0 : rc >= 1) continue;
    if (szLogPath != nullptr) {
      ZLOG(LOG_ERR, "%s in %s", k.szFailure, szLogPath);
    } else {
      ZLOG(LOG_ERR, "%s", k.szFailure);
    }
    // A failed optional key is emptied and the next key is read; a failed required key ends the
    // whole read, leaving the buffers of later keys zeroed.
    if (k.fOptional) {
      k.buf[0] = '\0';
      continue;
    }
    return false;
  }
  return true;
}

// Base-10 conversion that stops at the first non-digit; out-of-range texts saturate.
int ToInt(const char *sz) {
  // strtol stops at the first non-digit, so "7321-beta" gives 7321 and a text without digits gives
  // 0, which the callers reject as a build number.
  long v = std::strtol(sz, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int64_t ToInt64(const char *sz) { return std::strtoll(sz, nullptr, 10); }

int ComputeVersion(int major, int minor) {
  // minor % 100 keeps the last two digits, and the long long product cannot overflow before the
  // clamp; major 6, minor 2 gives 602, minor 123 gives 623.
  long long v = static_cast<long long>(major) * 100 + minor % 100;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

int UPDTGetSysVersion(const char *szRoot, UPDT_SYS_VERSION *rec, int *pErr) {
  if (szRoot == nullptr || rec == nullptr || pErr == nullptr) {
    ZLOG(LOG_ERR, "bad parameters");
    return -1;
  }
  char szConf[512], szVersion[512];
  KLIBCStrFormat(szConf, sizeof szConf, "%s/%s", szRoot, kSysZarninfoName);
  KLIBCStrFormat(szVersion, sizeof szVersion, "%s/%s", szRoot, kSysVersionName);

  char szUnique[129] = {}, szOSName[9] = {}, szMajor[5] = {}, szMinor[5] = {}, szPhase[17] = {};
  char szProduct[33] = {}, szBuild[9] = {};

  // unique is read apart from the table because its failure sets UPDT_ERR_SYS_UNIQUE rather than
  // UPDT_ERR_SYS_VERSION; a missing os_name is no error and becomes "ZMX".
  if (ReadKey(szConf, "unique", szUnique, sizeof szUnique) < 1) {
    ZLOG(LOG_ERR, "fail to read company in %s", szConf);
    *pErr = UPDT_ERR_SYS_UNIQUE;
    return -1;
  }
  if (ReadKey(szConf, "os_name", szOSName, sizeof szOSName) < 1) KLIBCStrCopy(szOSName, sizeof szOSName, "ZMX");

  const KeyRead keys[] = {
      {"majorversion", szMajor, sizeof szMajor, "fail to read major version", false},
      {"minorversion", szMinor, sizeof szMinor, "fail to read minor version", false},
      {"buildphase", szPhase, sizeof szPhase, "fail to read buildphase", false},
      {"productversion", szProduct, sizeof szProduct, "fail to read porduct version", true},
      {"buildnumber", szBuild, sizeof szBuild, "fail to read buildnumber", false},
  };
  // szVersion is passed as szLogPath so each failure line names the file; the patch reader passes
  // nullptr instead.
  if (!ReadKeys(szVersion, keys, szVersion)) {
    *pErr = UPDT_ERR_SYS_VERSION;
    return -1;
  }

  rec->major = ToInt(szMajor);
  rec->minor = ToInt(szMinor);
  rec->version = ComputeVersion(rec->major, rec->minor);
  rec->buildnumber = ToInt(szBuild);
  rec->buildphase = ToInt(szPhase);
  KLIBCStrCopy(rec->szProductVersion, sizeof rec->szProductVersion, szProduct);
  KLIBCStrCopy(rec->szUnique, sizeof rec->szUnique, szUnique);
  KLIBCStrCopy(rec->szOSName, sizeof rec->szOSName, szOSName);

  // Checked after the copy, so rec is filled even when -1 is returned. A version of 99 or less
  // comes, for example, from an empty or non-numeric majorversion, which ToInt turns into 0.
  if (rec->buildnumber == 0 || rec->version <= 99) {
    ZLOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild, szMajor, szMinor);
    *pErr = UPDT_ERR_SYS_VERSION;
    return -1;
  }
  return 0;
}

int UPDTGetPatchVersion(const char *szDir, UPDT_PATCH_VERSION *rec, int *pErr) {
  if (szDir == nullptr || rec == nullptr || pErr == nullptr) {
    ZLOG(LOG_ERR, "bad parameters");
    return -1;
  }
  char szPath[512];
  KLIBCStrFormat(szPath, sizeof szPath, "%s/%s", szDir, SZF_PATCH_VERSION);

  // A regular, non-empty file that its owner may read.
  struct stat st {};
  // Checked before any key is read, so a missing or empty VERSION, or one that is not a regular
  // file, gets UPDT_ERR_PATCH_VERSION rather than the unique error.
  if (stat(szPath, &st) != 0 || st.st_size == 0 || (st.st_mode & 0xf100) != 0x8100) {
    ZLOG(LOG_ERR, "the file [%s]", szPath);
    *pErr = UPDT_ERR_PATCH_VERSION;
    return -1;
  }

  char szUnique[129] = {}, szProduct[33] = {}, szMajor[5] = {}, szMinor[5] = {}, szPhase[17] = {};
  char szBuild[9] = {};
  char szExtract[128] = {}, szPackage[128] = {}, szIndexdb[128] = {}, szHdpack[128] = {};

  if (ReadKey(szPath, "unique", szUnique, sizeof szUnique) < 1) {
    *pErr = UPDT_ERR_PATCH_UNIQUE;
    return -1;
  }
  const KeyRead keys[] = {
      {"majorversion", szMajor, sizeof szMajor, "Fail to read new major version", false},
      {"minorversion", szMinor, sizeof szMinor, "Fail to read new minor version", false},
      {"buildphase", szPhase, sizeof szPhase, "Fail to read new build phase", false},
      {"productversion", szProduct, sizeof szProduct, "Fail to read new product version", true},
      {"buildnumber", szBuild, sizeof szBuild, "Fail to read new build number", false},
      {"extractsize", szExtract, sizeof szExtract, "Fail to get patch size", false},
      {"packageextractsize", szPackage, sizeof szPackage, "Fail to get package size", false},
      {"indexdbextractsize", szIndexdb, sizeof szIndexdb, "Fail to get indexdb size", false},
      {"zarnhdpackimgextractsize", szHdpack, sizeof szHdpack, "Fail to get zarnhdpack size", false},
  };
  if (!ReadKeys(szPath, keys, nullptr)) {
    *pErr = UPDT_ERR_PATCH_VERSION;
    return -1;
  }

  KLIBCStrCopy(rec->szUnique, sizeof rec->szUnique, szUnique);
  KLIBCStrCopy(rec->szProductVersion, sizeof rec->szProductVersion, szProduct);
  rec->major = ToInt(szMajor);
  rec->minor = ToInt(szMinor);
  rec->buildphase = ToInt(szPhase);
  rec->buildnumber = ToInt(szBuild);
  rec->extractSize = ToInt64(szExtract);
  rec->packageExtractSize = ToInt64(szPackage);
  rec->indexdbExtractSize = ToInt64(szIndexdb);
  rec->hdpackImgExtractSize = ToInt64(szHdpack);
  rec->version = ComputeVersion(rec->major, rec->minor);

  // A negative unpacked size would pass every space check and turn the progress percentages negative.
  const struct {
    int64_t size;
    const char *szFailure;
  } sizes[] = {{rec->extractSize, keys[5].szFailure},
               {rec->packageExtractSize, keys[6].szFailure},
               {rec->indexdbExtractSize, keys[7].szFailure},
               {rec->hdpackImgExtractSize, keys[8].szFailure}};
  // The failure texts come from keys[5] to keys[8], so these rows depend on the order of the table
  // above; moving a size key there changes which text is logged.
  for (const auto &s : sizes) {
    if (s.size >= 0) continue;
    ZLOG(LOG_ERR, "%s", s.szFailure);
    *pErr = UPDT_ERR_PATCH_VERSION;
    return -1;
  }

  if (rec->buildnumber == 0 || rec->version <= 99) {
    ZLOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild, szMajor, szMinor);
    *pErr = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  return 0;
}

const char *UPDTIntermediateReleaseSentence(const UPDT_SYS_VERSION *sys) {
  // The thresholds are tested from low to high and the first match wins. Version 602 with build
  // 7000 passes the first three and gets the 6.0-7321 sentence; version 502 with build 5000 gets
  // the 5.2-5565 one.
  if (sys->version <= 200) return "Please upgrade to ZMX 2.1 first.";
  if (sys->version <= 402) return "Please upgrade to ZMX 4.3 first.";
  if (sys->version <= 499) return "Please upgrade to ZMX 5.0 first.";
  if (sys->buildnumber > 5564) return "Please upgrade to ZMX 6.0-7321 first.";
  return "Please upgrade to ZMX 5.2-5565 first.";
}

int UPDTCheckVersionTo(const char *szLogPath, const char *szMessagePath, const UPDT_SYS_VERSION *sys,
                       const UPDT_PATCH_VERSION *patch, int isNetworkInstall, int allowSameBuild, int *pErr) {
  if (sys == nullptr || patch == nullptr || pErr == nullptr) {
    ZLOG(LOG_ERR, "bad parameters");
    return -1;
  }
  // Both records are tested: a patch of major 1 or less is refused just like such a system.
  if (sys->major <= 1 || patch->major <= 1) {
    ZLOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
    *pErr = UPDT_ERR_MAJOR_TOO_OLD;
    return -1;
  }
  // A network install skips this step. Otherwise every system build up to 7320 fails here,
  // whatever the patch. A failed write of the sentence is only logged, and the error stays
  // UPDT_ERR_INTERMEDIATE_RELEASE.
  if (isNetworkInstall == 0 && sys->buildnumber <= kLastBuildNeedingIntermediate) {
    ZLOG(LOG_ERR, "orgZMXVersion=%d", sys->version);
    if (UPDTSetExtraMessageIn(szMessagePath, UPDTIntermediateReleaseSentence(sys)) < 0) {
      ZLOG_LIBERR_JOINED(LOG_ERR, "Failed to KLIBCFileSetKeyValue");
    }
    *pErr = UPDT_ERR_INTERMEDIATE_RELEASE;
    return -1;
  }

  ZLOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber, patch->buildnumber);
  // Example: system and patch both at build 8000 pass only for a network install or with
  // allowSameBuild set; a patch build below the system's is refused in every case.
  bool allowed = (isNetworkInstall != 0 || allowSameBuild != 0) ? patch->buildnumber >= sys->buildnumber
                                                                 : patch->buildnumber > sys->buildnumber;
  if (!allowed) {
    *pErr = UPDT_ERR_BUILD_NOT_NEWER;
    return -1;
  }

  char szLine[256];
  // With product version "7.1" and build 8000, the system part reads "7.1.8000". Without a product
  // version it falls back to major, minor, build phase and build number, as in "7.1.0.8000".
  if (sys->szProductVersion[0] != '\0') {
    KLIBCStrFormat(szLine, sizeof szLine, "Upgrade from version %s.%d to version %s.%d", sys->szProductVersion,
                   sys->buildnumber, patch->szProductVersion, patch->buildnumber);
  } else {
    KLIBCStrFormat(szLine, sizeof szLine, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->major, sys->minor,
                   sys->buildphase, sys->buildnumber, patch->szProductVersion, patch->buildnumber);
  }
  // The log line is written only on success, as the last step; no earlier path writes to
  // szLogPath.
  UPDTAppendLogLine(szLogPath, szLine);
  return 0;
}

int UPDTCheckVersion(const UPDT_SYS_VERSION *sys, const UPDT_PATCH_VERSION *patch, int isNetworkInstall,
                     int allowSameBuild, int *pErr) {
  return UPDTCheckVersionTo(SZF_UPDATE_LOG, SZF_UPDATE_MESSAGE, sys, patch, isNetworkInstall, allowSameBuild, pErr);
}

bool UPDTIsSameTarget(const char *szSysUnique, const char *szPatchUnique) {
  // Only the first UPDT_UNIQUE_COMPARE_LEN characters count: values that differ only after them
  // are the same target, and strncmp stops early at a shared terminator.
  return std::strncmp(szSysUnique, szPatchUnique, UPDT_UNIQUE_COMPARE_LEN) == 0;
}

int UPDTCheckSameTarget(const char *szSysUnique, const char *szPatchUnique) {
  if (UPDTIsSameTarget(szSysUnique, szPatchUnique)) return 0;
  ZLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", szSysUnique, szPatchUnique);
  return UPDT_ERR_UNIQUE_DIFFERS;
}
