// The soft checks of the compatibility pre-check: every one runs, their findings make one text that the
// user reads before going on.
#include <libgen.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "compatibility.h"
#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/list.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "updater.h"
#include "version.h"

static constexpr const char kLogUnit[] = "updater_util";

namespace {

// One row of a package table: id is the directory name under /var/packages whose enabled file
// marks the package installed, displayName the text of its list item.
struct PackageRow {
  const char *id;
  const char *displayName;
};

constexpr PackageRow kIncompatiblePackages[] = {
    {"Quillery", "Quillery"},
    {"Brantle", "Brantle"},
};
constexpr PackageRow kNeverSupportedPackages[] = {
    {"Fennick", "Fennick"},         {"Trellane", "Trellane"},         {"Glenhold", "Glen Hold"},
    {"Skarrowkeep", "Skarrow Keep"}, {"Wardlight", "Ward Light"},
};

constexpr std::size_t kTextSize = 512;
constexpr std::size_t kNoteSize = 1024;
constexpr std::size_t kItemSize = 1024;
constexpr std::size_t kJoinedSize = 2048;
constexpr std::size_t kPartSize = 8192;
constexpr int kPackageListBlock = 512;
constexpr int kPathListBlock = 1024;
constexpr int kOfficeListBlock = 32;
constexpr std::size_t kOfficeVersionSize = 32;
constexpr const char kFullVolumeCheck[] = "CheckPackageSizeFullVolume";
constexpr const char kVolumePrefix[] = "/volume";
constexpr const char kItemFormat[] = "<li style=\"list-style-position: inside;\">%s</li>";

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using UniqueCString = std::unique_ptr<char, FreeDeleter>;

// Pushes the item of every installed package of table onto *list, in table order.
template <std::size_t N>
void CollectInstalled(const PackageRow (&table)[N], KLIBSZLIST **list) {
  // A failed push is logged and loses only that item; the remaining rows are still tested, so a
  // list can be shorter than what is installed.
  for (const PackageRow &row : table) {
    char enabled[1024];
    KLIBCStrFormat(enabled, sizeof enabled, SZF_PACKAGE_ENABLED_FORMAT, row.id);
    if (!KLIBCFileExist(enabled)) continue;
    char item[kItemSize];
    KLIBCStrFormat(item, sizeof item, kItemFormat, row.displayName);
    if (KLIBCSzListPush(list, item) < 0) ZLOG(LOG_ERR, "Failed to append %s to list", item);
  }
}

// The package part: each non-empty list under its heading.
void PackagePart(const char *szStringsPath, const KLIBSZLIST *incompatible, const KLIBSZLIST *neverSupported,
                 char *part, std::size_t cb) {
  part[0] = '\0';
  // With both lists empty, neither heading is read and the part stays empty, which keeps the
  // reason empty for a system without these packages.
  if (incompatible->nItem == 0 && neverSupported->nItem == 0) return;
  char incompatibleHeading[kTextSize], neverHeading[kTextSize];
  UPDTCompatReadText(szStringsPath, "incompatible_desc", incompatibleHeading, sizeof incompatibleHeading);
  UPDTCompatReadText(szStringsPath, "never_support_desc", neverHeading, sizeof neverHeading);
  char incompatibleItems[kJoinedSize] = "", neverItems[kJoinedSize] = "";
  if (KLIBCSzListJoin(incompatible, "", incompatibleItems, sizeof incompatibleItems) < 0)
    ZLOG(LOG_ERR, "Failed to dump incompatible list to string");
  if (KLIBCSzListJoin(neverSupported, "", neverItems, sizeof neverItems) < 0)
    ZLOG(LOG_ERR, "Failed to dump never_support list to string");
  // Example: with Brantle and Fennick installed, the part is the incompatible heading,
  // <li>Brantle</li>, <br>, the never-supported heading, <li>Fennick</li>, <br>. A heading whose
  // key is missing is empty text, but its items still appear.
  if (incompatible->nItem > 0 && neverSupported->nItem > 0) {
    KLIBCStrFormat(part, cb, "%s%s<br>%s%s<br>", incompatibleHeading, incompatibleItems, neverHeading, neverItems);
  } else if (incompatible->nItem > 0) {
    KLIBCStrFormat(part, cb, "%s%s<br>", incompatibleHeading, incompatibleItems);
  } else {
    KLIBCStrFormat(part, cb, "%s%s<br>", neverHeading, neverItems);
  }
}

// The leading decimal digits of text as a number; 0 when it has none, saturated when it is too large.
long LeadingNumber(const char *text) {
  long value = 0;
  for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
    // The test comes before the multiply, so the value grows at most one digit past 100000 and
    // stays far inside long; "12" gives 12, "abc" gives 0.
    if (value > 100000) return value;
    value = value * 10 + (*p - '0');
  }
  return value;
}

// The office part: the suite's major version 1 or 2 must move to 3.
void OfficePart(const char *szStringsPath, char *part, std::size_t cb) {
  part[0] = '\0';
  // No INFO file leaves the part empty. A version that cannot be read or split is logged and also
  // leaves it empty, so it adds no text to the reason.
  if (!KLIBCFileExist(SZF_OFFICE_INFO)) return;
  char version[kOfficeVersionSize];
  if (KLIBCFileGetKeyValue(SZF_OFFICE_INFO, "version", version, sizeof version, 0) <= 0) {
    ZLOG_LIBERR(LOG_ERR, "Failed to get Office version");
    return;
  }
  UniqueSzList tokens(KLIBCSzListAlloc(kOfficeListBlock));
  if (!tokens) {
    ZLOG_LIBERR(LOG_ERR, "Failed to allocate memory");
    return;
  }
  if (KLIBCStrTok(version, ".", tokens.ref()) < 0) {
    ZLOG_LIBERR(LOG_ERR, "Failed to get Office token from %s.", SZF_OFFICE_INFO);
    return;
  }
  if (tokens->nItem == 0) {
    ZLOG(LOG_ERR, "Failed to get Office version from %s", SZF_OFFICE_INFO);
    return;
  }
  // Only the first dot-separated token counts. "2.4.1" gives major 2 and a text; "3.0" and "10.1"
  // give none. A token without leading digits gives 0 and is skipped too.
  long major = LeadingNumber(KLIBCSzListGet(tokens.get(), 0));
  if (major == 0 || major > 2) return;
  const char *key = KLIBCFileExist(SZF_OFFICE_CLOUD_INFO) ? "update_to_office3_and_replace_cloud" : "update_to_office3";
  char text[kTextSize];
  UPDTCompatReadText(szStringsPath, key, text, sizeof text);
  KLIBCStrFormat(part, cb, "%s<br>", text);
}

}  // namespace

int CheckPackageSizeFullVolume(long long needKiB) {
  UniqueSzList paths(KLIBCSzListAlloc(kPathListBlock));
  if (!paths) {
    ZLOG(LOG_ERR, "%s, err=%d", kFullVolumeCheck, -1);
    return -1;
  }
  const FS_PATH_FILTER filter{kVolumePrefix, FS_PATH_RW};
  if (KLIBCFSPathEnum(&filter, paths.ref()) < 0) {
    ZLOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", KLIBCErrGet());
    ZLOG(LOG_ERR, "%s, err=%d", kFullVolumeCheck, -1);
    return -1;
  }
  int external = 0;
  bool enough = false;
  for (int i = 0; i < paths->nItem && !enough; ++i) {
    const char *path = KLIBCSzListGet(paths.get(), i);
    VOLUME_PATH_INFO info{};
    // A path that does not parse as a volume, or that parses as another kind, only raises
    // external; only internal volumes are measured.
    if (KLIBCVolumePathParse(path, &info) != 1 || info.kind != VOLUME_KIND_INTERNAL) {
      ++external;
      continue;
    }
    // The shift by 10 divides by 1024, putting the available size in KiB like needKiB; the first
    // volume with more than needKiB ends the loop.
    enough = static_cast<long long>(KLIBCFSGetFSAvailSize(path) >> 10) > needKiB;
  }
  if (paths->nItem != external)
    ZLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", kFullVolumeCheck, paths->nItem,
         external);
  // 0 when a volume had room, or when no internal volume was seen at all, an empty list included.
  // Example: one internal volume short of room plus one other path gives -1.
  int result = enough || paths->nItem == external ? 0 : -1;
  ZLOG(LOG_ERR, "%s, err=%d", kFullVolumeCheck, result);
  return result;
}

int UPDTCompatSoftChecks(const char *szStringsPath) {
  UniqueSzList incompatible(KLIBCSzListAlloc(kPackageListBlock));
  UniqueSzList neverSupported(KLIBCSzListAlloc(kPackageListBlock));
  if (!incompatible || !neverSupported) {
    ZLOG(LOG_ERR, "Failed to allocate list");
    ZLOG(LOG_ERR, "soft check failed");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }
  CollectInstalled(kIncompatiblePackages, incompatible.ref());
  CollectInstalled(kNeverSupportedPackages, neverSupported.ref());
  char packagePart[kPartSize];
  PackagePart(szStringsPath, incompatible.get(), neverSupported.get(), packagePart, sizeof packagePart);

  // dirname may change the string it is given, so it works on a copy; the patch VERSION is read
  // from the directory that holds the updater.
  UniqueCString pathCopy(strdup(gszUpdaterPath));
  if (!pathCopy) {
    ZLOG(LOG_ERR, "Failed to strdup, err=%m");
    ZLOG(LOG_ERR, "soft check failed");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }
  UPDT_PATCH_VERSION patch{};
  int err = 0;
  if (UPDTGetPatchVersion(dirname(pathCopy.get()), &patch, &err) != 0) {
    ZLOG(LOG_ERR, "Failed to get patch info, errorNum = %d", err);
    ZLOG(LOG_ERR, "soft check failed");
    return UPDT_COMPAT_INFORM_OR_BLOCK;
  }

  char volumePart[kPartSize] = "";
  // Twice the patch's package extract size is the KiB figure a volume must exceed; for 300000 a
  // volume needs more than 600000 KiB available.
  if (CheckPackageSizeFullVolume(2 * static_cast<long long>(patch.packageExtractSize)) != 0) {
    char text[kTextSize];
    UPDTCompatReadText(szStringsPath, "full_volume_desc", text, sizeof text);
    KLIBCStrFormat(volumePart, sizeof volumePart, "%s<br>", text);
  }
  char officePart[kPartSize];
  OfficePart(szStringsPath, officePart, sizeof officePart);

  char reason[kPartSize];
  KLIBCStrFormat(reason, sizeof reason, "%s%s%s", packagePart, volumePart, officePart);
  char note[kNoteSize];
  UPDTCompatReadText(szStringsPath, "must_read_description_short", note, sizeof note);
  // The note and can_continue are written on every run that gets this far, even with no findings;
  // the early failures above return 62 before any of these writes.
  UPDTCompatSetReason(SZK_REASON_LEADING_NOTE, note);
  UPDTCompatSetReason(SZK_REASON_CAN_CONTINUE, "yes");
  UPDTCompatSetReason(SZK_REASON_TEXT, reason);
  // The parts join in package, volume, office order; any non-empty part makes the result 62.
  if (reason[0] == '\0') return UPDT_COMPAT_OK;
  ZLOG(LOG_ERR, "Inform user or block update flow");
  return UPDT_COMPAT_INFORM_OR_BLOCK;
}
