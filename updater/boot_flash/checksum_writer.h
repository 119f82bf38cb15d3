// The checksum file written beside a staged archive.
#pragma once

// Writes "checksum.zarn" beside szPath with the one entry of that file, listed under szListedName
// when given (a file about to be renamed to that name in the same folder: its line is in place before
// it is), else under its own name. The file is synced first, the folder after. true when written.
[[nodiscard]] bool UPDTWriteFileChecksum(const char *szPath, const char *szListedName = nullptr);
