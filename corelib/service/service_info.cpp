// Single members of a service's configuration: string values, the run state, and the string lists of the
// information kinds.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/log.h"
#include "corelib/service.h"
#include "corelib/strutil.h"
#include "service_internal.h"

namespace {

// Maps each information bit to its member, its holder object (null: root) and the file the setter
// writes. custom goes to the runtime file and every other kind to the override file.
constexpr klibi::ServiceInfoKind kInfoKinds[] = {
    {KLIBC_SERVICE_INFO_VOLUME, "volume", "required_resource", KLIBC_SERVICE_CFG_OVERRIDE},
    {KLIBC_SERVICE_INFO_SHARE, "share", "required_resource", KLIBC_SERVICE_CFG_OVERRIDE},
    {KLIBC_SERVICE_INFO_CUSTOM, "custom", nullptr, KLIBC_SERVICE_CFG_RUNTIME},
    {KLIBC_SERVICE_INFO_UPSTART, "upstart", "init_job_map", KLIBC_SERVICE_CFG_OVERRIDE},
    {KLIBC_SERVICE_INFO_SYSV, "sysv", "init_job_map", KLIBC_SERVICE_CFG_OVERRIDE},
    {KLIBC_SERVICE_INFO_REQUIRED, "required_zarnservice", nullptr, KLIBC_SERVICE_CFG_OVERRIDE},
    {KLIBC_SERVICE_INFO_CONFLICT, "conflict_zarnservice", nullptr, KLIBC_SERVICE_CFG_OVERRIDE},
    {KLIBC_SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, KLIBC_SERVICE_CFG_OVERRIDE},
    {KLIBC_SERVICE_INFO_REQUEST, "request_service", nullptr, KLIBC_SERVICE_CFG_OVERRIDE},
};

// The whole value equals word, ignoring ASCII case.
bool IsWord(const std::string &value, const char *word) {
  // The length test rejects a value that only begins with word, such as "yesno" for "yes". It also
  // rejects a longer value with an embedded null, where strcasecmp would stop early.
  return value.size() == std::strlen(word) && strcasecmp(value.c_str(), word) == 0;
}

}  // namespace

namespace klibi {

// Linear search for an exact match, so a combination of bits such as VOLUME|SHARE finds no row.
const ServiceInfoKind *ServiceInfoKindFind(int bit) {
  for (const ServiceInfoKind &kind : kInfoKinds)
    if (kind.bit == bit) return &kind;
  return nullptr;
}

// Loads the effective configuration for szService and copies the string with its stored length, so
// embedded null bytes survive into out.
int ServiceStringMemberGet(const char *szService, const char *szMember, std::string *out) {
  UniqueJson root(KLIBCServiceCfgRootObjectGet(szService));
  if (!root) return -1;
  json_object *member = nullptr;
  if (!json_object_object_get_ex(root.get(), szMember, &member)) return 0;
  if (!json_object_is_type(member, json_type_string)) {
    KLIBC_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  out->assign(json_object_get_string(member), static_cast<std::size_t>(json_object_get_string_len(member)));
  return 1;
}

}  // namespace klibi

int KLIBCServiceCfgStringValueGet(const char *szService, const char *szMember, char *szBuf, int cbBuf) {
  if (szService == nullptr || szMember == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string value;
  int found = klibi::ServiceStringMemberGet(szService, szMember, &value);
  // On 0 or -1, szBuf is not written.
  if (found == 1) KLIBCStrCopy(szBuf, static_cast<std::size_t>(cbBuf), value.c_str());
  return found;
}

// auto_start must be present. pause is optional; when absent it stays empty and so is not "yes".
// Example: auto_start "YES" with pause "Yes" gives KLIBC_SERVICE_RUN_ENABLED_PAUSED, and
// auto_start "no" gives DISABLED whatever pause holds.
int KLIBCServiceCfgServiceRunkeyGet(const char *szService, int *pRunState) {
  if (szService == nullptr || pRunState == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  // Whole values are compared: a longer value that merely begins with "pause" is no known state.
  std::string autoStart, pause;
  if (klibi::ServiceStringMemberGet(szService, "auto_start", &autoStart) != 1) return -1;
  if (klibi::ServiceStringMemberGet(szService, "pause", &pause) < 0) return -1;
  if (IsWord(autoStart, "yes")) {
    *pRunState = IsWord(pause, "yes") ? KLIBC_SERVICE_RUN_ENABLED_PAUSED : KLIBC_SERVICE_RUN_ENABLED;
  } else if (IsWord(autoStart, "no")) {
    *pRunState = KLIBC_SERVICE_RUN_DISABLED;
  } else if (IsWord(autoStart, "pause")) {
    *pRunState = KLIBC_SERVICE_RUN_ENABLED_PAUSED;
  } else {
    KLIBC_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  return 0;
}

// Returns 1 for both enabled states; 0 covers disabled and every failure alike.
int KLIBCServiceIsEnabled(const char *szService) {
  static constexpr const char kLogUnit[] = "service_is_enabled";
  if (szService == nullptr) {
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "NULL == szService", 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return 0;
  }
  int state = 0;
  if (KLIBCServiceCfgServiceRunkeyGet(szService, &state) != 0) return 0;
  return state == KLIBC_SERVICE_RUN_ENABLED || state == KLIBC_SERVICE_RUN_ENABLED_PAUSED ? 1 : 0;
}

int KLIBCServiceIsPackage(const char *szService) {
  static constexpr const char kLogUnit[] = "service_is_package";
  if (szService == nullptr) {
    ZLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "NULL == szService", 0);
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return 0;
  }
  // The comparison is case-sensitive and exact, unlike the run-state words, which ignore case.
  char value[32] = "";
  return KLIBCServiceCfgStringValueGet(szService, "is_package", value, sizeof value) == 1 &&
                 std::string_view(value) == "yes"
             ? 1
             : 0;
}

// Appends the string items of obj's array member to *pList, skipping other types and any text
// already in the list, including its earlier contents. Example: ["a", 1, "a", "b"] pushed onto
// ["b"] gives ["b", "a"]. A missing or non-array member returns 0 with the list unchanged.
int KLIBCServiceCfgListGetFromArray(json_object *obj, const char *szMember, KLIBSZLIST **pList) {
  if (obj == nullptr || szMember == nullptr || pList == nullptr || *pList == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  json_object *array = nullptr;
  if (!json_object_object_get_ex(obj, szMember, &array) || !json_object_is_type(array, json_type_array)) return 0;
  const std::size_t count = json_object_array_length(array);
  for (std::size_t i = 0; i < count; ++i) {
    json_object *item = json_object_array_get_idx(array, i);
    if (!json_object_is_type(item, json_type_string)) continue;
    const char *text = json_object_get_string(item);
    if (KLIBCSzListFind(*pList, text) >= 0) continue;
    if (KLIBCSzListPush(pList, text) < 0) return -1;
  }
  return 0;
}

// Reads the kind from the effective configuration. A missing holder object means no items and
// returns 0, while a holder of another type is ERR_BAD_FORMAT.
int KLIBCServiceCfgConfigInfoGet(const char *szService, int kind, KLIBSZLIST **pList) {
  const klibi::ServiceInfoKind *info = klibi::ServiceInfoKindFind(kind);
  if (szService == nullptr || pList == nullptr || *pList == nullptr || info == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueJson root(KLIBCServiceCfgRootObjectGet(szService));
  if (!root) return -1;
  if (!json_object_is_type(root.get(), json_type_object)) {
    KLIBC_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  json_object *holder = root.get();
  if (info->holder != nullptr) {
    if (!json_object_object_get_ex(root.get(), info->holder, &holder)) return 0;
    if (!json_object_is_type(holder, json_type_object)) {
      KLIBC_ERR(ERR_BAD_FORMAT);
      return -1;
    }
  }
  return KLIBCServiceCfgListGetFromArray(holder, info->member, pList);
}

// Changes the kind's member in the file of info->fileKind, not the effective configuration, and
// then writes that whole root back. A missing or non-object holder is replaced by a new object.
int KLIBCServiceCfgConfigInfoSet(const char *szService, int kind, const KLIBSZLIST *list) {
  static constexpr const char kLogUnit[] = "service_cfg_config_info_set";
  const klibi::ServiceInfoKind *info = klibi::ServiceInfoKindFind(kind);
  if (szService == nullptr || info == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueJson root(KLIBCServiceCfgConfigObjectGet(szService, info->fileKind));
  if (!root) {
    ZLOG(LOG_ERR, "Failed to get json object for set service config info");
    return -1;
  }
  if (!json_object_is_type(root.get(), json_type_object)) {
    KLIBC_ERR(ERR_BAD_FORMAT);
    return -1;
  }
  json_object *holder = root.get();
  if (info->holder != nullptr) {
    if (!json_object_object_get_ex(root.get(), info->holder, &holder) ||
        !json_object_is_type(holder, json_type_object)) {
      holder = json_object_new_object();
      // json_object_object_add replaces an existing non-object holder under the same key. On
      // failure the new object is released here, and json_object_put ignores null.
      if (holder == nullptr || json_object_object_add(root.get(), info->holder, holder) != 0) {
        json_object_put(holder);
        KLIBC_ERR(ERR_OUT_OF_MEMORY);
        return -1;
      }
    }
  }
  // Deleted first, so a null or empty list leaves the member absent instead of writing an empty
  // array.
  json_object_object_del(holder, info->member);
  if (list != nullptr && list->nItem > 0) {
    UniqueJson array(json_object_new_array_ext(list->nItem));
    if (!array) {
      KLIBC_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    for (int i = 0; i < list->nItem; ++i) {
      json_object *item = json_object_new_string(KLIBCSzListGet(list, i));
      if (item == nullptr || json_object_array_add(array.get(), item) != 0) {
        // The item was not taken by the array, so it is released here; the array itself is freed
        // by UniqueJson on return.
        json_object_put(item);
        KLIBC_ERR(ERR_OUT_OF_MEMORY);
        return -1;
      }
    }
    if (json_object_object_add(holder, info->member, array.get()) != 0) {
      KLIBC_ERR(ERR_OUT_OF_MEMORY);
      return -1;
    }
    // The holder now owns the array, so UniqueJson must not free it.
    array.release();
  }
  return KLIBCServiceCfgRootObjectSet(szService, root.get(), info->fileKind);
}
