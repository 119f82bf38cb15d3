// The patch tables shared by the boot-image and flash steps: one row per boot image or flash
// partition, the fixed rows the update fills them with, and the partition-to-device map.
#pragma once

#include <cstdint>

#include "corelib/mtd.h"

struct UPDT_PATCH_INFO {
  const char *part;     // partition name, or the image's file name on a boot partition
  const char *file;     // file name of the new image in the patch directory
  uint32_t start;       // byte address of the partition within the flash (flash rows)
  int32_t datalen;      // flash: image length; boot images: allocated 512-byte blocks * 512
  uint32_t size;        // partition size in bytes (flash rows)
  int32_t balance;      // erase blocks left after the image; negative when it does not fit
  int32_t nblockdelta;  // erase blocks a resize adds (+) or takes away (-)
  int32_t fneedupdate;  // 1 when the partition or image is written
  int32_t fmandatory;   // 1 when the patch must bring the image
};

struct UPDT_PART_DEVICE {
  const char *part;
  const char *device;
};

inline constexpr int UPDT_PATCH_INFO_ROWS = 32;
inline constexpr int UPDT_EMMC_PATCH_INFO_ROWS = 3;
inline constexpr int UPDT_PART_DEVICE_ROWS = 15;
inline constexpr int UPDT_BOOT_IMAGE_ROW_COUNT = 3;
inline constexpr int UPDT_FLASH_ROW_COUNT = 6;

inline constexpr char SZ_BOOT_LOADER_FILE[] = "RedBoot.msys";
inline constexpr char SZ_DEV_MTD_DIRECTORY[] = "/dev/mtd5";

extern UPDT_PATCH_INFO gPatchInfo[UPDT_PATCH_INFO_ROWS];
extern int gPatchInfoCount;
extern UPDT_PATCH_INFO gEmmcPatchInfo[UPDT_EMMC_PATCH_INFO_ROWS];
extern int gEmmcPatchInfoCount;
extern UPDT_PART_DEVICE gPartDevice[UPDT_PART_DEVICE_ROWS];
extern char gszDevMtdPartition[64];  // device of the flash partition directory; empty elsewhere
extern uint32_t gEraseBlockSize;     // bytes; set by the flash plan

// Empties the table (all rows zero) and puts in the three boot image rows. Returns the count (3).
int UPDTFillBootImageRows(UPDT_PATCH_INFO *table, int rows);
// Empties gPatchInfo, puts in the six flash rows, sets gPatchInfoCount, fills gPartDevice and
// points gszDevMtdPartition at the directory device.
void UPDTFillFlashRows();
// Empties every table and the device map (start of a run).
void UPDTClearPatchTables();

// Checks the image file of every filled row (gPatchInfo and the eMMC table) that the patch directory
// (the working directory) holds against its entry line in the patch's checksum file, where it has one;
// on machines without boot partitions every flash image the patch brings (the boot loader aside) must
// have its line, as UPDTPlannedFlashImagesChecked. false (logged, with the image's name) when one does
// not match or cannot be checked: nothing may be written then.
[[nodiscard]] bool UPDTPatchImagesIntact();

// Checks every flash image the plan marks for writing (gPatchInfo rows with fneedupdate) against its own
// line in the patch's checksum file: the patch must have one, it must name the image, and the image must
// match it. An image whose name holds a blank (no line can name it) is refused. false (logged) when one
// cannot be checked or does not match: nothing may be written then.
[[nodiscard]] bool UPDTPlannedFlashImagesChecked();

// Device path of a flash partition (name compared without regard to case), or nullptr after
// logging a parameter error or an unknown name.
const char *SzUPDTGetDeviceByName(const char *szName);

// Index of the first flash directory entry named szName (compared without regard to case), or -1
// after logging a parameter error (no name, no list) or an unknown name.
int GetIdxByName(const char *szName, const ZARN_FIS_ENTRY *list, int n);
