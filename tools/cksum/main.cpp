// cksum -o 3 [file ...]: CRC-32 (as zlib computes it), length and name of each file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cksum_crc.h"

int main(int argc, char **argv) {
  int first = CksumParseOptions(argc, argv);
  if (first < 0) return 1;

  int status = 0;
  CksumResult result;
  if (first == argc) {
    if (!CksumSumOrReport(nullptr, &result)) return 1;
    CksumPrintLine(stdout, result, nullptr);
  }
  // An unreadable file is reported and the others still get their lines.
  for (int i = first; i < argc; ++i) {
    if (!CksumSumOrReport(argv[i], &result)) {
      status = 1;
      continue;
    }
    CksumPrintLine(stdout, result, argv[i]);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "cksum: stdout: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
