// Shared by the flash writer's units: its log line shape and the progress of a flash write.
#pragma once

#include <cstdint>

#include "corelib/log.h"

// "updater:<line>(<operation>) <text>"
#define FLASH_LOG(op, fmt, ...) \
  ZLOG_PLAIN(LOG_ERR, "%s:%d(%s) " fmt, "updater", __LINE__, (op)__VA_OPT__(, ) __VA_ARGS__)

// Work units of one UPDTDoPatch: erases count 5 per byte erased, copies and comparisons 1 per byte.
// The progress value is 60 + running * 40 / total, written only when it changes.
struct UPDT_FLASH_PROGRESS {
  int64_t total;
  int64_t eraseCredit;
  int64_t running;
  int lastValue;  // -1: nothing written yet
};
extern UPDT_FLASH_PROGRESS gFlashProgress;

void UPDTFlashProgressReport();

// Sets start, size and data length of the directory entry named szName (at most 15 characters are
// sent) on gszDevMtdPartition. ZARNMTDModifyFISEntry's result: 0, or -1 (logged).
[[nodiscard]] int UPDTFlashRecordEntry(const char *szName, uint32_t start, uint32_t size, uint32_t dataLength);

// What this run's writer does to the flash, kept for the roll-back (UPDTRollBack restores only that).
// row is the index in gPatchInfo; UPDTDoPatch resets the record before its first request.
void UPDTFlashTouchReset();
// The row's device window was moved to the planned one (the request succeeded).
void UPDTFlashTouchGeometry(int row);
// Flash bytes [start, start + size) (flash addresses) are about to be erased or written for row.
void UPDTFlashTouchData(int row, uint32_t start, uint32_t size);
// The row's directory entry is about to be sent.
void UPDTFlashTouchEntry(int row);
