/*
 * Turns an image file, or a byte range of it, into a block device. It asks loop-control for a free
 * device number, opens that device and attaches the image with its offset, size limit and
 * autoclear flag. Because another process can claim the same free number between the query and the
 * attach, an EBUSY answer sends the loop back for a new number, up to 64 times. Any other failure
 * ends the call with a message naming the image and the device.
 */
#include "loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace zmxsim {

std::string LoopControlPath() {
  const char *p = getenv("ZMXSIM_LOOP_CONTROL");
  // An unset or empty variable falls back to the standard control device.
  return p && *p ? p : "/dev/loop-control";
}

bool AttachLoop(int control, const std::string &image, uint64_t offset, uint64_t size, bool read_only, UniqueFd *out,
                std::string *error) {
  // The image and the loop device are opened with the same mode, so a read-only attach never needs
  // write access to either.
  const int mode = read_only ? O_RDONLY : O_RDWR;
  UniqueFd file(open(image.c_str(), mode | O_CLOEXEC));
  if (!file) {
    *error = Format("cannot open disk image %s: %s", image.c_str(), strerror(errno));
    return false;
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      *error = Format("no free loop device: %s", strerror(errno));
      return false;
    }
    std::string path = Format("/dev/loop%d", n);
    UniqueFd loop(open(path.c_str(), mode | O_CLOEXEC));
    if (!loop) {
      *error = Format("cannot open %s: %s", path.c_str(), strerror(errno));
      return false;
    }
    struct loop_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.fd = static_cast<__u32>(file.get());
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    cfg.info.lo_offset = offset;
    cfg.info.lo_sizelimit = size;
    snprintf(reinterpret_cast<char *>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
    int rc = ioctl(loop.get(), LOOP_CONFIGURE, &cfg);
    if (rc != 0 && (errno == EINVAL || errno == ENOTTY)) {
      // Kernels before 5.8 know only the two-step attach.
      rc = ioctl(loop.get(), LOOP_SET_FD, file.get());
      // When setting the status fails after the descriptor was attached, the device is detached
      // again so it is not left bound without its offset or limits. errno is saved around that
      // call so the message reports the status failure.
      if (rc == 0 && ioctl(loop.get(), LOOP_SET_STATUS64, &cfg.info) != 0) {
        int err = errno;
        ioctl(loop.get(), LOOP_CLR_FD, 0);
        errno = err;
        rc = -1;
      }
    }
    if (rc == 0) {
      *out = std::move(loop);
      return true;
    }
    if (errno != EBUSY) {
      *error = Format("cannot attach %s to %s: %s", image.c_str(), path.c_str(), strerror(errno));
      return false;
    }
    // Another launcher took the same free device first; ask again.
  }
  *error = "no free loop device after many tries";
  return false;
}

}  // namespace zmxsim
