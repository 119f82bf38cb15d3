// What an appliance needs to take a patch: its target and room for what it unpacks.
#pragma once

#include <string>

namespace zmxsim {

struct PatchRoom {
  std::string unique;                  // the patch's "unique"; empty when VERSION has none
  long long unpacked_kib = 0;          // the four unpacked sizes of VERSION together (KiB)
  unsigned long long sys_sectors = 0;  // system partition for the unpacked system archive and the reserve
  unsigned long long volume_mib = 0;   // volume for every archive unpacked, the reserve and the saved images
};

// Reads PATCH/VERSION. A missing key counts as 0 (an empty unique), so this never fails.
PatchRoom RoomForPatch(const std::string &patch);

// The decimal value of KEY in PATCH/VERSION; 0 when it is missing, not a number or negative.
long long PatchVersionNumber(const std::string &patch, const char *key);

}  // namespace zmxsim
