// Services and their JSON configuration files.
//
// A service S is described by up to three files, merged in this order into its effective configuration:
// the default file (must exist and pass KLIBCServiceCfgValidate), the override file and the runtime file
// (both optional). Every top-level member of a later file replaces the member of the same name; the merge
// is shallow, so an object member is replaced whole.
//
// Files larger than KLIBC_SERVICE_CFG_MAX_BYTES, and files that are not regular files, are treated as not
// JSON. Service names are file names: an empty name, "." , ".." or a name holding '/' is refused with
// ERR_BAD_PARAMETERS.
//
// JSON objects returned by this interface belong to the caller (json_object_put, or UniqueJson of
// corelib/raii.h). All diagnostics go to the system log at error priority.
#pragma once

#include <json-c/json_object.h>

#include "corelib/list.h"

inline constexpr char SZD_SERVICE_CFG_DEFAULT[] = "/usr/zarn/etc/zarnservice.d";
inline constexpr char SZD_SERVICE_CFG_ERROR[] = "/usr/zarn/etc/zarnservice.d/error";
inline constexpr char SZD_SERVICE_CFG_OVERRIDE[] = "/usr/zarn/etc/zarnservice.override";
inline constexpr char SZD_SERVICE_CFG_RUNTIME[] = "/run/zarnservice/service";

inline constexpr long KLIBC_SERVICE_CFG_MAX_BYTES = 1L << 20;

// Configuration file kinds.
inline constexpr int KLIBC_SERVICE_CFG_DEFAULT = 0;
inline constexpr int KLIBC_SERVICE_CFG_OVERRIDE = 1;
inline constexpr int KLIBC_SERVICE_CFG_RUNTIME = 2;

// Information kinds: one bit each, naming one string-array member.
inline constexpr int KLIBC_SERVICE_INFO_VOLUME = 0x1;      // required_resource.volume, override file
inline constexpr int KLIBC_SERVICE_INFO_SHARE = 0x2;       // required_resource.share, override file
inline constexpr int KLIBC_SERVICE_INFO_UPSTART = 0x4;     // init_job_map.upstart, override file
inline constexpr int KLIBC_SERVICE_INFO_SYSV = 0x8;        // init_job_map.sysv, override file
inline constexpr int KLIBC_SERVICE_INFO_REQUIRED = 0x10;   // required_zarnservice, override file
inline constexpr int KLIBC_SERVICE_INFO_CONFLICT = 0x20;   // conflict_zarnservice, override file
inline constexpr int KLIBC_SERVICE_INFO_FIREWALL = 0x40;   // firewall_section_map, override file
inline constexpr int KLIBC_SERVICE_INFO_CUSTOM = 0x80;     // custom (root), runtime file
inline constexpr int KLIBC_SERVICE_INFO_REQUEST = 0x100;   // request_service, override file

// Run states.
inline constexpr int KLIBC_SERVICE_RUN_ENABLED = 1;         // auto_start "yes", not paused
inline constexpr int KLIBC_SERVICE_RUN_DISABLED = 2;        // auto_start "no"
inline constexpr int KLIBC_SERVICE_RUN_ENABLED_PAUSED = 3;  // auto_start "yes" with pause "yes", or "pause"

// Path of the service's file of kind (KLIBC_SERVICE_CFG_*) into szBuf of cbBuf bytes. 0, or -1:
// ERR_BAD_PARAMETERS (null or invalid name, null buffer, cbBuf <= 0, unknown kind), ERR_BUFFER_TOO_SMALL
// (the path does not fit; nothing is cut, since a cut path names another file).
[[nodiscard]] int KLIBCServiceCfgConfigPathGet(int kind, const char *szService, char *szBuf, int cbBuf);

// 0 when the file at szPath is JSON and passes the member table, else -1: ERR_BAD_PARAMETERS (null
// path), ERR_FILE_NOT_EXIST, ERR_SYSTEM_CALL (no read access for another reason), ERR_BAD_FORMAT.
[[nodiscard]] int KLIBCServiceCfgValidate(const char *szPath);

// Appends the full paths of the valid default files to *pList (allocated). Badly formed default files
// (ERR_BAD_FORMAT) are moved into SZD_SERVICE_CFG_ERROR; files that cannot be read are only left out. 0, or -1: ERR_BAD_PARAMETERS, or the directory listing's error.
[[nodiscard]] int KLIBCServiceCfgEnum(KLIBSZLIST **pList);
// Appends the names of the services with a valid default file to *pList (allocated); moves invalid
// default files aside like KLIBCServiceCfgEnum. 0, or -1 (ERR_BAD_PARAMETERS, ERR_OUT_OF_MEMORY, or
// KLIBCServiceCfgEnum's error).
[[nodiscard]] int KLIBCServiceEnum(KLIBSZLIST **pList);

// The parsed file of kind, owned by the caller, or null. A missing or unparsable override or runtime file
// gives an empty object; one that holds JSON other than an object is deleted and gives null. The default
// file must exist, be an object and pass validation.
[[nodiscard]] json_object *KLIBCServiceCfgConfigObjectGet(const char *szService, int kind);
// The effective configuration (default, then override, then runtime members), owned by the caller, or null.
[[nodiscard]] json_object *KLIBCServiceCfgRootObjectGet(const char *szService);
// Replaces the service's file of kind with obj as pretty-printed JSON, mode 0644: a temporary file created
// exclusively beside it, fsync, rename. The directory is created when missing. 0, or -1: ERR_BAD_PARAMETERS,
// ERR_BUFFER_TOO_SMALL, ERR_MKDIR_FAILED and the other codes of ZARNFSMkdirP, ERR_OPEN_FAILED,
// ERR_WRITE_FAILED, ERR_RENAME_FAILED, ERR_SYSTEM_CALL (mode not set). On failure the file is unchanged
// and no temporary file remains.
[[nodiscard]] int KLIBCServiceCfgRootObjectSet(const char *szService, json_object *obj, int kind);

// Top-level string member of the effective configuration into szBuf (cut to cbBuf). 1 found, 0 absent,
// -1: ERR_BAD_PARAMETERS, ERR_BAD_FORMAT (not a string), or the loading error.
[[nodiscard]] int KLIBCServiceCfgStringValueGet(const char *szService, const char *szMember, char *szBuf,
                                                int cbBuf);
// Run state (KLIBC_SERVICE_RUN_*) from auto_start and pause, compared ignoring ASCII case. 0, or -1:
// ERR_BAD_PARAMETERS, ERR_BAD_FORMAT (auto_start of another value), or the loading error.
[[nodiscard]] int KLIBCServiceCfgServiceRunkeyGet(const char *szService, int *pRunState);
// 1 when is_package is exactly "yes", else 0 (ERR_BAD_PARAMETERS for a null name).
int KLIBCServiceIsPackage(const char *szService);
// 1 when the run state is enabled or enabled and paused, else 0 (also when it cannot be read).
int KLIBCServiceIsEnabled(const char *szService);

// Appends each string element of the array member szMember of obj that *pList does not hold yet, in array
// order; other elements are skipped. A missing member or one that is not an array adds nothing. 0, or -1
// (ERR_BAD_PARAMETERS, ERR_OUT_OF_MEMORY).
[[nodiscard]] int KLIBCServiceCfgListGetFromArray(json_object *obj, const char *szMember, KLIBSZLIST **pList);
// Appends the strings of the information kind (exactly one KLIBC_SERVICE_INFO_* bit) of the effective
// configuration to *pList. 0 (also when the member or its holder is missing), or -1: ERR_BAD_PARAMETERS,
// ERR_BAD_FORMAT (holder not an object), or the loading error.
[[nodiscard]] int KLIBCServiceCfgConfigInfoGet(const char *szService, int kind, KLIBSZLIST **pList);
// Replaces the member of the information kind in the file the kind is written to with the items of list,
// in order; a null or empty list removes the member. 0, or -1: ERR_BAD_PARAMETERS, ERR_BAD_FORMAT, or
// the codes of loading and of KLIBCServiceCfgRootObjectSet.
[[nodiscard]] int KLIBCServiceCfgConfigInfoSet(const char *szService, int kind, const KLIBSZLIST *list);
