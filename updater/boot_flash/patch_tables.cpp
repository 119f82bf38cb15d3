/*
 * Holds the update's global tables and fills them from fixed rows. UPDTFillFlashRows puts the six
 * flash partitions into gPatchInfo and maps each one to its device, UPDTFillBootImageRows fills a
 * caller's table with the three boot images, and UPDTClearPatchTables empties everything at the
 * start of a run. SzUPDTGetDeviceByName looks a name up in the device map and GetIdxByName looks
 * it up in a flash directory list, both without regard to case. The device lookup depends on the
 * fill: it searches only up to the first map row with no name, so an unfilled map finds nothing.
 */
#include "patch_tables.h"

#include <strings.h>

#include <cstring>

#include "corelib/log.h"
#include "corelib/strutil.h"

UPDT_PATCH_INFO gPatchInfo[UPDT_PATCH_INFO_ROWS];
int gPatchInfoCount = 0;
UPDT_PATCH_INFO gEmmcPatchInfo[UPDT_EMMC_PATCH_INFO_ROWS];
int gEmmcPatchInfoCount = 0;
UPDT_PART_DEVICE gPartDevice[UPDT_PART_DEVICE_ROWS];
char gszDevMtdPartition[64];
uint32_t gEraseBlockSize = 0;

namespace {

// One fixed row gives the partition name, the image's file name in the patch directory and whether
// the patch must bring that image; FillRows leaves every other UPDT_PATCH_INFO field zero for the
// plan to fill.
struct FixedRow {
  const char *part;
  const char *file;
  int32_t fmandatory;
};

constexpr FixedRow kBootImageRows[UPDT_BOOT_IMAGE_ROW_COUNT] = {
    {"zImage", "zImage", 1},
    {"rd.gz", "rd.bin", 1},
    {"vendor", "vendor", 0},
};

// These rows are in the same order as kFlashDevices, and UPDTFillFlashRows copies the devices by
// index, so row i of gPatchInfo and row i of gPartDevice name the same partition.
constexpr FixedRow kFlashRows[UPDT_FLASH_ROW_COUNT] = {
    {"RedBoot", SZ_BOOT_LOADER_FILE, 1}, {"zImage", "zImage", 1},
    {"rd.gz", "rd.bin", 1},              {"vendor", "vendor", 1},
    {"RedBoot Config", "RedBoot Config", 1}, {"FIS directory", "FIS directory", 1},
};

constexpr UPDT_PART_DEVICE kFlashDevices[UPDT_FLASH_ROW_COUNT] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},         {"RedBoot Config", "/dev/mtd4"}, {"FIS directory", SZ_DEV_MTD_DIRECTORY},
};

// Zeroes every row of the table, then copies at most rows fixed entries and returns how many were
// copied: 6 fixed rows into a 32-row table gives 6 and leaves rows 6 to 31 zeroed.
int FillRows(UPDT_PATCH_INFO *table, int rows, const FixedRow *fixed, int count) {
  std::memset(table, 0, sizeof(UPDT_PATCH_INFO) * static_cast<size_t>(rows));
  for (int i = 0; i < count && i < rows; ++i) {
    table[i].part = fixed[i].part;
    table[i].file = fixed[i].file;
    table[i].fmandatory = fixed[i].fmandatory;
  }
  return count < rows ? count : rows;
}

}  // namespace

int UPDTFillBootImageRows(UPDT_PATCH_INFO *table, int rows) {
  return FillRows(table, rows, kBootImageRows, UPDT_BOOT_IMAGE_ROW_COUNT);
}

void UPDTFillFlashRows() {
  gPatchInfoCount = FillRows(gPatchInfo, UPDT_PATCH_INFO_ROWS, kFlashRows, UPDT_FLASH_ROW_COUNT);
  // The map is cleared first so that the row after the six copied ones has a null part, which ends
  // SzUPDTGetDeviceByName's search.
  std::memset(gPartDevice, 0, sizeof gPartDevice);
  for (int i = 0; i < UPDT_FLASH_ROW_COUNT; ++i) gPartDevice[i] = kFlashDevices[i];
  KLIBCStrCopy(gszDevMtdPartition, sizeof gszDevMtdPartition, SZ_DEV_MTD_DIRECTORY);
}

void UPDTClearPatchTables() {
  std::memset(gPatchInfo, 0, sizeof gPatchInfo);
  gPatchInfoCount = 0;
  std::memset(gEmmcPatchInfo, 0, sizeof gEmmcPatchInfo);
  gEmmcPatchInfoCount = 0;
  std::memset(gPartDevice, 0, sizeof gPartDevice);
  gszDevMtdPartition[0] = '\0';
  gEraseBlockSize = 0;
}

const char *SzUPDTGetDeviceByName(const char *szName) {
  if (!szName) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return nullptr;
  }
  // Stops at the first row with no name; when names repeat, the first match wins.
  for (int i = 0; i < UPDT_PART_DEVICE_ROWS && gPartDevice[i].part; ++i) {
    if (strcasecmp(gPartDevice[i].part, szName) == 0) return gPartDevice[i].device;
  }
  ZLOG_OP(LOG_ERR, ": unknown partition name [%s]", szName);
  return nullptr;
}

int GetIdxByName(const char *szName, const ZARN_FIS_ENTRY *list, int n) {
  if (!szName || !list) {
    ZLOG_OP(LOG_ERR, ": parameter error");
    return -1;
  }
  size_t cchName = std::strlen(szName);
  for (int i = 0; i < n; ++i) {
    // A name filling all 16 bytes has no terminator.
    size_t cchEntry = strnlen(list[i].szName, sizeof list[i].szName);
    // Lengths are compared before the bytes so that a prefix does not match: szName "rd" against
    // the entry "rd.gz" gives 2 != 5, and the entry is skipped.
    if (cchEntry == cchName && strncasecmp(list[i].szName, szName, cchEntry) == 0) return i;
  }
  ZLOG_OP(LOG_ERR, ": unknown partition name [%s]", szName);
  return -1;
}
