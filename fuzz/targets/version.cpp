// Version records: the patch's VERSION and the running system's etc.defaults/VERSION.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "fuzz_files.h"
#include "version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool made = false;
  if (!made) {
    made = true;
    mkdir(fuzz::PathOf("etc.defaults").c_str(), 0755);
    fuzz::WriteFile("etc.defaults/zarninfo.conf", "unique=\"zmx_x86_918\"\nos_name=\"ZMX\"\n");
  }
  fuzz::WriteFile("VERSION", data, size);
  fuzz::WriteFile("etc.defaults/VERSION", data, size);

  UPDT_PATCH_VERSION patch{};
  int err = 0;
  if (UPDTGetPatchVersion(fuzz::WorkDir().c_str(), &patch, &err) == 0) {
    // What is accepted is usable: sizes not negative, a real build, terminated texts.
    if (patch.extractSize < 0 || patch.packageExtractSize < 0 || patch.indexdbExtractSize < 0 ||
        patch.hdpackImgExtractSize < 0 || patch.buildnumber == 0 || patch.version <= 99)
      std::abort();
    if (strnlen(patch.szUnique, sizeof patch.szUnique) == sizeof patch.szUnique) std::abort();
    (void)UPDTIsSameTarget(patch.szUnique, "zmx_x86_918");
  }
  UPDT_SYS_VERSION sys{};
  if (UPDTGetSysVersion(fuzz::WorkDir().c_str(), &sys, &err) == 0) (void)UPDTIntermediateReleaseSentence(&sys);
  return 0;
}
