/*
 * Produces "cksum -o 3" lines: a CRC-32 taken from ISA-L when CKSUM_HAVE_ISAL is set and from zlib
 * otherwise, plus the byte count, over files or standard input read in 1 MiB aligned chunks.
 * CksumCommand drives the flow. CksumParseOptions demands -o 3 and finds the first file name.
 * CksumSumOrReport sums each input through CksumPath and CksumFd, which feed CksumUpdate, and
 * CksumPrintLine writes the result. Failures travel as errno values up to CksumSumOrReport, which
 * prints them, and the command turns them into exit status 1.
 */
#include "cksum_crc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#if CKSUM_HAVE_ISAL
#include <isa-l/crc.h>
#else
#include <zlib.h>
#endif

namespace {

// Large reads keep the per-call overhead negligible next to the folding CRC.
constexpr std::size_t kBufferSize = 1 << 20;

// Matches aligned_alloc, whose memory is released with free, not delete.
struct FreeDeleter {
  void operator()(unsigned char *p) const { std::free(p); }
};

}  // namespace

std::uint32_t CksumUpdate(std::uint32_t crc, const unsigned char *buf, std::size_t len) {
#if CKSUM_HAVE_ISAL
  return crc32_gzip_refl(crc, buf, len);
#else
  // zlib takes at most UINT_MAX bytes per call.
  while (len > 0) {
    // Chunks of 1 GiB stay within uInt even when len exceeds 4 GiB; a 2.5 GiB buffer takes three
    // calls of 1, 1 and 0.5 GiB.
    uInt chunk = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
    crc = static_cast<std::uint32_t>(crc32(crc, buf, chunk));
    buf += chunk;
    len -= chunk;
  }
  return crc;
#endif
}

int CksumFd(int fd, CksumResult *out) {
  // 4096-byte alignment; the 1 MiB size is a multiple of it, as aligned_alloc requires.
  std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char *>(std::aligned_alloc(4096, kBufferSize)));
  if (!buf) return ENOMEM;
  // Only a hint: pipes and terminals refuse it, which changes nothing.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  CksumResult r;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBufferSize);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return errno;
    }
    // Only a 0 return ends the loop; a short read just continues.
    if (n == 0) break;
    r.crc = CksumUpdate(r.crc, buf.get(), static_cast<std::size_t>(n));
    // An empty input never calls CksumUpdate, giving crc 0 and length 0.
    r.length += static_cast<std::uint64_t>(n);
  }
  *out = r;
  return 0;
}

int CksumPath(const char *path, CksumResult *out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The descriptor is closed whatever CksumFd returns, and CksumFd's result is what the caller
  // gets.
  int err = CksumFd(fd, out);
  ::close(fd);
  return err;
}

bool CksumSumOrReport(const char *name, CksumResult *out) {
  int err = name ? CksumPath(name, out) : CksumFd(STDIN_FILENO, out);
  if (err == 0) return true;
  std::fprintf(stderr, "cksum: %s: %s\n", name ? name : "stdin", std::strerror(err));
  return false;
}

bool CksumPrintLine(std::FILE *out, const CksumResult &result, const char *name) {
  // The CRC is widened for %lu and the 64-bit length converted to intmax_t for %jd.
  unsigned long crc = result.crc;
  auto length = static_cast<intmax_t>(result.length);
  int n = name ? std::fprintf(out, "%lu %jd %s\n", crc, length, name) : std::fprintf(out, "%lu %jd\n", crc, length);
  return n >= 0;
}

namespace {

int Usage() {
  std::fprintf(stderr, "usage: cksum -o 3 [file ...]\n");
  return -1;
}

}  // namespace

int CksumParseOptions(int argc, char **argv) {
  bool haveAlgorithm = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    // Stops at the first operand; a lone "-" counts as a file name, not an option.
    if (arg[0] != '-' || arg[1] == '\0') break;
    if (arg[1] != 'o') {
      std::fprintf(stderr, "cksum: illegal option -- %c\n", arg[1]);
      return Usage();
    }
    // "-o3" takes its value from the same word, "-o 3" from the next, whose index the ++i consumes
    // so the loop does not see it again.
    const char *value = arg[2] ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
    if (!value) {
      std::fprintf(stderr, "cksum: option requires an argument -- o\n");
      return Usage();
    }
    if (std::strcmp(value, "3") != 0) {
      std::fprintf(stderr, "cksum: unsupported algorithm -o %s (only -o 3 is available)\n", value);
      return Usage();
    }
    haveAlgorithm = true;
  }
  if (!haveAlgorithm) {
    std::fprintf(stderr, "cksum: the algorithm must be chosen with -o 3\n");
    return Usage();
  }
  // For "cksum -o 3 a b" this returns 3, the index of a; for "cksum -o 3" alone it returns argc.
  return i;
}

int CksumCommand(int argc, char **argv, CksumAdjust adjust, void *context) {
  int first = CksumParseOptions(argc, argv);
  if (first < 0) return 1;

  int status = 0;
  CksumResult result;
  // No file names: standard input is summed once, without adjust, and the loop below does nothing.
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
    if (adjust != nullptr) adjust(argv[i], &result, context);
    CksumPrintLine(stdout, result, argv[i]);
  }
  // Buffered write errors surface only at the flush, so a failed write still gives status 1.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "cksum: stdout: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
