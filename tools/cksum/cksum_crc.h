// CRC-32 as zlib and Ethernet compute it (CRC-32/ISO-HDLC), over files and descriptors, and the
// "cksum -o 3" output line built from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CksumResult {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

// Continues a CRC over len bytes; start with 0.
std::uint32_t CksumUpdate(std::uint32_t crc, const unsigned char *buf, std::size_t len);

// Reads fd to its end. Returns 0, or the errno value of the failing read.
int CksumFd(int fd, CksumResult *out);

// Opens path read-only and sums it. Returns 0, or the errno value of the failing open or read.
int CksumPath(const char *path, CksumResult *out);

// Sums the named file, or standard input when name is null. On failure prints "cksum: NAME: reason"
// to standard error and returns false.
bool CksumSumOrReport(const char *name, CksumResult *out);

// Writes "CRC LENGTH NAME\n", or "CRC LENGTH\n" when name is null (standard input).
// Returns false when the stream reports a write error.
bool CksumPrintLine(std::FILE *out, const CksumResult &result, const char *name);

// Parses "-o 3" and "--" in front of the file names. Returns the index of the first file name, or
// -1 after printing the reason and the usage text to standard error.
int CksumParseOptions(int argc, char **argv);

// The whole "cksum -o 3 [file ...]" command: parses the options, prints one line per file (or for
// standard input when no file is named), reports unreadable files and goes on. When given, adjust may
// change each named file's result before it is printed. Returns the exit status.
using CksumAdjust = void (*)(const char *name, CksumResult *result, void *context);
int CksumCommand(int argc, char **argv, CksumAdjust adjust = nullptr, void *context = nullptr);
