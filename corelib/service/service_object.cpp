// Loading one configuration file of a service, merging the three into the effective configuration, and
// writing a file back atomically.
#include <fcntl.h>
#include <json-c/json_util.h>
#include <json-c/linkhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/shared_file.h"
#include "corelib/log.h"
#include "corelib/service.h"
#include "corelib/strutil.h"
#include "corelib/volume.h"
#include "service_internal.h"

namespace {

// stat follows symbolic links, so a link to a regular file also passes; any stat failure, such as
// a missing file, gives false.
bool IsRegularFile(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Members of later replace members of the same name in result; object members are replaced whole.
void MergeShallow(json_object *result, json_object *later) {
  // If either side is not a JSON object, result is left as it is.
  if (!json_object_is_type(result, json_type_object) || !json_object_is_type(later, json_type_object)) return;
  json_object_object_foreach(later, key, value) {
    json_object_object_del(result, key);
    // The extra reference lets result keep the value after later is released, as the root getter
    // does right after merging.
    json_object_object_add(result, key, json_object_get(value));
  }
}

// Returns 0 or -1. The parent directory is created first, then obj is written as pretty JSON and
// committed with mode 0644; obj stays owned by the caller.
int WriteJsonFile(const char *path, json_object *obj) {
  static constexpr const char kLogUnit[] = "service_cfg_root_object_set";
  if (path == nullptr || obj == nullptr) {
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", path == nullptr ? "NULL == szPath" : "NULL == pObj", 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string_view full(path);
  std::size_t slash = full.rfind('/');
  if (slash == std::string_view::npos) {
    ZLOG(LOG_ERR, "faild to get dir path [%s]", path);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // Examples: "/etc/svc/a.json" gives "/etc/svc" and "/a.json" gives "/"; a path with no slash was
  // rejected above.
  std::string dir(slash == 0 ? std::string_view("/") : full.substr(0, slash));
  // replace=1 lets ZARNFSMkdirP unlink a non-directory standing in the way; directories it creates
  // get owner 0, group 0 and mode 0755.
  if (ZARNFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    char tail[320];
    KLIBCErrorTail(tail, sizeof tail);
    ZLOG(LOG_ERR, "ZARNFSMkdirP(%s) failed. %s (%m)", dir.c_str(), tail);
    return -1;
  }

  ReplacingFile out;
  if (!out.Open(path)) return -1;
  if (json_object_to_fd(out.fd(), obj, JSON_C_TO_STRING_PRETTY) != 0) {
    KLIBC_ERR(ERR_WRITE_FAILED);
    return -1;
  }
  // The mode is set before the rename, so the file never appears with the temporary file's 0600.
  return out.Commit(0644) ? 0 : -1;
}

}  // namespace

// Returns a new object the caller owns, or nullptr. The default kind must be an existing regular
// file that parses and passes the format check; other kinds that are missing or unparseable read
// as an empty object.
json_object *KLIBCServiceCfgConfigObjectGet(const char *szService, int kind) {
  static constexpr const char kLogUnit[] = "service_cfg_config_object_get";
  if (szService == nullptr) {
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "NULL == szService", 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  char path[4095];
  if (KLIBCServiceCfgConfigPathGet(kind, szService, path, sizeof path) != 0) {
    ZLOG(LOG_ERR, "Fail to get config for service [%s]", szService);
    return nullptr;
  }
  const bool isDefault = kind == KLIBC_SERVICE_CFG_DEFAULT;
  if (isDefault && !IsRegularFile(path)) {
    ZLOG(LOG_ERR, "service config for service [%s] is not exist", szService);
    KLIBC_ERR(ERR_FILE_NOT_EXIST);
    return nullptr;
  }
  UniqueJson obj;
  klibi::JsonFileState state = klibi::JsonFileLoad(path, &obj);
  if (state != klibi::JsonFileState::kParsed) {
    if (isDefault) {
      // Validation reports why the file cannot be read or parsed, and records it.
      (void)KLIBCServiceCfgValidate(path);
      ZLOG(LOG_ERR, "Failed to validate service file [%s]", path);
      return nullptr;
    }
    // An empty object lets a missing override or runtime file merge as nothing.
    obj.reset(json_object_new_object());
    if (!obj) {
      ZLOG(LOG_ERR, "Failed to create json object for service [%s]", szService);
      KLIBC_ERR(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  // A file holding, say, [1] parses but is not an object.
  if (!json_object_is_type(obj.get(), json_type_object)) {
    if (isDefault) {
      ZLOG(LOG_ERR, "Incorrect object format on service [%s]", szService);
    } else {
      // Reported once: the broken file stops affecting the service.
      ZLOG(LOG_ERR, "Incorrect object format on service [%s] type [%d] config, remove file [%s]", szService, kind,
           path);
      unlink(path);
    }
    KLIBC_ERR(ERR_BAD_FORMAT);
    return nullptr;
  }
  if (isDefault && klibi::ServiceCfgCheckFormat(obj.get(), path) != 0) {
    ZLOG(LOG_ERR, "Failed to validate service file [%s]", path);
    return nullptr;
  }
  return obj.release();
}

// Merges default, then override, then runtime, each later file winning per top-level member:
// default {"a":1,"b":{"x":1}} with override {"b":{"y":2}} gives {"a":1,"b":{"y":2}}. A missing or
// invalid default fails the call; a failing override or runtime file is skipped.
json_object *KLIBCServiceCfgRootObjectGet(const char *szService) {
  static constexpr const char kLogUnit[] = "service_cfg_root_object_get";
  if (szService == nullptr) {
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "NULL == szService", 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return nullptr;
  }
  UniqueJson result(KLIBCServiceCfgConfigObjectGet(szService, KLIBC_SERVICE_CFG_DEFAULT));
  if (!result) return nullptr;
  for (int kind : {KLIBC_SERVICE_CFG_OVERRIDE, KLIBC_SERVICE_CFG_RUNTIME}) {
    UniqueJson later(KLIBCServiceCfgConfigObjectGet(szService, kind));
    if (later) MergeShallow(result.get(), later.get());
  }
  return result.release();
}

// Writes obj as the whole file of the given kind, replacing its previous contents; the caller
// keeps ownership of obj.
int KLIBCServiceCfgRootObjectSet(const char *szService, json_object *obj, int kind) {
  static constexpr const char kLogUnit[] = "service_cfg_root_object_set";
  if (szService == nullptr || obj == nullptr) {
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", szService == nullptr ? "NULL == szService" : "NULL == pObj", 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  char path[4095];
  if (KLIBCServiceCfgConfigPathGet(kind, szService, path, sizeof path) != 0) return -1;
  return WriteJsonFile(path, obj);
}
