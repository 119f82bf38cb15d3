// Volumes, mounted file systems, free space and directory creation.
#pragma once

#include <cstdint>
#include <cstdio>

struct KLIBSZLIST;

// Fixed places the storage service and the kernel keep their tables.
inline constexpr const char SZF_VOLUME_TABLE[] = "/run/zarnstorage/volumetab";
inline constexpr const char SZF_PROC_MOUNTS[] = "/proc/mounts";
// Extended attribute on a volume's mount point that carries its attribute bits.
inline constexpr const char SZ_VOLUME_ATTR_XATTR[] = "user.zarn.vol.attr";

// Volume path kinds; the same bits are the locations of the volume table.
inline constexpr int VOLUME_KIND_INTERNAL = 0x01;  // "/volume<n>" and its snapshot views
inline constexpr int VOLUME_KIND_X = 0x02;         // "/volumeX<n>"
inline constexpr int VOLUME_KIND_USB = 0x04;       // "/volumeUSB<n>"
inline constexpr int VOLUME_KIND_SATA = 0x08;      // "/volumeSATA<n>", "/volumeSATA/satashare"
inline constexpr int VOLUME_KIND_GLUSTER = 0x40;   // "/volumeGluster<n>"

inline constexpr int VOLTAB_LOC_INTERNAL = 0x01;
inline constexpr int VOLTAB_LOC_EUNIT = 0x02;
inline constexpr int VOLTAB_LOC_USB = 0x04;
inline constexpr int VOLTAB_LOC_ESATA = 0x08;

inline constexpr int VOLTAB_CNR_CROSS = 0x01;
inline constexpr int VOLTAB_CNR_INTERNAL = 0x02;
inline constexpr int VOLTAB_CNR_EUNIT = 0x04;
inline constexpr int VOLTAB_CNR_OTHER = 0x08;

inline constexpr int VOLTAB_STATUS_NORMAL = 1;
inline constexpr int VOLTAB_STATUS_CRASHED = 2;
inline constexpr int VOLTAB_TASK_NONE = 1;
inline constexpr int VOLTAB_TASK_BUILDING = 2;

// Answers of a volume table row filter.
inline constexpr int VOLTAB_FILTER_KEEP = 0;
inline constexpr int VOLTAB_FILTER_DROP = 1;
inline constexpr int VOLTAB_FILTER_KEEP_STOP = 2;
inline constexpr int VOLTAB_FILTER_FAIL = 3;

// Options of the volume information build for external (USB, eSATA) volumes.
inline constexpr int VOLINFO_OPT_KEEP_BRICKS = 0x01;
inline constexpr int VOLINFO_OPT_KEEP_HIDDEN = 0x02;
// Volume attribute bit that hides an external volume from the lists.
inline constexpr int VOLUME_ATTR_HIDDEN = 0x02;

// File-system type numbers of FS_INFO.
inline constexpr int FS_TYPE_VFAT = 0;
inline constexpr int FS_TYPE_EXT3 = 1;
inline constexpr int FS_TYPE_EXT4 = 2;
inline constexpr int FS_TYPE_BTRFS = 3;
inline constexpr int FS_TYPE_NTFS = 5;
inline constexpr int FS_TYPE_CIFS = 6;
inline constexpr int FS_TYPE_HFSPLUS = 7;
inline constexpr int FS_TYPE_ISO9660 = 8;
inline constexpr int FS_TYPE_UDF = 9;
inline constexpr int FS_TYPE_GLUSTERFS = 10;
inline constexpr int FS_TYPE_UBIFS = 11;
inline constexpr int FS_TYPE_GVFS = 12;
inline constexpr int FS_TYPE_AUFS = 13;
inline constexpr int FS_TYPE_NFS = 14;
inline constexpr int FS_TYPE_EXFAT = 18;
inline constexpr int FS_TYPE_EXT2 = 19;
inline constexpr int FS_TYPE_HBKPVFS = 20;
inline constexpr int FS_TYPE_DEDUP = 22;
inline constexpr int FS_TYPE_COUNT = 23;

inline constexpr int FS_STATE_RW = 1;
inline constexpr int FS_STATE_RO = 2;  // read-only or marked corrupt

// State bits of KLIBCFSPathEnum's filter.
inline constexpr int FS_PATH_RW = 0x01;
inline constexpr int FS_PATH_RO = 0x02;

struct VOLUME_PATH_INFO {
  int number;
  int kind;
};

struct VOLUME_MOUNT_INFO {
  char szMountPoint[128];
  int kind;
};

struct VOLTAB_ROW {
  char szDevPath[128];
  char szMountPoint[128];
  int status;
  int task;
  int container;
  int location;
  VOLTAB_ROW *next;
};

// Filter callback: row (null asks the filter to fail) and context; answers VOLTAB_FILTER_*.
typedef int (*VOLTAB_FILTER_FN)(const VOLTAB_ROW *row, void *context);
struct VOLTAB_FILTER {
  VOLTAB_FILTER_FN callback;
  void *context;
};

struct VOLUME_INFO {
  int number;
  int kind;
  int container;
  int fsType;  // -1 when nothing is mounted
  char szDevPath[32];
  int mounted;
  char szMountPoint[32];
  uint64_t cbAvail;
  uint64_t cbTotal;
  int writable;
  VOLUME_INFO *next;
};

struct FS_INFO {
  char szPath[256];
  char szDevice[256];
  uint64_t cbAvail;
  uint64_t cbTotal;
  int state;
  int type;
  uint64_t freeInodes;
  uint64_t totalInodes;
};

struct FS_PATH_FILTER {
  const char *szPrefix;  // null: any mount point
  int state;             // FS_PATH_* bits; 0: any state
};

// 1 when path lies under a volume root (number and kind filled), 0 when not, -1 on bad arguments.
int KLIBCVolumePathParse(const char *path, VOLUME_PATH_INFO *out);
// Mount point and kind of the volume or share that holds path; 0, or -1 when no form matches.
int KLIBCVolumePathParseEx(const char *path, VOLUME_MOUNT_INFO *out);

// Reads the volume table into *head (kept rows in reverse file order). A missing table gives 0 and
// leaves *head untouched. filter may be null or have a null callback: every valid row is kept.
int KLIBCVolumeTableEnum(VOLTAB_ROW **head, const VOLTAB_FILTER *filter);
// The same over any table file.
int KLIBCVolumeTableEnumFile(const char *path, VOLTAB_ROW **head, const VOLTAB_FILTER *filter);
void KLIBCVolumeTableFree(VOLTAB_ROW *list);
// The filter of the volume lists: keeps rows whose location has a bit in *(int *)mask.
int KLIBCVolumeTableLocationFilter(const VOLTAB_ROW *row, void *mask);

// Internal and expansion-unit volumes sorted by number; null on failure (last error set).
VOLUME_INFO *KLIBCVolumeMountVolInfoEnum(int stopAfterFirst);
// Volumes of the locations in mask (0 means internal only), internal ones first.
VOLUME_INFO *KLIBCVolumeMountVolAllEnum(int stopAfterFirst, int mask);
void KLIBCVolumeInfoListFree(VOLUME_INFO *list);
// Appends to *list one entry per row (see KLIBCVolumeMountVolAllEnum); 0, or -1 when the build fails.
int KLIBIVolumeInfoListFromRows(const VOLTAB_ROW *rows, int stopAfterFirst, int options, VOLUME_INFO **list);

// Attribute of the volume holding path: the xattr value, else 1 when mounted and 0 when not.
int KLIBCVolumeAttributeGet(const char *path, int *out);

// One FS_INFO per listed path that is a mount point of a reported file system; returns how many.
int FSInfoGetAll(const KLIBSZLIST *paths, FS_INFO ***out);
// The same over any mount table in /proc/mounts format.
int FSInfoGetAllFrom(const char *mountsPath, const KLIBSZLIST *paths, FS_INFO ***out);
// 1 found, 0 not a mount point (*out null), -1 on failure.
int FSInfoGet(const char *path, FS_INFO **out);
void FSInfoFree(FS_INFO *info);
// Name of a file-system type number, or null for numbers without one.
const char *FSInfoTypeName(int type);

// Available bytes of the file system holding path; 0 on any failure.
uint64_t KLIBCFSGetFSAvailSize(const char *path);

// Appends the mount points that pass filter (null: all) to *list.
int KLIBCFSPathEnum(const FS_PATH_FILTER *filter, KLIBSZLIST **list);
int KLIBCFSPathEnumFrom(const char *mountsPath, const FS_PATH_FILTER *filter, KLIBSZLIST **list);

// mkdir -p with mode (-1: 0777 under the umask; else exact) and owner (-1, -1: unchanged).
// failPos, when not null, receives the end of the component that failed (or the path's end).
int ZARNFSMkdirP(const char *path, const char **failPos, int replace, int uid, int gid, int mode);
