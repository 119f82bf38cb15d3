// Mounted file systems: what is mounted where, its type, state and size.
#include <mntent.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "corelib/error.h"
#include "corelib/list.h"
#include "corelib/log.h"
#include "corelib/raii.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "volume_internal.h"

static constexpr const char kLogUnit[] = "fs_info_get";

namespace {

constexpr std::size_t kMountLineMax = 4096;
constexpr const char kAufs[] = "aufs";

struct NameType {
  std::string_view name;
  int type;
};
constexpr NameType kTypeByName[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {"fuse.zarnhbkpvfs", FS_TYPE_HBKPVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
    {"fuse.zarndedup-fused", FS_TYPE_DEDUP},
};

struct MagicType {
  unsigned long magic;
  int type;
};
// Only the low 32 bits of the statfs magic are compared against these values.
constexpr MagicType kTypeByMagic[] = {
    {0xEF53, FS_TYPE_EXT3},       // ext2/3/4 family
    {0x01021994, FS_TYPE_EXT3},   // tmpfs
    {0x9123683E, FS_TYPE_BTRFS},  // btrfs
    {0x5346544E, FS_TYPE_NTFS},   // NTFS
    {0xFF534D42, FS_TYPE_CIFS},   // CIFS
    {0xFE534D42, FS_TYPE_CIFS},   // SMB2
    {0x482B, FS_TYPE_HFSPLUS},    // HFS+
    {0x9660, FS_TYPE_ISO9660},    // ISO 9660
    {0x15013346, FS_TYPE_UDF},    // UDF
    {0x24051905, FS_TYPE_UBIFS},  // UBIFS
    {0x61756673, FS_TYPE_AUFS},   // aufs
    {0x6969, FS_TYPE_NFS},        // NFS
    {0x2011BAB0, FS_TYPE_EXFAT},  // exFAT
    {0x4D44, FS_TYPE_VFAT},       // FAT
};

// Indexed by FS_TYPE value; a nullptr entry is a type with no name here.
constexpr const char *kTypeNames[FS_TYPE_COUNT] = {
    "vfat",
    "ext3",
    "ext4",
    "btrfs",
    nullptr,
    "ntfs",
    "cifs",
    "hfsplus",
    "iso9660",
    "udf",
    "glusterfs",
    "ubifs",
    "gvfs",
    nullptr,
    "nfs",
    nullptr,
    nullptr,
    nullptr,
    "exfat",
    "ext2",
    "fuse.zarnhbkpvfs",
    nullptr,
    "fuse.zarndedup-fused",
};

// -1 when the file system is not one this library reports.
int DecideType(const char *typeName, unsigned long magic) {
  // Name matches win: an ext4 mount reports FS_TYPE_EXT4 by its name instead of the ext2/3/4
  // family entry of kTypeByMagic. Names must match exactly.
  for (const NameType &t : kTypeByName)
    if (t.name == typeName) return t.type;
  for (const MagicType &m : kTypeByMagic)
    if (m.magic == (magic & 0xFFFFFFFFUL)) return m.type;
  return -1;
}

int StateOf(const char *options) {
  // Read-only when the options begin with "ro" or mention "corrupt" anywhere; for example,
  // "rw,corrupt" is read-only.
  return (std::strncmp(options, "ro", 2) == 0 || std::strstr(options, "corrupt") != nullptr) ? FS_STATE_RO
                                                                                             : FS_STATE_RW;
}

// Null slots are harmless, since FSInfoFree is free.
void FreeArray(FS_INFO **array, int n) {
  for (int i = 0; i < n; ++i) FSInfoFree(array[i]);
  std::free(array);
}

}  // namespace

// Gives nullptr for out-of-range types as well as for unnamed ones.
const char *FSInfoTypeName(int type) { return type >= 0 && type < FS_TYPE_COUNT ? kTypeNames[type] : nullptr; }

// The "e" mode flag opens the table close-on-exec; a failed setmntent leaves the returned handle
// empty.
UniqueFile KLIBIMountTableOpen(const char *mountsPath) { return UniqueFile(setmntent(mountsPath, "re")); }

// Fills entry with pointers into buf, so both stay valid only until the next call. Aufs entries
// are skipped, and false means the table is exhausted.
bool KLIBIMountTableNext(std::FILE *table, mntent *entry, char *buf, int cb) {
  while (getmntent_r(table, entry, buf, cb) != nullptr) {
    // A line without a directory or type is damaged; skip it rather than trust it.
    if (entry->mnt_dir == nullptr || entry->mnt_dir[0] == '\0' || entry->mnt_type == nullptr ||
        entry->mnt_type[0] == '\0')
      continue;
    if (std::strcmp(entry->mnt_type, kAufs) == 0) continue;
    return true;
  }
  return false;
}

// Fills *out with an array of n slots parallel to paths. Each slot holds the FS_INFO of the mount
// whose directory equals that path exactly, or nullptr when none matched, statfs failed or the
// type is unknown. Returns the number of filled slots or -1; the caller frees each slot with
// FSInfoFree and the array with free.
int KLIBIFSInfoGetPaths(const char *mountsPath, const char *const *paths, int n, FS_INFO ***out) {
  if (mountsPath == nullptr || paths == nullptr || out == nullptr || n < 0) {
    ZLOG(LOG_ERR, "null input found in FSInfoGetAll()");
    return -1;
  }
  UniqueFile table = KLIBIMountTableOpen(mountsPath);
  if (!table) {
    ZLOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  // At least one slot is allocated so that n = 0 still yields a non-null array and a count of 0.
  auto **slots = static_cast<FS_INFO **>(std::calloc(n > 0 ? n : 1, sizeof(FS_INFO *)));
  if (slots == nullptr) {
    ZLOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  int found = 0;
  int cursor = 0;
  char line[kMountLineMax];
  mntent entry{};
  while (n > 0 && KLIBIMountTableNext(table.get(), &entry, line, sizeof line)) {
    // Lists given in mount-table order are found with one probe each.
    int match = -1;
    for (int probe = 0; probe < n; ++probe) {
      // Example: with paths {"/a","/b"} and mount lines /a then /b, /a matches at probe 0 and
      // moves cursor to 1, so /b also matches at its first probe.
      int i = (cursor + probe) % n;
      // A filled slot is never overwritten, so the first usable mount line for a directory wins. A
      // slot left empty by a statfs failure or an unknown type can be filled by a later line.
      if (slots[i] == nullptr && paths[i] != nullptr && std::strcmp(paths[i], entry.mnt_dir) == 0) {
        match = i;
        break;
      }
    }
    if (match < 0) continue;
    cursor = (match + 1) % n;

    auto *info = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
    if (info == nullptr) {
      ZLOG(LOG_ERR, "Failed to calloc for %s", entry.mnt_dir);
      KLIBC_ERR(ERR_OUT_OF_MEMORY);
      FreeArray(slots, n);
      return -1;
    }
    KLIBCStrCopy(info->szPath, sizeof info->szPath, paths[match]);
    KLIBCStrCopy(info->szDevice, sizeof info->szDevice, entry.mnt_fsname ? entry.mnt_fsname : "");
    info->state = StateOf(entry.mnt_opts ? entry.mnt_opts : "");
    struct statfs st {};
    if (statfs(paths[match], &st) != 0) {
      ZLOG(LOG_ERR, "Failed to statfs %s", paths[match]);
      FSInfoFree(info);
      continue;
    }
    // Sizes are block counts times f_bsize, with f_bavail counting only the blocks available to
    // unprivileged users.
    info->cbAvail = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    info->cbTotal = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    info->freeInodes = st.f_ffree;
    info->totalInodes = st.f_files;
    info->type = DecideType(entry.mnt_type, static_cast<unsigned long>(st.f_type));
    if (info->type < 0) {
      FSInfoFree(info);
      continue;
    }
    slots[match] = info;
    ++found;
  }
  *out = slots;
  return found;
}

// Flattens the list into an array of its strings for KLIBIFSInfoGetPaths and returns that call's
// result.
int FSInfoGetAllFrom(const char *mountsPath, const KLIBSZLIST *paths, FS_INFO ***out) {
  if (mountsPath == nullptr || paths == nullptr || out == nullptr) {
    ZLOG(LOG_ERR, "null input found in FSInfoGetAll()");
    return -1;
  }
  int n = paths->nItem;
  auto **items = static_cast<const char **>(std::calloc(n > 0 ? n : 1, sizeof(const char *)));
  if (items == nullptr) {
    ZLOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
    KLIBC_ERR(ERR_OUT_OF_MEMORY);
    return -1;
  }
  for (int i = 0; i < n; ++i) items[i] = KLIBCSzListGet(paths, i);
  int result = KLIBIFSInfoGetPaths(mountsPath, items, n, out);
  std::free(items);
  return result;
}

int FSInfoGetAll(const KLIBSZLIST *paths, FS_INFO ***out) { return FSInfoGetAllFrom(SZF_PROC_MOUNTS, paths, out); }

// Returns 1 with *out set, 0 with *out set to nullptr when path is not a reported mount point, or
// -1 leaving *out untouched.
int FSInfoGet(const char *path, FS_INFO **out) {
  if (path == nullptr || out == nullptr) {
    ZLOG(LOG_ERR, "bad parameter");
    return -1;
  }
  FS_INFO **slots = nullptr;
  const char *paths[1] = {path};
  int found = KLIBIFSInfoGetPaths(SZF_PROC_MOUNTS, paths, 1, &slots);
  if (slots == nullptr) {
    ZLOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
    return found;
  }
  *out = slots[0];
  std::free(slots);
  return found;
}

void FSInfoFree(FS_INFO *info) { std::free(info); }

// 0 is returned both on failure and for a full file system.
uint64_t KLIBCFSGetFSAvailSize(const char *path) {
  if (path == nullptr) {
    ZLOG_OP(LOG_ERR, "bad parameter");
    return 0;
  }
  struct statfs st {};
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

// Appends to the existing *list the directory of each mount that passes filter; a nullptr filter
// takes every mount. szPrefix is a plain string prefix, so "/mnt/a" also admits "/mnt/ab". On a
// push failure, the entries pushed so far stay in the list.
int KLIBCFSPathEnumFrom(const char *mountsPath, const FS_PATH_FILTER *filter, KLIBSZLIST **list) {
  if (mountsPath == nullptr || list == nullptr || *list == nullptr) {
    ZLOG(LOG_DEBUG, "bad parameter");
    return -1;
  }
  UniqueFile table = KLIBIMountTableOpen(mountsPath);
  if (!table) {
    ZLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
    return -1;
  }
  char line[kMountLineMax];
  mntent entry{};
  while (KLIBIMountTableNext(table.get(), &entry, line, sizeof line)) {
    bool take = false;
    if (filter == nullptr) {
      take = true;
    } else if (filter->szPrefix == nullptr ||
               std::strncmp(entry.mnt_dir, filter->szPrefix, std::strlen(filter->szPrefix)) == 0) {
      // State 0 admits any mount; with only FS_PATH_RO set, a mount whose options begin with "rw"
      // is skipped.
      const char *opts = entry.mnt_opts ? entry.mnt_opts : "";
      // Each state bit admits its own kind of mount; both bits admit both.
      take = filter->state == 0 || ((filter->state & FS_PATH_RO) && std::strncmp(opts, "ro", 2) == 0) ||
             ((filter->state & FS_PATH_RW) && std::strncmp(opts, "rw", 2) == 0);
    }
    if (take && KLIBCSzListPush(list, entry.mnt_dir) < 0) return -1;
  }
  return 0;
}

int KLIBCFSPathEnum(const FS_PATH_FILTER *filter, KLIBSZLIST **list) {
  return KLIBCFSPathEnumFrom(SZF_PROC_MOUNTS, filter, list);
}
