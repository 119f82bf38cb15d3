// Settings files: key reading (both modes, with and without a buffer), comparing, sections, raw lines,
// key-line matching and the rewrite of one key.
#include <cstdlib>
#include <cstring>

#include "corelib/file.h"
#include "corelib/list.h"
#include "fuzz_files.h"

namespace {

void CheckKey(const char *path, const char *key, int flags) {
  char buf[64];
  std::memset(buf, '?', sizeof buf);
  const int need = KLIBCFileGetKeyValue(path, key, nullptr, 0, flags);
  const int got = KLIBCFileGetKeyValue(path, key, buf, sizeof buf, flags);
  // The size question and the read agree; a value read fits and is terminated where its size says.
  if (need > 0 && need <= static_cast<int>(sizeof buf)) {
    if (got != need || std::strlen(buf) != static_cast<size_t>(need - 1)) std::abort();
  } else if (need == 0 && got != 0) {
    std::abort();
  }
  if (got == 0 && buf[0] != '?') std::abort();  // a miss leaves the buffer alone
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::WriteFile("settings.conf", data, size);
  for (const char *key : {"k", "unique", "extramsg", "a b", "#k", ""}) {
    CheckKey(path.c_str(), key, 0);
    CheckKey(path.c_str(), key, KLIBC_KEY_LAST_WINS);
  }
  (void)KLIBCFileCheckKeyValue(path.c_str(), "k", "yes", 2);

  KLIBSZLIST *list = KLIBCSzListAlloc(256);
  if (list == nullptr) return 0;
  (void)KLIBCFileEnumSection(path.c_str(), &list);
  (void)KLIBCFileReadLines(path.c_str(), &list);
  KLIBCSzListFree(list);

  const std::string text = fuzz::AsText(data, size);
  (void)KLIBCFileLineKeyMatch(text.c_str(), "k");

  // Setting a key makes it read back as set, whatever else the file holds.
  if (KLIBCFileSetKeyValue(path.c_str(), "k", "v", "%s=\"%s\"\n") == 1) {
    char buf[8] = {};
    if (KLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, 0) != 2 || std::strcmp(buf, "v") != 0) std::abort();
  }
  return 0;
}
