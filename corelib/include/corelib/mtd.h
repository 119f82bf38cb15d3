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

// ---- Requests of the MTD character devices -------------------------------------------------------
// Record layouts as the kernel's MTD interface and the appliance's MTD driver take them; every field is
// a fixed-width integer so that 32-bit and 64-bit builds send the same bytes.

// MEMGETINFO: the device's geometry.
struct mtd_info_user {
  uint8_t type;
  uint32_t flags;
  uint32_t size;       // bytes of the device
  uint32_t erasesize;  // bytes of one erase block
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};
static_assert(sizeof(mtd_info_user) == 32);
static_assert(offsetof(mtd_info_user, flags) == 4);
static_assert(offsetof(mtd_info_user, size) == 8);
static_assert(offsetof(mtd_info_user, erasesize) == 12);
static_assert(offsetof(mtd_info_user, writesize) == 16);
static_assert(offsetof(mtd_info_user, oobsize) == 20);
static_assert(offsetof(mtd_info_user, padding) == 24);

// MEMERASE, MEMLOCK, MEMUNLOCK: a byte range of the device.
struct erase_info_user {
  uint32_t start;
  uint32_t length;
};
static_assert(sizeof(erase_info_user) == 8);
static_assert(offsetof(erase_info_user, length) == 4);

// Set partition geometry: the partition's window within the whole flash.
struct ZARN_MTD_GEOMETRY {
  uint32_t start;  // byte address within the flash
  uint32_t size;   // bytes
};
static_assert(sizeof(ZARN_MTD_GEOMETRY) == 8);
static_assert(offsetof(ZARN_MTD_GEOMETRY, size) == 4);

// Set directory entry: start, size and data length of the named entry of the flash directory.
struct ZARN_MTD_FIS_REQUEST {
  char szName[16];  // NUL-padded, at most 15 characters
  uint32_t start;
  uint32_t size;
  uint32_t dataLength;
};
static_assert(sizeof(ZARN_MTD_FIS_REQUEST) == 28);
static_assert(offsetof(ZARN_MTD_FIS_REQUEST, start) == 16);
static_assert(offsetof(ZARN_MTD_FIS_REQUEST, size) == 20);
static_assert(offsetof(ZARN_MTD_FIS_REQUEST, dataLength) == 24);

inline constexpr unsigned long ZARN_MTD_MEMGETINFO = 0x80204D01;
inline constexpr unsigned long ZARN_MTD_MEMERASE = 0x40084D02;
inline constexpr unsigned long ZARN_MTD_MEMLOCK = 0x40084D05;
inline constexpr unsigned long ZARN_MTD_MEMUNLOCK = 0x40084D06;
inline constexpr unsigned long ZARN_MTD_SET_GEOMETRY = 0x40084D16;
inline constexpr unsigned long ZARN_MTD_SET_FIS_ENTRY = 0x401C4D17;

inline constexpr int ZARN_FIS_ENTRY_SIZE = 256;

// ---- Operations -----------------------------------------------------------------------------------
// Each operation opens the device itself (except the range erase), closes it before returning and
// logs every failure to the system log. Nothing is recorded in the library's last error.

// Opens szPath with flags (plus large-file access and close-on-exec). The descriptor, or a negative
// value after logging (no path, or the open failed).
[[nodiscard]] int ZARNMTDOpenPartition(const char *szPath, int flags);

// Fills buf (cb bytes, at least sizeof(mtd_info_user)) with the device's MEMGETINFO answer; buf is
// zeroed first. 0, or -1 (bad parameters, open or request failed).
[[nodiscard]] int ZARNMTDGetDeviceInfo(const char *szPath, void *buf, int cb);

// Erases the whole device. 0, or -1.
[[nodiscard]] int ZARNMTDErasePartition(const char *szPath);

// Erases [start, start + length) on the open descriptor fd; szPath only names it in messages. A range
// not inside the device, a length of 0 or a negative fd is refused before any request. The
// descriptor stays open. 0, or -1.
[[nodiscard]] int ZARNMTDErasePartitionRange(int fd, const char *szPath, uint32_t start, uint32_t length);

// Locks (fLock == 1) or unlocks (any other value) the whole device. 0, or -1.
[[nodiscard]] int ZARNMTDILock(const char *szPath, int fLock);
[[nodiscard]] int ZARNMTDUnlock(const char *szPath);

// Moves the device's window to start and size within the flash. 0, or -1.
[[nodiscard]] int ZARNMTDModifyPartitionSize(const char *szPath, uint32_t start, uint32_t size);

// Sends the directory entry request to szPath, the device of the flash directory. 0, or -1.
[[nodiscard]] int ZARNMTDModifyFISEntry(const char *szPath, const ZARN_MTD_FIS_REQUEST *pEntry);

// Reads the flash directory of szPath up to its end entry (first byte 0xFF).
// Sizing call (buf null, cb 0): stores the bytes needed in *pcbNeeded and returns the entry count.
// Filling call (buf of cb >= 1 bytes): also copies the entries into buf; a directory that does not fit
// fails after copying the entries that do. -1 for bad parameters, an unreadable device, a directory
// without an end entry, or too small a buffer.
[[nodiscard]] int ZARNMTDGetPartitionInfo(const char *szPath, void *buf, int cb, int *pcbNeeded);
