// Helpers shared by the staging units.
#pragma once

#include <cstdint>
#include <string>

// "<volume>/<name>" for a target on the volume gszVolumePath.
std::string UPDTVolumeTarget(const char *szName);

// Progress value "C" while the system archive is decompressed: the KiB written so far, as a
// percentage of extractSizeKB, times 0.7 (truncated). 0 when extractSizeKB is not positive.
int UPDTDecompressProgress(int64_t cbWritten, int64_t extractSizeKB);

// Decompresses szSource with "xz -cd" into szTarget, a new file (an older one is replaced), in a
// forked child, writing progress "C" once a second while it runs and returning as soon as it ends.
// Returns 0 when the child finished with status 0; -1 when the target cannot be created, the fork or
// the wait fails, or the child failed or was ended by a signal (the partial target is left for the
// caller to remove).
[[nodiscard]] int UPDTDecompressArchive(const char *szSource, const char *szTarget, int64_t extractSizeKB);
