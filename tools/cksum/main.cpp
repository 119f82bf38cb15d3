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
    int err = CksumFd(STDIN_FILENO, &result);
    if (err != 0) {
      std::fprintf(stderr, "cksum: stdin: %s\n", std::strerror(err));
      status = 1;
    } else {
      CksumPrintLine(stdout, result, nullptr);
    }
  }
  for (int i = first; i < argc; ++i) {
    int err = CksumPath(argv[i], &result);
    if (err != 0) {
      // Keep going: every readable file still gets its line.
      std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(err));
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
