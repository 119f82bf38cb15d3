/*
 * Writes and reads recording files. RecordWriter appends each entry to a file opened with
 * O_APPEND, as a single writev of a 32-byte header and its payload. RecordReader maps a whole file
 * read-only and splits it into entries whose data views point into that mapping, so entries stay
 * valid only while the reader lives. Name entries do not go into the entry list but into a table
 * indexed by device number.
 */
#include "recording.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zmxsim {
namespace {

// The file holds this struct's memory image in host byte order; the fields need no padding, so its
// size is the 32 bytes asserted below.
struct Header {
  std::uint32_t kind;
  std::uint32_t device;
  std::uint64_t time_ns;
  std::uint64_t offset;
  std::uint32_t length;
  std::uint32_t erase_block;  // kErase; 0 otherwise
};
static_assert(sizeof(Header) == 32);

}  // namespace

std::uint64_t RecordClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds scaled to nanoseconds plus the remainder, e.g. 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

RecordWriter::~RecordWriter() {
  if (fd_ >= 0) close(fd_);
}

bool RecordWriter::Open(const std::string &path, std::string *error) {
  // O_TRUNC drops a recording left by an earlier run; O_APPEND puts every writev at the current
  // end of the file.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) *error = path + ": " + std::strerror(errno);
  return fd_ >= 0;
}

bool RecordWriter::Append(RecordKind kind, std::uint32_t device, std::uint64_t offset, const void *data,
                          std::size_t length, std::uint32_t erase_block) {
  // The time is read as the entry is built, so it marks the moment of recording, not of the
  // request.
  Header h{static_cast<std::uint32_t>(kind), device, RecordClockNs(), offset, static_cast<std::uint32_t>(length), erase_block};
  struct iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(data), length}};
  std::size_t want = sizeof h + length;
  // With no payload only the header vector is passed. Anything short of header plus payload counts
  // as failure; a partly written entry is what the reader later treats as a cut entry.
  ssize_t n = writev(fd_, iov, length ? 2 : 1);
  return n == static_cast<ssize_t>(want);
}

bool RecordWriter::Name(std::uint32_t device, std::string_view name) {
  return Append(RecordKind::kName, device, 0, name.data(), name.size());
}

bool RecordWriter::Write(std::uint32_t device, std::uint64_t offset, const void *data, std::size_t length) {
  return Append(RecordKind::kWrite, device, offset, data, length);
}

bool RecordWriter::Flush(std::uint32_t device) { return Append(RecordKind::kFlush, device, 0, nullptr, 0); }

bool RecordWriter::Erase(std::uint32_t device, std::uint64_t offset, const void *data, std::size_t length,
                         std::uint32_t erase_block) {
  return Append(RecordKind::kErase, device, offset, data, length, erase_block);
}

RecordReader::~RecordReader() {
  if (map_) munmap(map_, size_);
}

bool RecordReader::Load(const std::string &path, std::string *error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file leaves entries and names empty and still succeeds.
    if (errno == ENOENT) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // A zero-length mmap fails, so an empty file stays unmapped and the loop below finds no entry.
  if (size_ > 0) {
    map_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      *error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
  }
  // Closing the descriptor does not undo the mapping; the entries' data stays readable until the
  // destructor unmaps it.
  close(fd);
  const char *p = static_cast<const char *>(map_);
  std::size_t pos = 0;
  while (pos + sizeof(Header) <= size_) {
    Header h;
    std::memcpy(&h, p + pos, sizeof h);
    // A payload running past the end stops the load with success and keeps the earlier entries;
    // e.g. a 40-byte file whose first header claims 16 bytes yields nothing.
    if (pos + sizeof h + h.length > size_) break;
    RecordEntry e{static_cast<RecordKind>(h.kind), h.device, h.time_ns, h.offset,
                  std::string_view(p + pos + sizeof h, h.length), h.erase_block};
    pos += sizeof h + h.length;
    if (e.kind == RecordKind::kName) {
      // The table grows to reach the device number; a later name for the same device replaces the
      // earlier one, and skipped numbers stay "".
      if (names_.size() <= e.device) names_.resize(e.device + 1);
      names_[e.device] = std::string(e.data);
      continue;
    }
    // An unknown kind fails the whole load, though the entries read before it remain in entries_.
    if (e.kind != RecordKind::kWrite && e.kind != RecordKind::kFlush && e.kind != RecordKind::kErase) {
      *error = path + ": unknown entry kind " + std::to_string(h.kind);
      return false;
    }
    entries_.push_back(e);
  }
  return true;
}

}  // namespace zmxsim
