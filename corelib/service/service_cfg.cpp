// Service configuration paths, reading JSON files, the member table check and the enumeration of services.
#include <fcntl.h>
#include <json-c/json_tokener.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file.h"
#include "corelib/log.h"
#include "corelib/service.h"
#include "corelib/shared_file.h"
#include "corelib/strutil.h"
#include "service_internal.h"

namespace {

// Names must be longer than this suffix and end with it: a.cfg is listed, but a bare .cfg and
// a.cfg.bak are not. KLIBCServiceEnum then strips exactly these four characters.
constexpr std::string_view kCfgSuffix = ".cfg";
constexpr int kServiceNameMax = 254;

// A rule says that member must exist inside holder when required. When the member is present it
// must have type, and an array must not be empty.
struct MemberRule {
  const char *member;
  const char *holder;  // null: the root object
  json_type type;
  bool required;
};

// Rules are checked in this order, and checking stops at the first failure. Rows under a missing
// optional holder, such as required_resource, are skipped whole.
constexpr MemberRule kMemberTable[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_zarnservice", nullptr, json_type_array, false},
    {"conflict_zarnservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// Returns the failed condition as text for the log, or null for an acceptable name. Refusing '/',
// "." and ".." keeps the name a single entry inside the configuration directory.
const char *ServiceNameProblem(const char *name) {
  if (name == nullptr) return "NULL == szService";
  if (name[0] == '\0') return "'\\0' == szService[0]";
  if (std::strchr(name, '/') != nullptr) return "NULL != strchr(szService, '/')";
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return "szService is . or ..";
  return nullptr;
}

// Unknown kinds give null, which callers report as bad parameters.
const char *DirectoryOfKind(int kind) {
  switch (kind) {
    case KLIBC_SERVICE_CFG_DEFAULT:
      return SZD_SERVICE_CFG_DEFAULT;
    case KLIBC_SERVICE_CFG_OVERRIDE:
      return SZD_SERVICE_CFG_OVERRIDE;
    case KLIBC_SERVICE_CFG_RUNTIME:
      return SZD_SERVICE_CFG_RUNTIME;
    default:
      return nullptr;
  }
}

// Appends the rest of fd in 16 KiB chunks, retrying EINTR. It stops early, still returning true,
// once data passes KLIBC_SERVICE_CFG_MAX_BYTES, so the caller sees the excess and rejects the file
// instead of reading all of it.
bool ReadAll(int fd, std::string *data) {
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data->append(chunk, static_cast<std::size_t>(n));
    if (data->size() > static_cast<std::size_t>(KLIBC_SERVICE_CFG_MAX_BYTES)) return true;
  }
}

}  // namespace

namespace klibi {

JsonFileState JsonFileLoad(const char *path, UniqueJson *out) {
  // Cleared first, so every result other than kParsed leaves out empty.
  out->reset();
  // Never blocks on a FIFO; anything but a regular file is refused.
  UniqueFd fd(KLIBCSharedFileOpenRead(path, KLIBC_SHARED_FOLLOW_LINK));
  if (!fd) {
    // ENOENT means missing; EISDIR and EPERM count as a file that is not JSON; any other errno
    // counts as unreadable.
    if (errno == ENOENT) return JsonFileState::kMissing;
    return errno == EISDIR || errno == EPERM ? JsonFileState::kNotJson : JsonFileState::kUnreadable;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return JsonFileState::kUnreadable;
  if (st.st_size > KLIBC_SERVICE_CFG_MAX_BYTES) return JsonFileState::kNotJson;
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  if (!ReadAll(fd.get(), &data)) return JsonFileState::kUnreadable;
  // Checked again after reading because the file may have grown after fstat.
  if (data.size() > static_cast<std::size_t>(KLIBC_SERVICE_CFG_MAX_BYTES)) return JsonFileState::kNotJson;

  // The tokener's default nesting limit keeps deeply nested input from exhausting the stack.
  std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(), json_tokener_free);
  if (!tok) return JsonFileState::kNotJson;
  UniqueJson value(json_tokener_parse_ex(tok.get(), data.data(), static_cast<int>(data.size())));
  // Input that ends inside a value leaves the tokener without success, so truncated JSON is
  // reported as kNotJson.
  if (json_tokener_get_error(tok.get()) != json_tokener_success) return JsonFileState::kNotJson;
  *out = std::move(value);
  return JsonFileState::kParsed;
}

// Each rule finds its holder (root, or the named child when root is an object) and then checks the
// member. A non-object root is caught by the first row, whose holder is root. Example:
// {"auto_start":"yes","init_job_map":{"upstart":[]}} passes up to upstart, then fails with "json
// array is empty".
int ServiceCfgCheckFormat(json_object *root, const char *path) {
  static constexpr const char kLogUnit[] = "service_cfg_validate";
  bool failed = false;
  for (const MemberRule &rule : kMemberTable) {
    json_object *holder = root;
    const char *holderName = rule.holder != nullptr ? rule.holder : "root";
    if (rule.holder != nullptr && json_object_is_type(root, json_type_object) &&
        !json_object_object_get_ex(root, rule.holder, &holder)) {
      if (!rule.required) continue;
      ZLOG(LOG_ERR, "required object [%s] is not exist", rule.holder);
      failed = true;
      break;
    }
    // A holder that exists but is not an object fails even for an optional member.
    if (!json_object_is_type(holder, json_type_object)) {
      ZLOG(LOG_ERR, "[%s] is not a json type object", holderName);
      failed = true;
      break;
    }
    json_object *member = nullptr;
    if (!json_object_object_get_ex(holder, rule.member, &member)) {
      if (!rule.required) continue;
      ZLOG(LOG_ERR, "required key [%s] not exist", rule.member);
      failed = true;
      break;
    }
    if (!json_object_is_type(member, rule.type)) {
      ZLOG(LOG_ERR, "[%s] json type is not correct", rule.member);
      failed = true;
      break;
    }
    if (rule.type == json_type_array && json_object_array_length(member) == 0) {
      ZLOG(LOG_ERR, "[%s] json array is empty", rule.member);
      failed = true;
      break;
    }
  }
  if (!failed) return 0;
  ZLOG(LOG_ERR, "[%s] CheckFromat failed", path);
  KLIBC_ERR(ERR_BAD_FORMAT);
  return -1;
}

}  // namespace klibi

// Writes dir/name.cfg for the kind's directory, e.g. "foo" with KLIBC_SERVICE_CFG_RUNTIME gives
// SZD_SERVICE_CFG_RUNTIME/foo.cfg. Only the first failed argument check is logged, and an unknown
// kind is refused without a log line.
int KLIBCServiceCfgConfigPathGet(int kind, const char *szService, char *szBuf, int cbBuf) {
  static constexpr const char kLogUnit[] = "service_cfg_config_path_get";
  const char *problem = ServiceNameProblem(szService);
  if (problem == nullptr && szBuf == nullptr) problem = "NULL == szBuf";
  if (problem == nullptr && cbBuf <= 0) problem = "0 >= cbBuf";
  if (problem != nullptr) {
    // cbBuf appears in the log only when it is not positive; otherwise 0 is logged.
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", problem, cbBuf <= 0 ? cbBuf : 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *dir = DirectoryOfKind(kind);
  if (dir == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!KLIBCStrFormat(szBuf, static_cast<std::size_t>(cbBuf), "%s/%s.cfg", dir, szService)) {
    // On overflow szBuf is left as an empty string.
    szBuf[0] = '\0';
    KLIBC_ERR(ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  return 0;
}

// Returns 0 for a file that parses and passes the member table. Both JSON failures and table
// failures set ERR_BAD_FORMAT, which KLIBCServiceCfgEnum uses to tell broken files from ones it
// could not read.
int KLIBCServiceCfgValidate(const char *szPath) {
  static constexpr const char kLogUnit[] = "service_cfg_validate";
  if (szPath == nullptr) {
    ZLOG(LOG_ERR, "Bad Parameters.");
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // access separates a missing file (ERR_FILE_NOT_EXIST) from any other access failure
  // (ERR_SYSTEM_CALL). The load repeats the distinction because the file can change in between.
  if (access(szPath, R_OK) != 0) {
    KLIBC_ERR(errno == ENOENT ? ERR_FILE_NOT_EXIST : ERR_SYSTEM_CALL);
    return -1;
  }
  UniqueJson root;
  klibi::JsonFileState state = klibi::JsonFileLoad(szPath, &root);
  if (state == klibi::JsonFileState::kMissing) {
    KLIBC_ERR(ERR_FILE_NOT_EXIST);
    return -1;
  }
  if (state == klibi::JsonFileState::kUnreadable) {
    KLIBC_ERR(ERR_SYSTEM_CALL);
    return -1;
  }
  if (state == klibi::JsonFileState::kNotJson) {
    ZLOG(LOG_ERR, "[%s] is not a json format file.", szPath);
    KLIBC_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  return klibi::ServiceCfgCheckFormat(root.get(), szPath);
}

// Appends the full path of each valid .cfg file in the default directory to the caller's already
// allocated list. Files with bad format are moved to SZD_SERVICE_CFG_ERROR when possible, and
// names whose path does not fit PATH_MAX are skipped. A failed push returns -1 with earlier paths
// already in *pList.
int KLIBCServiceCfgEnum(KLIBSZLIST **pList) {
  static constexpr const char kLogUnit[] = "service_cfg_enum";
  if (pList == nullptr || *pList == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueSzList names(KLIBCSzListAlloc(KLIBSZLIST_MIN_BLOCK));
  if (!names) return -1;
  if (KLIBCFileEnumDir(SZD_SERVICE_CFG_DEFAULT, nullptr, names.ref(), KLIBC_ENUM_FILES) < 0) return -1;
  for (int i = 0; i < names->nItem; ++i) {
    std::string_view name = KLIBCSzListGet(names.get(), i);
    if (name.size() <= kCfgSuffix.size() || !name.ends_with(kCfgSuffix)) continue;
    char path[PATH_MAX];
    if (!KLIBCStrFormat(path, sizeof path, "%s/%s", SZD_SERVICE_CFG_DEFAULT, name.data())) continue;
    if (KLIBCServiceCfgValidate(path) == 0) {
      if (KLIBCSzListPush(pList, path) < 0) return -1;
      continue;
    }
    // A file that could not be read this time (EMFILE, ENOMEM, EIO, removed meanwhile) may well be
    // valid: it is left out of this list only, never moved.
    if (KLIBCErrGet() != ERR_BAD_FORMAT) continue;
    // A broken default file is reported once, then kept out of the way of every later enumeration.
    if (mkdir(SZD_SERVICE_CFG_ERROR, 0755) != 0 && errno != EEXIST)
      ZLOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", SZD_SERVICE_CFG_ERROR, errno);
    char errorPath[PATH_MAX];
    if (!KLIBCStrFormat(errorPath, sizeof errorPath, "%s/%s", SZD_SERVICE_CFG_ERROR, name.data()) ||
        rename(path, errorPath) != 0)
      ZLOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, errorPath, errno);
  }
  return 0;
}

// Turns each path from KLIBCServiceCfgEnum into a service name: the part after the last '/', minus
// ".cfg", cut to kServiceNameMax characters, e.g. .../nfs.cfg gives nfs. The enumeration's filter
// guarantees the suffix and a non-empty name.
int KLIBCServiceEnum(KLIBSZLIST **pList) {
  if (pList == nullptr || *pList == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueSzList paths(KLIBCSzListAlloc(KLIBSZLIST_MIN_BLOCK));
  if (!paths) return -1;
  if (KLIBCServiceCfgEnum(paths.ref()) != 0) return -1;
  for (int i = 0; i < paths->nItem; ++i) {
    std::string_view path = KLIBCSzListGet(paths.get(), i);
    std::string_view name = path.substr(path.rfind('/') + 1);
    name.remove_suffix(kCfgSuffix.size());
    if (name.size() > kServiceNameMax) name = name.substr(0, kServiceNameMax);
    // Copied into a std::string because the view, shortened at its end, is not null-terminated
    // there.
    if (KLIBCSzListPush(pList, std::string(name).c_str()) < 0) return -1;
  }
  return 0;
}
