// The flash directory as the directory device gives it, and the plan the update makes of it: the
// reader (sizing and filling calls), the plan of the six flash rows over images of chosen sizes, the
// resize and the check that keeps the planned partitions apart, up to the first request that would
// move a partition.
//
// Input: 1 byte erase size (4 KiB << (b % 13)), 1 byte of image presence bits, 5 image sizes (4 bytes
// each, little-endian) for zImage, rd.bin, vendor, "RedBoot Config" and "FIS directory", then the
// bytes of the directory device. The boot loader image is never offered: whether it may be written
// depends on the host's model and build files.
//
// The directory "device" is a plain file. The MTD requests are answered here: the geometry request
// with the chosen erase size, the partition-window request is recorded and refused, so nothing past
// the plan ever runs.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/mtd.h"
#include "corelib/strutil.h"
#include "flash_plan.h"
#include "flash_write.h"
#include "fuzz_files.h"
#include "patch_tables.h"
#include "updater.h"

namespace {

uint32_t gEraseSize = 0;
bool gWindowAsked = false;
ZARN_MTD_GEOMETRY gWindow{};

constexpr const char *kImages[] = {"zImage", "rd.bin", "vendor", "RedBoot Config", "FIS directory"};
constexpr size_t kHeader = 2 + 4 * std::size(kImages);

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void PlaceImages(const uint8_t *header) {
  const std::string dir = fuzz::PathOf("patch");
  static bool made = false;
  if (!made) {
    made = true;
    if (mkdir(dir.c_str(), 0755) != 0) std::abort();
  }
  for (size_t i = 0; i < std::size(kImages); ++i) {
    const std::string path = dir + "/" + kImages[i];
    if (!(header[1] & (1u << i))) {
      unlink(path.c_str());
      continue;
    }
    fuzz::WriteFile(std::string("patch/") + kImages[i], nullptr, 0);
    if (truncate(path.c_str(), static_cast<off_t>(Le32(header + 2 + 4 * i))) != 0) std::abort();
  }
}

}  // namespace

// The MTD requests of the library, answered for the plain file that stands for the devices.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (request == ZARN_MTD_MEMGETINFO) {
    mtd_info_user info{};
    info.size = 1u << 31;
    info.erasesize = gEraseSize;
    std::memcpy(arg, &info, sizeof info);
    return 0;
  }
  if (request == ZARN_MTD_SET_GEOMETRY) {
    std::memcpy(&gWindow, arg, sizeof gWindow);
    gWindowAsked = true;
    errno = ENOTTY;
    return -1;
  }
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeader) return 0;
  const std::string device = fuzz::WriteFile("directory", data + kHeader, size - kHeader);

  // The reader: the sizing call, a buffer of exactly that size, and one byte less.
  int cb = -1;
  const int n = ZARNMTDGetPartitionInfo(device.c_str(), nullptr, 0, &cb);
  if (n < 0) return 0;
  if (cb != n * ZARN_FIS_ENTRY_SIZE || static_cast<size_t>(cb) + 1 > size - kHeader) std::abort();
  if (data[kHeader + static_cast<size_t>(cb)] != 0xFF) std::abort();
  std::vector<ZARN_FIS_ENTRY> list(static_cast<size_t>(n) + 1);
  int cbFilled = -1;
  if (n > 0 && ZARNMTDGetPartitionInfo(device.c_str(), list.data(), cb - 1, &cbFilled) != -1) std::abort();
  if (ZARNMTDGetPartitionInfo(device.c_str(), list.data(), cb > 0 ? cb : 1, &cbFilled) != n || cbFilled != cb)
    std::abort();
  if (std::memcmp(list.data(), data + kHeader, static_cast<size_t>(cb)) != 0) std::abort();
  if (n == 0) return 0;

  // The plan over the directory, with every flash device standing for the directory file.
  UPDTClearPatchTables();
  UPDTFillFlashRows();
  for (int i = 0; i < UPDT_PART_DEVICE_ROWS && gPartDevice[i].part; ++i) gPartDevice[i].device = device.c_str();
  KLIBCStrCopy(gszDevMtdPartition, sizeof gszDevMtdPartition, device);
  KLIBCStrCopy(gszPatchDir, sizeof gszPatchDir, fuzz::PathOf("patch"));
  PlaceImages(data);
  gEraseSize = 4096u << (data[0] % 13);
  if (UPDTInitPatchInfo(list.data(), n) != 0) return 0;
  if (gEraseBlockSize != gEraseSize) std::abort();

  // The resize and the overlap check; the first partition request ends the run.
  gWindowAsked = false;
  const int rc = UPDTDoPatch(list.data(), n);
  int64_t delta = 0;
  bool marked = false;
  for (int i = 0; i < gPatchInfoCount; ++i) {
    delta += gPatchInfo[i].nblockdelta;
    marked |= gPatchInfo[i].fneedupdate != 0;
  }
  if (delta != 0) std::abort();  // blocks are only lent, never made or lost
  if (rc == 0 && (marked || gWindowAsked)) std::abort();
  if (!gWindowAsked) return 0;
  for (int i = 0; i < gPatchInfoCount; ++i)
    if (gPatchInfo[i].balance < 0) std::abort();
  int iBoot = GetIdxByName("RedBoot", list.data(), n), iDir = GetIdxByName("FIS directory", list.data(), n);
  if (iBoot < 0 || iDir < 0) std::abort();
  const uint64_t begin = list[static_cast<size_t>(iBoot)].flashBase;
  const uint64_t end = uint64_t{list[static_cast<size_t>(iDir)].flashBase} + list[static_cast<size_t>(iDir)].size;
  if (gWindow.size == 0 || gWindow.start < begin || gWindow.start + uint64_t{gWindow.size} > end) std::abort();
  return 0;
}
