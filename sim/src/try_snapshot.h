// What `zmxsim try` compares before and after a run: the boot partition's files, the flash directory and
// the volumes of an appliance.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zmxsim {

// Item name -> description (size, hash, place); equal descriptions mean unchanged.
struct Snapshot {
  bool ok = false;
  std::string error;  // why ok is false
  std::map<std::string, std::string> boot, flash, volume;
};

// Takes the snapshot of the appliance in dir (of model "x86", "emmc" or "flash") through `zmxsim run`
// (boot partition, volumes; nothing of the run is kept) and from the flash image on the host. zmxsim is
// the launcher to use.
Snapshot TakeSnapshot(const std::string &zmxsim, const std::string &dir, const std::string &model);

// "+NAME" added, "-NAME" removed, "~NAME" changed, blank-separated; "-" when nothing changed.
std::string DescribeChanges(const std::map<std::string, std::string> &before,
                            const std::map<std::string, std::string> &after);

}  // namespace zmxsim
