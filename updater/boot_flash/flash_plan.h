// The flash plan: which partitions of the flash directory get a new image, how many erase blocks each
// needs and has, and the resize that lends spare blocks of the movable partitions to one that is short.
#pragma once

#include "corelib/mtd.h"
#include "patch_tables.h"

// Fills the plan fields of every gPatchInfo row from the directory list (n entries) and the images
// in gszPatchDir, and sets gEraseBlockSize from the directory device. 0 when the plan is made and
// the new images fit the flash, -1 (logged) for bad parameters, an unreadable directory device, an
// erase size of 0, a directory without "RedBoot" before "FIS directory", a row without an entry, or
// images exceeding the flash.
[[nodiscard]] int UPDTInitPatchInfo(const ZARN_FIS_ENTRY *list, int n);

// Moves erase blocks, one at a time, from the movable row with the most spare blocks to each row whose
// balance is negative, then shifts and resizes the movable rows accordingly and marks those that
// moved or changed for writing. 0, or -1 after logging "negative balance" when no block can be lent.
[[nodiscard]] int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *table, int n);

// True for the partitions that never lend blocks and are never moved or resized.
bool UPDTIsFixedPartition(const char *szPart);
