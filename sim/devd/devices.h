// The device files that zmxsim-devd serves: MTD partitions over the flash image and the BIOS device.
// Kept apart from FUSE so that the request handling reads as what a kernel driver would do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "flash_model.h"

#include "recording.h"

namespace zmxsim {

// Request codes of the MTD driver and of the appliance's kernel.
inline constexpr unsigned kMemGetInfo = 0x80204D01;
inline constexpr unsigned kMemErase = 0x40084D02;
inline constexpr unsigned kMemLock = 0x40084D05;
inline constexpr unsigned kMemUnlock = 0x40084D06;
inline constexpr unsigned kSetGeometry = 0x40084D16;
inline constexpr unsigned kSetFisEntry = 0x401C4D17;
// Requests of the BIOS device.
inline constexpr unsigned kBiosClock = 0xC0074B05;
inline constexpr unsigned kBiosSchedule = 0xC1344B13;
inline constexpr unsigned kBiosCommand = 0xC0884B01;

inline constexpr std::size_t kScheduleSize = 308;
inline constexpr std::size_t kCommandSize = 136;
inline constexpr std::size_t kClockSize = 7;

// The hardware clock: DIR/flash/bios.conf "clock=HH:MM:SS" or "clock=YYYY-MM-DDTHH:MM:SS" holds it
// still at that time; without the file it is the host's UTC time. Bytes: seconds, minutes, hours,
// weekday (0 Sunday), day, month, year within the century.
bool BiosClockRead(const std::string &conf, std::uint8_t out[kClockSize], std::string *err);

// Appends lines to a records file, one write per line so that lines stay whole.
class RecordLog {
 public:
  bool Open(const std::string &path, std::string *err);
  void Line(const std::string &text);
  ~RecordLog();

 private:
  int fd_ = -1;
};

class Devices {
 public:
  // Maps DIR/flash/flash.img and reads the fault plans. False with a message when anything is off.
  bool Load(const std::string &dir, std::string *err);
  ~Devices();

  // One mtdN per directory entry in address order, then "zarnbios".
  std::vector<std::string> Names() const;
  // Index of a device name, -1 when unknown. The BIOS device is the index after the last mtd.
  int Find(std::string_view name) const;
  bool IsBios(int dev) const { return dev == static_cast<int>(nodes_.size()); }
  std::uint64_t Size(int dev) const;

  // Results follow read(2)/write(2)/ioctl(2): a count or value, or a negative errno.
  long Read(int dev, std::uint64_t off, std::uint8_t *buf, std::size_t len);
  long Write(int dev, std::uint64_t off, const std::uint8_t *buf, std::size_t len);
  // data holds the request's argument, in and out; writable: the device was opened for writing.
  int Ioctl(int dev, unsigned cmd, std::uint8_t *data, bool writable);
  // Writes the image back to the disk.
  void Sync();

 private:
  struct Node {
    std::string dev;
    std::string part;
    std::uint64_t start = 0, size = 0;
    std::uint64_t read_passes = 0, write_passes = 0;
  };
  struct Counters {
    std::uint64_t n[8] = {};
  };

  bool LoadFlash(const FlashPaths &paths, std::string *err);
  const FaultRule *FindFault(FaultOp op, int dev, bool bios);
  const FaultRule *FindPassFault(FaultOp op, int dev, std::uint64_t off, std::size_t len);
  void Fired(const FaultRule &rule, const std::string &what);
  bool RangeLocked(std::uint64_t addr, std::uint64_t len) const;
  int EraseLike(unsigned cmd, Node &node, std::uint8_t *data);
  int SetFisEntry(Node &node, std::uint8_t *data);
  int BiosIoctl(unsigned cmd, std::uint8_t *data);
  // With a recording (launcher's --cache-disks): the bytes of the flash at [addr, addr+len) as they are now,
  // programmed, or erased block by block (erase true).
  void Changed(std::uint64_t addr, std::uint64_t len, bool erase = false);

  std::string dir_;
  FlashState state_;
  std::uint8_t *flash_ = nullptr;
  std::size_t flash_len_ = 0;
  std::uint64_t fis_region_ = 0;  // bytes of the directory partition as found at start
  std::vector<Node> nodes_;
  std::vector<std::uint8_t> locked_;  // per erase block of the whole flash
  std::vector<FaultRule> mtd_faults_, bios_faults_;
  std::vector<Counters> per_node_;  // request counts per node; the extra last one counts all nodes together
  RecordLog mtd_log_, bios_log_, fault_log_;
  std::unique_ptr<RecordWriter> recording_;  // DIR/records/flash.rec, when the launcher asks for one
  std::string bios_conf_, schedule_record_;
};

}  // namespace zmxsim
