// The storage service's volume table, read whole and through the location filter.
#include "corelib/volume.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::WriteFile("volumetab", data, size);
  VOLTAB_ROW *rows = nullptr;
  if (KLIBCVolumeTableEnumFile(path.c_str(), &rows, nullptr) >= 0) KLIBCVolumeTableFree(rows);
  int mask = VOLTAB_LOC_INTERNAL | VOLTAB_LOC_USB;
  VOLTAB_FILTER filter{KLIBCVolumeTableLocationFilter, &mask};
  rows = nullptr;
  if (KLIBCVolumeTableEnumFile(path.c_str(), &rows, &filter) >= 0) KLIBCVolumeTableFree(rows);
  return 0;
}
