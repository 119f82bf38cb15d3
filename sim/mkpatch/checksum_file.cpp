/*
 * Builds the entry lines of the checksum file. SampleFile checks a file's type and size, picks a
 * random 4-byte window inside it and sums those bytes. FormatChecksumFile appends to each tool
 * line the size plus offset and the sum, and can add a trailer of totals. The generator is drawn
 * once per non-empty file, so the same seed and file order give the same samples.
 */
#include "checksum_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mkpatch {

bool SampleFile(const std::string &path, std::mt19937 &rng, Sample *out, std::string *error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  // The size must fit the int32 fields of Sample, so files from 2^31 bytes up are refused.
  if (st.st_size >= (static_cast<off_t>(1) << 31)) {
    *error = path + ": 2 GiB or larger, which a checksum line cannot describe";
    return false;
  }
  Sample s;
  s.size = static_cast<std::int32_t>(st.st_size);
  if (s.size == 0) {
    *out = Sample{0, 0, 2767};
    return true;
  }
  // The offset is moved so that 4 bytes from it lie inside the file (or it is 0 for files of 3
  // bytes or less); a checker that moves the stored offset again by the same rule finds it unchanged.
  std::int32_t offset = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(s.size));
  // Traces: size 10, draw 8 moves to 4 (bytes 4..7); size 5, draw 2 moves to 5-4=1; size 3 always
  // gives 0.
  if (!(offset + 3 < s.size)) {
    if (offset <= 3) {
      offset = s.size <= 3 ? 0 : s.size - 4;
    } else {
      offset -= 4;
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  unsigned char bytes[4] = {};
  std::size_t want = s.size < 4 ? static_cast<std::size_t>(s.size) : 4;
  ssize_t got = ::pread(fd, bytes, want, offset);
  ::close(fd);
  if (got != static_cast<ssize_t>(want)) {
    *error = path + ": short read";
    return false;
  }
  s.offset = offset;
  // Bytes past the end of a short file stay zero, so a 2-byte file sums just its two bytes.
  s.sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
  *out = s;
  return true;
}

std::string FormatChecksumFile(const std::vector<ChecksumEntry> &entries, bool trailer) {
  std::string text;
  long long sizes = 0, positions = 0, sums = 0;
  for (const auto &e : entries) {
    // Position is size plus offset, e.g. size 100 and offset 37 give 137; the totals use long long
    // so many entries cannot overflow them.
    long long position = static_cast<long long>(e.sample.size) + e.sample.offset;
    text += e.toolLine + " " + std::to_string(position) + " " + std::to_string(e.sample.sum) + "\n";
    sizes += e.sample.size;
    positions += position;
    sums += e.sample.sum;
  }
  if (trailer) {
    text += "#Zarncksum " + std::to_string(sizes) + " " + std::to_string(positions) + " " + std::to_string(sums) + "\n";
  }
  return text;
}

}  // namespace mkpatch
