// The checksum file written beside a staged archive.
#pragma once

// Writes "checksum.zarn" beside szPath with the one entry of that file. true when written.
bool UPDTWriteFileChecksum(const char *szPath);
