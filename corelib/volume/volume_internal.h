// Shared helpers of the volume units; not part of the public interface.
#pragma once

#include <mntent.h>

#include <cstdio>

#include "corelib/raii.h"
#include "corelib/volume.h"

// Opens a mount table in /proc/mounts format for reading.
UniqueFile KLIBIMountTableOpen(const char *mountsPath);
// Next usable entry: damaged lines and aufs mounts are skipped. buf holds the entry's strings.
bool KLIBIMountTableNext(std::FILE *table, mntent *entry, char *buf, int cb);
// FSInfoGetAll over a plain array of n paths (entries may be null).
int KLIBIFSInfoGetPaths(const char *mountsPath, const char *const *paths, int n, FS_INFO ***out);
