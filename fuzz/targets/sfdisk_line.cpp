// One line of the partition tool's listing, as the library reads it (at most 255 characters).
#include <cstdint>

#include "disk/disk_internal.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line = fuzz::AsText(data, size).substr(0, 255);
  uint64_t start = 0;
  int type = 0;
  int64_t sectors = KLIBIDiskPartitionParseLine(line.c_str(), &start, &type);
  if (sectors < -1 || (sectors >= 0 && type < 0)) __builtin_trap();
  return 0;
}
