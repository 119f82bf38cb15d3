#include "patch_room.h"

#include <algorithm>
#include <cstdlib>

#include "corelib/file.h"

namespace zmxsim {

long long PatchVersionNumber(const std::string &patch, const char *key) {
  char buf[128] = {};
  if (KLIBCFileGetKeyValue((patch + "/VERSION").c_str(), key, buf, sizeof buf, 0) < 1) return 0;
  return std::max(0LL, std::atoll(buf));
}

PatchRoom RoomForPatch(const std::string &patch) {
  PatchRoom room;
  char unique[129] = {};
  if (KLIBCFileGetKeyValue((patch + "/VERSION").c_str(), "unique", unique, sizeof unique, 0) > 0) room.unique = unique;
  long long system = PatchVersionNumber(patch, "extractsize");
  room.unpacked_kib = system + PatchVersionNumber(patch, "packageextractsize") +
                      PatchVersionNumber(patch, "indexdbextractsize") +
                      PatchVersionNumber(patch, "zarnhdpackimgextractsize");
  // KiB: the system partition needs the unpacked archive plus the updater's 10 MiB reserve; the volume
  // takes all archives unpacked, the same reserve and the saved boot images.
  room.sys_sectors = static_cast<unsigned long long>(system + 10240 + 16384) * 2;
  room.volume_mib = static_cast<unsigned long long>(room.unpacked_kib + 10240 + 32768) / 1024 + 1;
  return room;
}

}  // namespace zmxsim
