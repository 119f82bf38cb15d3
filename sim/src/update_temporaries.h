// The names under which the updater keeps files and folders while it writes them, before a rename
// gives them their place: what a cut-off update leaves behind.
#pragma once

#include <string>
#include <vector>

namespace zmxsim {

enum class TemporaryPlace {
  kBootPartition,    // ".zImage.1a2b3c4d": the new boot images and checksum file before their renames
  kVolume,           // ".ZarnUpgrade.tar.Ab12Cd", "checksum.zarn.Ab12Cd"; "zarnb@ckup/.zImage.1a2b3c4d"
  kSystemPartition,  // ".zarn/.patch.Ab12Cd": the recover patch built beside its place
  kRootLayer,        // "/.system_info/.Sone.9.0123456789ab": the key vault's new copy; "/sbin/.reboot.Ab12Cd"
};

// The paths (relative to root, the top of a mounted partition or of the overlay's upper layer) that
// carry one of the updater's temporary names for that place. Empty when there are none or root cannot
// be read.
std::vector<std::string> FindUpdaterTemporaries(const std::string &root, TemporaryPlace place);

}  // namespace zmxsim
