// Process-wide settings, version records, result codes and fixed paths of the updater.
#pragma once

#include <cstdint>

// ---- Fixed paths -------------------------------------------------------------------------------

inline constexpr char SZF_UPDATE_LOG[] = "/var/log/zarnupdate.log";
inline constexpr char SZF_UPDATE_PROGRESS[] = "/tmp/update.progress";
inline constexpr char SZF_UPDATE_MESSAGE[] = "/tmp/update.message";
inline constexpr char SZK_EXTRA_MESSAGE[] = "extramsg";
inline constexpr char SZF_UPDATE_MESSAGE_FORMAT[] = "%s=\"%s\"\n";

// Present on an installed system, absent in the installation environment.
inline constexpr char SZF_INITRD[] = "/initrd";
// Pid file of the environment daemon envmond.
inline constexpr char SZF_ENVMOND_PID_FILE[] = "/var/run/envmond.pid";
inline constexpr char SZF_DISABLE_NCQ_SCRIPT[] = "/usr/zarn/etc/rc.d/J30DisableNCQ.sh";
// Where the system partition is mounted to read or stage into a system on a disk.
inline constexpr char SZD_TMP_ROOT[] = "/tmpRoot";

// Relative to a root ("/" or SZD_TMP_ROOT).
inline constexpr char SZF_SYS_VERSION[] = "/etc.defaults/VERSION";
inline constexpr char SZF_SYS_ZARNINFO[] = "/etc.defaults/zarninfo.conf";
// Relative to the patch directory or the directory given with -d.
inline constexpr char SZF_PATCH_VERSION[] = "VERSION";

// ---- Process-wide settings (written during start-up, read by the update steps) -----------------

extern char gszVolumePath[32];     // target volume; for -d the directory of the version record
extern char gszPatchDir[256];      // absolute patch directory, set by the update
extern char gszLang[8];            // language code for texts shown to the user
extern char gszUpdaterPath[1024];  // argv[0] as started, for the compatibility check
extern int gIsGroupUpdate;
extern int gIsEmmcBoot;
extern int gIsNetworkInstall;  // 1 inside the installation environment
extern int gHasBootPartitions;

inline constexpr char SZ_DEFAULT_VOLUME[] = "/volume1";
inline constexpr char SZ_DEFAULT_LANG[] = "enu";

// Per-run choices of the command line that the update run mode needs.
struct UPDT_RUN_OPTIONS {
  int fSmallUpdate;        // -r
  int fDecompress;         // -x
  int fSuccessStageS;      // -s
  int fMigrationBackup;    // -i
};

// ---- Version records ---------------------------------------------------------------------------

struct UPDT_SYS_VERSION {
  int major;
  int minor;
  int version;  // major * 100 + minor % 100
  int buildnumber;
  int buildphase;
  char szProductVersion[33];
  char szUnique[129];
  char szOSName[9];
};

struct UPDT_PATCH_VERSION {
  char szUnique[129];
  char szProductVersion[33];
  int major;
  int minor;
  int buildphase;
  int buildnumber;
  int version;
  // Sizes in KiB of the unpacked archives.
  int64_t extractSize;
  int64_t packageExtractSize;
  int64_t indexdbExtractSize;
  int64_t hdpackImgExtractSize;
};

// Only the first characters of "unique" name the target.
inline constexpr int UPDT_UNIQUE_COMPARE_LEN = 128;

// ---- Result codes ------------------------------------------------------------------------------
// Exit status of the update and, negated, its final progress value. Numbers are shared between
// phases; the stage letter of the progress record tells them apart.

inline constexpr int UPDT_OK = 0;
inline constexpr int UPDT_ERR_OPEN_START_DIR = 1;
inline constexpr int UPDT_ERR_RETURN_START_DIR = 2;
inline constexpr int UPDT_ERR_ENTER_PATCH_DIR = 3;
inline constexpr int UPDT_ERR_MOUNT_ROOT = 5;
inline constexpr int UPDT_ERR_SYS_VERSION = 6;      // running record incomplete or invalid
inline constexpr int UPDT_ERR_PATCH_VERSION = 7;    // patch record missing, incomplete or invalid
inline constexpr int UPDT_ERR_SYS_UNIQUE = 8;       // running system has no "unique"
inline constexpr int UPDT_ERR_PATCH_UNIQUE = 9;     // patch has no "unique"
inline constexpr int UPDT_ERR_BUILD_NOT_NEWER = 10;
inline constexpr int UPDT_ERR_UNIQUE_DIFFERS = 12;
inline constexpr int UPDT_ERR_MAJOR_TOO_OLD = 13;
inline constexpr int UPDT_ERR_BACKUP = 15;           // stage "P"
inline constexpr int UPDT_ERR_NO_SPACE = 16;         // stage "A"
inline constexpr int UPDT_ERR_INSTALL_IMAGES = 16;   // stage "P"
inline constexpr int UPDT_ERR_PARTITION_TABLE = 18;
inline constexpr int UPDT_ERR_PATCH_INFO = 19;
inline constexpr int UPDT_ERR_INTERMEDIATE_RELEASE = 20;  // stage "A"
inline constexpr int UPDT_ERR_FLASH_WRITE = 20;           // stage "P"
inline constexpr int UPDT_ERR_VERIFY = 21;
inline constexpr int UPDT_ERR_MTD_BUFFER = 23;
inline constexpr int UPDT_ERR_STAGE_ARCHIVE = 26;
inline constexpr int UPDT_ERR_MIGRATION_BACKUP = 61;
// Stage "C": the reboot program could not be replaced (a file not moved or synced). A failed copy
// ends with the copy command's exit code instead.
inline constexpr int UPDT_ERR_REBOOT_REPLACE = 255;

// Stage letters of the progress record.
inline constexpr char UPDT_STAGE_ANALYSIS = 'A';
inline constexpr char UPDT_STAGE_FLASH = 'P';
inline constexpr char UPDT_STAGE_STAGING = 'C';
inline constexpr char UPDT_STAGE_DONE = 'R';
inline constexpr char UPDT_STAGE_DONE_S = 'S';

// Progress value written for an option error.
inline constexpr int UPDT_PROGRESS_BAD_OPTION = -21;
