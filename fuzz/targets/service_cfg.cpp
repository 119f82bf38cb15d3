// A service's JSON configuration at its fixed paths: validation against the member table, loading of
// each file kind, the shallow merge into the effective configuration, the string, run-state and list
// getters, the list setter and the enumeration that moves broken default files aside.
//
// Input: the default, override and runtime files of service "fuzz", separated by NUL bytes; a file
// whose part is missing does not exist. The target runs in a private mount namespace (/usr overlaid,
// /run and /tmp fresh), so the host's files are never touched; without one (not root) only the
// validation of the default text at a scratch path is fuzzed.
#include <json-c/json_object.h>
#include <json-c/linkhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/list.h"
#include "corelib/raii.h"
#include "corelib/service.h"
#include "fuzz_files.h"
#include "private_namespace.h"
#include "service/service_internal.h"

namespace {

constexpr char kService[] = "fuzz";
bool gPrivate = false;

std::string PathOfKind(int kind) {
  char path[512];
  if (KLIBCServiceCfgConfigPathGet(kind, kService, path, sizeof path) != 0) std::abort();
  return path;
}

// The member of a file as the library loads it, or null.
UniqueJson Load(const std::string &path) {
  UniqueJson obj;
  if (klibi::JsonFileLoad(path.c_str(), &obj) != klibi::JsonFileState::kParsed ||
      !json_object_is_type(obj.get(), json_type_object))
    obj.reset();
  return obj;
}

std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nItem; ++i) items.emplace_back(KLIBCSzListGet(list, i));
  return items;
}

// Every member of later is found unchanged in root, unless an even later file names it too.
void CheckMerged(json_object *root, json_object *later, json_object *latest) {
  if (later == nullptr) return;
  json_object_object_foreach(later, key, value) {
    if (latest != nullptr && json_object_object_get_ex(latest, key, nullptr)) continue;
    json_object *found = nullptr;
    if (!json_object_object_get_ex(root, key, &found) || !json_object_equal(found, value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string why = EnterPrivateMounts({}, {"/run"}, {"/usr"});
  gPrivate = why.empty();
  if (!gPrivate) {
    std::fprintf(stderr, "service_cfg: %s; fuzzing the validation only\n", why.c_str());
    return 0;
  }
  for (int kind : {KLIBC_SERVICE_CFG_DEFAULT, KLIBC_SERVICE_CFG_OVERRIDE, KLIBC_SERVICE_CFG_RUNTIME}) {
    std::string dir = PathOfKind(kind);
    std::error_code ec;
    std::filesystem::create_directories(dir.substr(0, dir.rfind('/')), ec);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> parts = fuzz::SplitAtNul(data, size, 3);
  if (!gPrivate) {
    (void)KLIBCServiceCfgValidate(fuzz::WriteFile("default.cfg", parts[0]).c_str());
    return 0;
  }
  const int kinds[] = {KLIBC_SERVICE_CFG_DEFAULT, KLIBC_SERVICE_CFG_OVERRIDE, KLIBC_SERVICE_CFG_RUNTIME};
  for (size_t i = 0; i < 3; ++i) {
    const std::string path = PathOfKind(kinds[i]);
    if (i < parts.size()) {
      fuzz::WriteFileAt(path, parts[i]);
    } else {
      unlink(path.c_str());
    }
  }
  const bool valid = KLIBCServiceCfgValidate(PathOfKind(KLIBC_SERVICE_CFG_DEFAULT).c_str()) == 0;
  UniqueJson override_ = Load(PathOfKind(KLIBC_SERVICE_CFG_OVERRIDE));
  UniqueJson runtime = Load(PathOfKind(KLIBC_SERVICE_CFG_RUNTIME));

  for (int kind : kinds) UniqueJson obj(KLIBCServiceCfgConfigObjectGet(kService, kind));
  UniqueJson root(KLIBCServiceCfgRootObjectGet(kService));
  if (valid != (root != nullptr)) std::abort();
  if (root) {
    CheckMerged(root.get(), override_.get(), runtime.get());
    CheckMerged(root.get(), runtime.get(), nullptr);
  }

  char value[8];
  (void)KLIBCServiceCfgStringValueGet(kService, "service_name", value, sizeof value);
  int state = 0;
  if (KLIBCServiceCfgServiceRunkeyGet(kService, &state) == 0 && (state < 1 || state > 3)) std::abort();
  (void)KLIBCServiceIsPackage(kService);
  (void)KLIBCServiceIsEnabled(kService);

  UniqueSzList list(KLIBCSzListAlloc(KLIBSZLIST_MIN_BLOCK));
  if (!list) return 0;
  for (int bit = 1; bit <= KLIBC_SERVICE_INFO_REQUEST; bit <<= 1) {
    KLIBCSzListRemoveAll(list.get());
    (void)KLIBCServiceCfgConfigInfoGet(kService, bit, list.ref());
  }

  // A list set into the override file reads back as set when no runtime file overrides it.
  KLIBCSzListRemoveAll(list.get());
  if (KLIBCServiceCfgConfigInfoGet(kService, KLIBC_SERVICE_INFO_VOLUME, list.ref()) == 0 &&
      KLIBCSzListFind(list.get(), "/volume9") < 0 && KLIBCSzListPush(list.ref(), "/volume9") >= 0) {
    const std::vector<std::string> set = Items(list.get());
    const bool runtimeFile = parts.size() == 3;
    if (KLIBCServiceCfgConfigInfoSet(kService, KLIBC_SERVICE_INFO_VOLUME, list.get()) == 0 && !runtimeFile) {
      KLIBCSzListRemoveAll(list.get());
      if (KLIBCServiceCfgConfigInfoGet(kService, KLIBC_SERVICE_INFO_VOLUME, list.ref()) != 0 ||
          Items(list.get()) != set)
        std::abort();
    }
  }

  UniqueSzList paths(KLIBCSzListAlloc(KLIBSZLIST_MIN_BLOCK));
  if (paths && KLIBCServiceCfgEnum(paths.ref()) == 0 && (paths->nItem == 1) != valid) std::abort();
  return 0;
}
