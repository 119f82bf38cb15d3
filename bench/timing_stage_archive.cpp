// The staging's decompression step alone: `timing_stage_archive SOURCE TARGET EXTRACT_KB` decompresses
// SOURCE into TARGET as the update does (forked xz, "C" progress once a second, wake-up when it ends)
// and prints "seconds=S maxrss_kb=K": its wall time and this process's own peak resident size.
// Run it inside a simulated appliance: it writes the appliance's progress file.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "staging_internal.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE TARGET EXTRACT_KB\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  std::string unpacked;
  int rc = UPDTDecompressArchive(argv[1], argv[2], std::strtoll(argv[3], nullptr, 10), &unpacked);
  if (rc == 0) rc = UPDTPutArchiveInPlace(unpacked.c_str(), argv[2]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  std::printf("seconds=%.3f maxrss_kb=%ld\n", took.count(), self.ru_maxrss);
  return rc == 0 ? 0 : 1;
}
