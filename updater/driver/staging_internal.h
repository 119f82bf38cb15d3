// Helpers shared by the staging units.
#pragma once

#include <cstdint>
#include <string>

// "<volume>/<name>" for a target on the volume gszVolumePath.
std::string UPDTVolumeTarget(const char *szName);

// Progress value "C" while the system archive is decompressed: the KiB written so far, as a
// percentage of extractSizeKB, times 0.7 (truncated). 0 when extractSizeKB is not positive.
int UPDTDecompressProgress(int64_t cbWritten, int64_t extractSizeKB);

// Decompresses szSource with "xz -cd" in a forked child into a new temporary file beside szTarget
// (".NAME.XXXXXX"; such files left by an earlier, cut-off run are removed first), writing progress "C"
// once a second while it runs and returning as soon as it ends. Returns 0 with the whole archive synced
// in that file, whose path goes to *pTemp (UPDTPutArchiveInPlace gives it its name); -1 when the file
// cannot be created or synced, the fork or the wait fails, or the child failed or was ended by a signal
// (the temporary file is removed, szTarget is untouched).
[[nodiscard]] int UPDTDecompressArchive(const char *szSource, const char *szTarget, int64_t extractSizeKB,
                                        std::string *pTemp);

// Renames the unpacked archive szTemp over szTarget (an older one is replaced) and syncs the folder.
// 0, or -1 (logged) when the rename failed.
[[nodiscard]] int UPDTPutArchiveInPlace(const char *szTemp, const char *szTarget);
