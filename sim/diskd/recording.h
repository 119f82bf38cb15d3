// A recording of what reached a run's storage, in the order it arrived: every write with its data and
// every cache flush, per device (a disk image, or the flash image). Each entry carries the monotonic
// clock's time when it was recorded, so that the disks' recording, the flash's and the action marks of
// the tracer can be merged into one order.
//
// File layout: entries one after the other, each a 32-byte header (kind, device, time, offset, length,
// erase block) followed by `length` bytes: the device's name for kName, the data for kWrite and kErase
// (the bytes as they are after the change), nothing for kFlush. kErase (flash only) carries the size of
// the blocks erased one after the other, so a cut can fall between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zmxsim {

enum class RecordKind : std::uint32_t { kName = 1, kWrite = 2, kFlush = 3, kErase = 4 };

struct RecordEntry {
  RecordKind kind;
  std::uint32_t device;
  std::uint64_t time_ns;
  std::uint64_t offset;
  std::string_view data;  // into the reader's mapping
  std::uint32_t erase_block = 0;  // kErase: the size of each block erased
};

// Monotonic clock in nanoseconds: the time base of every recording and of the action marks.
std::uint64_t RecordClockNs();

class RecordWriter {
 public:
  RecordWriter() = default;
  RecordWriter(const RecordWriter &) = delete;
  RecordWriter &operator=(const RecordWriter &) = delete;
  ~RecordWriter();
  // Creates (truncates) path. False with *error set.
  [[nodiscard]] bool Open(const std::string &path, std::string *error);
  // Each entry reaches the file before the call returns (one write), so a reader that stats the file
  // after a request was answered sees it. False when the file could not take it.
  [[nodiscard]] bool Name(std::uint32_t device, std::string_view name);
  [[nodiscard]] bool Write(std::uint32_t device, std::uint64_t offset, const void *data, std::size_t length);
  [[nodiscard]] bool Flush(std::uint32_t device);
  // An erase of whole blocks of erase_block bytes, data the erased bytes.
  [[nodiscard]] bool Erase(std::uint32_t device, std::uint64_t offset, const void *data, std::size_t length,
                           std::uint32_t erase_block);

 private:
  bool Append(RecordKind kind, std::uint32_t device, std::uint64_t offset, const void *data, std::size_t length,
              std::uint32_t erase_block = 0);
  int fd_ = -1;
};

class RecordReader {
 public:
  RecordReader() = default;
  RecordReader(const RecordReader &) = delete;
  RecordReader &operator=(const RecordReader &) = delete;
  ~RecordReader();
  // Maps the file and reads every entry. A missing file is an empty recording; a file cut inside an
  // entry keeps the complete entries before it. False with *error set when the file cannot be read.
  [[nodiscard]] bool Load(const std::string &path, std::string *error);
  const std::vector<RecordEntry> &entries() const { return entries_; }
  // Device names by number ("" for a number without a name entry).
  const std::vector<std::string> &names() const { return names_; }

 private:
  void *map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<RecordEntry> entries_;
  std::vector<std::string> names_;
};

}  // namespace zmxsim
