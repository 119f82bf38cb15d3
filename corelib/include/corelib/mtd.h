// MTD flash partitions: the RedBoot flash directory entry and the library's access to the MTD devices.
#pragma once

#include <cstddef>
#include <cstdint>

// One 256-byte entry of the RedBoot flash image system (FIS) directory, as stored on the directory
// device. A first name byte of 0xFF ends the directory.
struct ZARN_FIS_ENTRY {
  char szName[16];
  uint32_t flashBase;   // byte address of the partition within the flash
  uint32_t memBase;     // load address
  uint32_t size;        // partition size in bytes
  uint32_t entryPoint;
  uint32_t dataLength;  // bytes of image data in the partition
  unsigned char reserved[212];
  uint32_t descCksum;
  uint32_t fileCksum;
};
static_assert(sizeof(ZARN_FIS_ENTRY) == 256);
static_assert(offsetof(ZARN_FIS_ENTRY, flashBase) == 16);
static_assert(offsetof(ZARN_FIS_ENTRY, size) == 24);
static_assert(offsetof(ZARN_FIS_ENTRY, dataLength) == 32);
static_assert(offsetof(ZARN_FIS_ENTRY, descCksum) == 248);
static_assert(offsetof(ZARN_FIS_ENTRY, fileCksum) == 252);
