// Loop devices over disk images: how the simulator turns an image file (or a partition of it) into a
// block device, for a run's disks and for reading a stopped appliance's partitions.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/raii.h"

namespace zmxsim {

// /dev/loop-control, or ZMXSIM_LOOP_CONTROL (tests play a host without loop devices with it).
std::string LoopControlPath();

// Attaches size bytes of image from offset (size 0: to its end) to a free loop device (control: an open
// loop-control descriptor) with autoclear, so it detaches on its last close; read_only: the device and
// the image are opened for reading only. False with *error set.
bool AttachLoop(int control, const std::string &image, uint64_t offset, uint64_t size, bool read_only, UniqueFd *out,
                std::string *error);

}  // namespace zmxsim
