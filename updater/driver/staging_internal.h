// Helpers shared by the staging units.
#pragma once

#include <cstdint>
#include <string>

#include "corelib/raii.h"

// "<volume>/<name>" for a target on the volume gszVolumePath.
std::string UPDTVolumeTarget(const char *szName);

// Progress value "C" while the system archive is decompressed: the KiB written so far, as a
// percentage of extractSizeKB, times 0.7 (truncated). 0 when extractSizeKB is not positive.
int UPDTDecompressProgress(int64_t cbWritten, int64_t extractSizeKB);

// A new, empty file of the updater's beside target, ".NAME.XXXXXX" (created exclusively, mode 0644), its
// path in *temp. An invalid descriptor (logged) when it cannot be created.
UniqueFd UPDTCreateTempBeside(const std::string &target, std::string *temp);

// fsync of the regular file path (no link followed). false (logged) when it fails.
[[nodiscard]] bool UPDTSyncFile(const std::string &path);

// Decompresses szSource with "xz -cd" in a forked child into a new temporary file beside szTarget
// (UPDTCreateTempBeside), writing progress "C" once a second while it runs and returning as soon as it
// ends. Returns 0 with the whole archive synced in that file, whose path goes to *pTemp
// (UPDTPutArchiveInPlace gives it its name); -1 when the file cannot be created or synced, the fork or
// the wait fails, or the child failed or was ended by a signal (the temporary file is removed,
// szTarget is untouched).
[[nodiscard]] int UPDTDecompressArchive(const char *szSource, const char *szTarget, int64_t extractSizeKB,
                                        std::string *pTemp);

// Renames the archive szTemp over szTarget and syncs the folder. 0, or -1 (logged) when the rename or
// the sync failed: the archive is then not known to be on the disk under its name.
[[nodiscard]] int UPDTPutArchiveInPlace(const char *szTemp, const char *szTarget);
