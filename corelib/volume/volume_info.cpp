// Volume lists: the volume table's rows joined with what is mounted at each mount point.
#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "corelib/error.h"
#include "corelib/log.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"

static constexpr const char kLogUnit[] = "volume_info_enum";

namespace {

// A cluster file system marks the root of each brick it uses with its volume id.
constexpr const char kBrickXattr[] = "trusted.glusterfs.volume-id";
constexpr std::size_t kAttrBufferSize = 1024;

// getxattr with a zero size only measures the value, so any attribute that is present, even an
// empty one, counts.
bool IsClusterBrick(const char *mountPoint) { return getxattr(mountPoint, kBrickXattr, nullptr, 0) >= 0; }

// Parses a decimal int like "%d" does, refusing values out of range.
bool ParseDecimal(const char *text, int &value) {
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

// Whether an external volume stays in the list.
bool KeepExternal(const VOLTAB_ROW *row, int options) {
  if (!(options & VOLINFO_OPT_KEEP_BRICKS) && IsClusterBrick(row->szMountPoint)) return false;
  int attr = 0;
  if (KLIBCVolumeAttributeGet(row->szMountPoint, &attr) != 0) {
    ZLOG(LOG_ERR, "Failed to get volume attribute over [%s]", row->szMountPoint);
    return false;
  }
  return !(attr & VOLUME_ATTR_HIDDEN) || (options & VOLINFO_OPT_KEEP_HIDDEN);
}

VOLUME_INFO *SortByNumber(VOLUME_INFO *list) {
  // Insertion sort keeps equal numbers in list order; volume lists are short.
  VOLUME_INFO *sorted = nullptr;
  while (list != nullptr) {
    VOLUME_INFO *item = list;
    list = list->next;
    VOLUME_INFO **slot = &sorted;
    while (*slot != nullptr && (*slot)->number <= item->number) slot = &(*slot)->next;
    item->next = *slot;
    *slot = item;
  }
  return sorted;
}

int EnumRows(int mask, VOLTAB_ROW **rows) {
  // The filter holds the address of mask, so it must not outlive this call.
  VOLTAB_FILTER filter{KLIBCVolumeTableLocationFilter, &mask};
  *rows = nullptr;
  return KLIBCVolumeTableEnum(rows, &filter);
}

}  // namespace

// Reads the attribute stored on the mount point of path; for example, a stored "5\n" gives 5. When
// none is stored, *out is 1 if that mount point is listed in the mount table with a reported type,
// and 0 otherwise.
int KLIBCVolumeAttributeGet(const char *path, int *out) {
  if (path == nullptr || out == nullptr) {
    ZLOG(LOG_ERR, "Bad Parameter.");
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  VOLUME_MOUNT_INFO mount{};
  if (KLIBCVolumePathParseEx(path, &mount) != 0) return -1;

  char value[kAttrBufferSize] = {};
  // One byte is held back so the buffer always ends in a terminator.
  ssize_t n = getxattr(mount.szMountPoint, SZ_VOLUME_ATTR_XATTR, value, sizeof value - 1);
  if (n > 0) {
    // The stored value carries its own terminator (or newline) as its last byte.
    value[n - 1] = '\0';
    if (!ParseDecimal(value, *out)) {
      ZLOG(LOG_ERR, "Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno, value);
      return -1;
    }
    return 0;
  }
  FS_INFO *info = nullptr;
  int found = FSInfoGet(mount.szMountPoint, &info);
  if (found < 0) {
    ZLOG(LOG_ERR, "Fail to get file system information of [%s]", mount.szMountPoint);
    return -1;
  }
  FSInfoFree(info);
  *out = found > 0 ? 1 : 0;
  return 0;
}

// Builds one entry per kept row and appends them after the entries already in *list, so callers
// can join lists. On failure the entries built so far are freed and *list is left as it was.
// stopAfterFirst stops after the first kept row; skipped external rows do not count.
int KLIBIVolumeInfoListFromRows(const VOLTAB_ROW *rows, int stopAfterFirst, int options, VOLUME_INFO **list) {
  if (list == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  VOLUME_INFO *built = nullptr;
  VOLUME_INFO **tail = &built;
  for (const VOLTAB_ROW *row = rows; row != nullptr; row = row->next) {
    // The entry is allocated before the external check and freed if the row is dropped.
    auto *entry = static_cast<VOLUME_INFO *>(std::calloc(1, sizeof(VOLUME_INFO)));
    if (entry == nullptr) {
      ZLOG(LOG_ERR, "Fail to allocate. errno=%m");
      KLIBC_ERR(ERR_OUT_OF_MEMORY);
      KLIBCVolumeInfoListFree(built);
      return -1;
    }
    bool external = !(row->location & (VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT));
    if (external && !KeepExternal(row, options)) {
      std::free(entry);
      continue;
    }
    VOLUME_PATH_INFO parsed{};
    if (KLIBCVolumePathParse(row->szMountPoint, &parsed) != 1) {
      ZLOG(LOG_ERR, "Failed to parse volume path: %s", row->szMountPoint);
      std::free(entry);
      KLIBCVolumeInfoListFree(built);
      return -1;
    }
    FS_INFO *fs = nullptr;
    // A failed or empty lookup leaves fs null; the row is still listed, as not mounted.
    if (FSInfoGet(row->szMountPoint, &fs) < 0)
      ZLOG(LOG_ERR, "Failed to get file system information: %s", row->szMountPoint);

    entry->number = parsed.number;
    entry->kind = parsed.kind;
    entry->container = row->container;
    KLIBCStrCopy(entry->szDevPath, sizeof entry->szDevPath, row->szDevPath);
    KLIBCStrCopy(entry->szMountPoint, sizeof entry->szMountPoint, row->szMountPoint);
    if (fs != nullptr) {
      entry->fsType = fs->type;
      entry->mounted = 1;
      entry->cbAvail = fs->cbAvail;
      entry->cbTotal = fs->cbTotal;
      // A crashed volume is never writable, even on a read-write mount. An unmounted entry keeps
      // mounted and writable at 0 from calloc.
      entry->writable = (row->status == VOLTAB_STATUS_CRASHED || fs->state == FS_STATE_RO) ? 0 : 1;
      FSInfoFree(fs);
    } else {
      entry->fsType = -1;
    }
    *tail = entry;
    tail = &entry->next;
    if (stopAfterFirst) break;
  }
  VOLUME_INFO **end = list;
  while (*end != nullptr) end = &(*end)->next;
  *end = built;
  return 0;
}

// Lists internal and eunit volumes sorted by number. nullptr means either failure or no volumes;
// the recorded error tells them apart.
VOLUME_INFO *KLIBCVolumeMountVolInfoEnum(int stopAfterFirst) {
  VOLTAB_ROW *rows = nullptr;
  if (EnumRows(VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT, &rows) != 0) {
    ZLOG(LOG_ERR, "Fail to enum volume table");
    KLIBC_ERR(ERR_BAD_VOLUME_TABLE);
    return nullptr;
  }
  VOLUME_INFO *list = nullptr;
  int built = KLIBIVolumeInfoListFromRows(rows, stopAfterFirst, 0, &list);
  KLIBCVolumeTableFree(rows);
  if (built != 0) {
    ZLOG(LOG_ERR, "Fail to get vol info list by vol tab list");
    KLIBC_ERR(ERR_VOLUME_INFO);
    return nullptr;
  }
  KLIBC_ERR(0);
  return SortByNumber(list);
}

// Mask 0 means internal only. External volumes are appended after the sorted internal ones, in
// table order. Their failures are only logged, so the internal part is still returned.
VOLUME_INFO *KLIBCVolumeMountVolAllEnum(int stopAfterFirst, int mask) {
  if (mask == 0) mask = VOLTAB_LOC_INTERNAL;
  VOLUME_INFO *list = nullptr;
  if (mask & (VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT)) list = KLIBCVolumeMountVolInfoEnum(stopAfterFirst);
  int externalMask = mask & (VOLTAB_LOC_USB | VOLTAB_LOC_ESATA);
  if (externalMask != 0) {
    VOLTAB_ROW *rows = nullptr;
    if (EnumRows(externalMask, &rows) != 0) {
      ZLOG(LOG_ERR, "Fail to enum volume table");
      ZLOG(LOG_ERR, "Fail to enum external volume");
    } else if (KLIBIVolumeInfoListFromRows(rows, stopAfterFirst, 0, &list) != 0) {
      ZLOG(LOG_ERR, "Fail to get vol info list by vol tab list");
      ZLOG(LOG_ERR, "Fail to enum external volume");
    }
    KLIBCVolumeTableFree(rows);
  }
  return list;
}

// Frees each node in turn; an empty list is fine.
void KLIBCVolumeInfoListFree(VOLUME_INFO *list) {
  while (list != nullptr) {
    VOLUME_INFO *next = list->next;
    std::free(list);
    list = next;
  }
}
