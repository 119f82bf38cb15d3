// The appliance description kept in DIR/appliance.conf, shared by `create` and `run`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zmxsim {

inline constexpr int kFormat = 1;

struct PartitionDesc {
  int number = 0;
  uint64_t start = 0;    // sectors
  uint64_t sectors = 0;  // sectors
};

// A disk image in DIR/disks, attached to one loop device per run. Partitioned disks are scanned by the
// kernel and get one node per partition ("sda1"; "zarnboot2").
struct DiskDesc {
  std::string name;   // node name under /dev
  std::string image;  // file name in DIR/disks
  bool partitioned = false;
  std::vector<PartitionDesc> parts;
};

// A mounted volume: one row of the volume table.
struct VolumeDesc {
  std::string device;      // "/dev/sda3"
  std::string mountpoint;  // "/volume1"
  std::string location;    // "loc-internal", "loc-usb"
  std::string container;   // "cnr-internal", ...
};

// A second node for an existing device ("md0" for the system partition on RAID machines).
struct AliasDesc {
  std::string name;
  std::string target;  // node name it stands for
};

struct Appliance {
  int format = 0;
  std::string model;
  bool installed = true;
  std::string system_device;  // "/dev/sda1", "/dev/md0"
  std::vector<DiskDesc> disks;
  std::vector<VolumeDesc> volumes;
  std::vector<AliasDesc> aliases;
};

bool SaveAppliance(const std::string &dir, const Appliance &a);
// Reads DIR/appliance.conf; on failure *error says why in one line.
bool LoadAppliance(const std::string &dir, Appliance *a, std::string *error);
// The volume that holds path (an absolute path inside the appliance): the longest mount point that is a
// folder of it. nullptr when no volume does.
const VolumeDesc *VolumeHolding(const Appliance &a, const std::string &path);

}  // namespace zmxsim
