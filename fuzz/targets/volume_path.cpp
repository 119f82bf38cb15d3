// Volume paths: the kind and number of the volume or share that holds a path, and its mount point.
#include <cstdlib>
#include <cstring>

#include "corelib/volume.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::AsText(data, size);
  VOLUME_PATH_INFO info{};
  (void)KLIBCVolumePathParse(path.c_str(), &info);
  VOLUME_MOUNT_INFO mount{};
  if (KLIBCVolumePathParseEx(path.c_str(), &mount) == 0 &&
      strnlen(mount.szMountPoint, sizeof mount.szMountPoint) == sizeof mount.szMountPoint)
    std::abort();
  return 0;
}
