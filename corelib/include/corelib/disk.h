// Disk partitions as the appliance's partition tool "/sbin/sfdisk" reports them.
#pragma once

#include <cstdint>

// Size in sectors of partition number of disk ("/dev/sda" or "sda"), with its first sector in *start
// and its type in *type; -1 when the tool fails or its line cannot be read.
int64_t KLIBCDiskPartitionGet(int number, const char *disk, uint64_t *start, int *type);
