/*
 * Serves the simulated MTD partitions and the BIOS device over a shared, memory-mapped flash
 * image, answering each request as the kernel driver would. Load maps the image, builds one Node
 * per directory entry and sizes the request counters and the per-erase-block lock table, so it
 * must run before any other call. Read, Write and Ioctl first consult the fault plans (FindFault
 * for counted requests, FindPassFault for reads and writes counted in passes), which can fail a
 * request with the rule's errno or corrupt one byte. Flash changes go to Changed for the optional
 * recording, and each ioctl logs one line to the mtd or bios records log.
 */
#include "devices.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "corelib/raii.h"

namespace zmxsim {
namespace {

// The ioctl handlers read and write these kernel structs by byte offset, so their sizes and the
// hard-coded request codes must match the system headers.
static_assert(sizeof(mtd_info_user) == 32 && sizeof(erase_info_user) == 8);
static_assert(kMemGetInfo == MEMGETINFO && kMemErase == MEMERASE && kMemLock == MEMLOCK && kMemUnlock == MEMUNLOCK);

// memcpy yields the four bytes in host order and avoids an unaligned load from the request buffer.
std::uint32_t Le32(const std::uint8_t *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf truncates output longer than 1023 characters, so a log line can never overflow buf.
std::string Format(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Negative errno results become their name, e.g. -EINVAL becomes ErrnoName(EINVAL); anything else
// logs as "ok".
std::string Result(int rc) { return rc < 0 ? ErrnoName(-rc) : "ok"; }

// FaultOp values index Counters::n, which has eight slots.
std::size_t Idx(FaultOp op) { return static_cast<std::size_t>(op); }

}  // namespace

bool RecordLog::Open(const std::string &path, std::string *err) {
  // O_APPEND puts every write at the current end, so lines from earlier runs are kept.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) *err = path + ": " + std::strerror(errno);
  return fd_ >= 0;
}

void RecordLog::Line(const std::string &text) {
  // A log that never opened drops lines.
  if (fd_ < 0) return;
  std::string line = text + "\n";
  // A records file is best effort; the device must answer even when the disk is full.
  (void)!::write(fd_, line.data(), line.size());
}

RecordLog::~RecordLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool Devices::Load(const std::string &dir, std::string *err) {
  dir_ = dir;
  // Without a flash configuration nodes_ stays empty, so the BIOS device becomes index 0.
  FlashPaths paths = FlashPathsOf(dir);
  bios_conf_ = paths.bios;
  // Machines without flash still have the BIOS device.
  if (::access(paths.conf.c_str(), F_OK) == 0 && !LoadFlash(paths, err)) return false;
  // Sized only now because LoadFlash sets the node count: one counter set per mtd, plus the shared
  // total at the back.
  per_node_.resize(nodes_.size() + 1);
  if (!FaultPlanLoad(dir + "/faults/mtd", false, &mtd_faults_, err) ||
      !FaultPlanLoad(dir + "/faults/bios", true, &bios_faults_, err))
    return false;
  std::string records = dir + "/records";
  // EEXIST is accepted, so a records directory from an earlier run is reused.
  if (::mkdir(records.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = records + ": " + std::strerror(errno);
    return false;
  }
  schedule_record_ = records + "/bios_schedule.bin";
  // `zmxsim run --cache-disks` merges the flash's changes with the disks' recording.
  if (flash_ && ::getenv("ZMXSIM_RECORD_FLASH")) {
    // File index 0 is the one that Changed records every flash change under.
    recording_ = std::make_unique<RecordWriter>();
    if (!recording_->Open(records + "/flash.rec", err) || !recording_->Name(0, "flash.img")) return false;
  }
  // Stops at the first log that fails to open, leaving its message in err.
  return mtd_log_.Open(records + "/mtd.log", err) && bios_log_.Open(records + "/bios.log", err) &&
         fault_log_.Open(records + "/faults.log", err);
}

bool Devices::LoadFlash(const FlashPaths &paths, std::string *err) {
  // FlashLoad fills state_ with the configuration and directory entries that the mapping and nodes
  // below depend on.
  if (!FlashLoad(dir_, &state_, err)) return false;
  UniqueFd fd(::open(paths.image.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    *err = paths.image + ": " + std::strerror(errno);
    return false;
  }
  flash_len_ = static_cast<std::size_t>(state_.conf.flash_size);
  // MAP_SHARED makes writes to flash_ reach the image file; the mapping stays valid after fd
  // closes on return.
  void *map = ::mmap(nullptr, flash_len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    *err = paths.image + ": mmap: " + std::strerror(errno);
    return false;
  }
  flash_ = static_cast<std::uint8_t *>(map);
  for (std::size_t i = 0; i < state_.entries.size(); ++i) {
    const FisEntry &e = state_.entries[i];
    // Node i is named mtdi after its position in state_.entries, and starts with no passes
    // counted.
    nodes_.push_back(Node{"mtd" + std::to_string(i), e.name, e.flash_base, e.size});
    // The entry sitting at the directory offset bounds SetFisEntry's directory scan.
    if (e.flash_base == state_.conf.fis_offset) fis_region_ = e.size;
  }
  // One byte per erase block of the whole flash, e.g. a 0x1000000-byte flash with 0x10000-byte
  // blocks gives 256 entries.
  locked_.assign(flash_len_ / state_.conf.erase_size, state_.conf.lock_at_boot ? 1 : 0);
  return true;
}

Devices::~Devices() {
  if (flash_) {
    ::msync(flash_, flash_len_, MS_SYNC);
    ::munmap(flash_, flash_len_);
  }
}

std::vector<std::string> Devices::Names() const {
  std::vector<std::string> names;
  for (const auto &n : nodes_) names.push_back(n.dev);
  names.push_back("zarnbios");
  return names;
}

int Devices::Find(std::string_view name) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].dev == name) return static_cast<int>(i);
  // The BIOS device's index is the one just after the last mtd.
  return name == "zarnbios" ? static_cast<int>(nodes_.size()) : -1;
}

// The BIOS device reports size 0.
std::uint64_t Devices::Size(int dev) const { return IsBios(dev) ? 0 : nodes_[static_cast<std::size_t>(dev)].size; }

void Devices::Sync() {
  if (flash_) ::msync(flash_, flash_len_, MS_SYNC);
}

void Devices::Fired(const FaultRule &rule, const std::string &what) {
  fault_log_.Line("fired \"" + rule.text + "\": " + what);
}

// Counts one request of op on dev and returns the rule it triggers, if any.
const FaultRule *Devices::FindFault(FaultOp op, int dev, bool bios) {
  // The shared total at the back always advances; the node's own count advances only for mtd
  // requests, while BIOS requests use the total alone.
  std::uint64_t all = ++per_node_.back().n[Idx(op)];
  std::uint64_t mine = bios ? all : ++per_node_[static_cast<std::size_t>(dev)].n[Idx(op)];
  // Rules are tried in plan order and the first whose count matches wins; e.g. after one MEMERASE
  // on mtd0, a MEMERASE on mtd1 is total 2 but mine 1, so a "*" rule sees 2 and an mtd1 rule sees
  // 1.
  for (const auto &r : bios ? bios_faults_ : mtd_faults_) {
    if (r.op != op) continue;
    bool any = r.target == "*";
    if (!bios && !any && r.target != nodes_[static_cast<std::size_t>(dev)].dev) continue;
    if (FaultCountMatches(r, bios || any ? all : mine)) return &r;
  }
  return nullptr;
}

// Reads and writes are counted in passes: a request at offset 0 starts the next pass over the device.
// A rule fires on the request of its pass that covers its offset, once per pass.
const FaultRule *Devices::FindPassFault(FaultOp op, int dev, std::uint64_t off, std::size_t len) {
  Node &node = nodes_[static_cast<std::size_t>(dev)];
  // References, so incrementing them below updates the node and the shared total.
  std::uint64_t &mine = op == FaultOp::kRead ? node.read_passes : node.write_passes;
  std::uint64_t &all = per_node_.back().n[Idx(op)];
  if (off == 0) {
    ++mine;
    ++all;
  }
  for (auto &r : mtd_faults_) {
    if (r.op != op) continue;
    bool any = r.target == "*";
    if (!any && r.target != node.dev) continue;
    std::uint64_t pass = any ? all : mine;
    // Pass 0 means no request at offset 0 has arrived yet, so nothing fires; fired_in keeps a rule
    // to once per pass.
    if (pass == 0 || !FaultCountMatches(r, pass) || r.fired_in == pass) continue;
    // r.at is a device offset; e.g. a rule at 0x100 fires for a request at 0 of length 0x200 but
    // not at 0x200 in the same pass.
    if (r.at < off || r.at >= off + len) continue;
    r.fired_in = pass;
    return &r;
  }
  return nullptr;
}

long Devices::Read(int dev, std::uint64_t off, std::uint8_t *buf, std::size_t len) {
  // The BIOS device reads as empty, like a read at end of file.
  if (IsBios(dev)) return 0;
  Node &node = nodes_[static_cast<std::size_t>(dev)];
  if (off >= node.size) return 0;
  // Clipped to the device end, so offsets past it return 0 above.
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, node.size - off));
  const FaultRule *f = FindPassFault(FaultOp::kRead, dev, off, len);
  // A failing rule returns before any byte is copied.
  if (f && f->action == FaultAction::kFail) {
    Fired(*f, Format("%s read at 0x%08" PRIX64 " -> %s", node.dev.c_str(), off, ErrnoName(f->error).c_str()));
    return -f->error;
  }
  std::memcpy(buf, flash_ + node.start + off, len);
  if (f) {
    // FindPassFault guarantees f->at lies in [off, off+len), so the index is in range; only the
    // returned copy is damaged, the flash keeps its byte.
    buf[f->at - off] ^= 0x01;
    Fired(*f, Format("%s read at 0x%08" PRIX64 " -> byte 0x%08" PRIX64 " returned corrupted", node.dev.c_str(), off,
                     f->at));
  }
  return static_cast<long>(len);
}

long Devices::Write(int dev, std::uint64_t off, const std::uint8_t *buf, std::size_t len) {
  if (IsBios(dev)) return -EINVAL;
  Node &node = nodes_[static_cast<std::size_t>(dev)];
  // Locked blocks are checked before the fault plan, so a write refused with EROFS at offset 0
  // starts no pass.
  if (off >= node.size) return -ENOSPC;
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, node.size - off));
  if (RangeLocked(node.start + off, len)) return -EROFS;
  const FaultRule *f = FindPassFault(FaultOp::kWrite, dev, off, len);
  if (f && f->action == FaultAction::kFail) {
    Fired(*f, Format("%s write at 0x%08" PRIX64 " -> %s", node.dev.c_str(), off, ErrnoName(f->error).c_str()));
    return -f->error;
  }
  // NOR programming only clears bits; only an erase sets them again.
  std::uint8_t *dst = flash_ + node.start + off;
  // With no fault bad equals len, so before is never read.
  std::size_t bad = f ? static_cast<std::size_t>(f->at - off) : len;
  // Saved because the loop below overwrites the faulty byte; e.g. before 0xFF and buf 0x00 store
  // 0xFF & 0x01 = 0x01.
  std::uint8_t before = bad < len ? dst[bad] : 0;
  for (std::size_t i = 0; i < len; ++i) dst[i] &= buf[i];
  if (f) {
    // The faulty byte is programmed with its lowest bit flipped instead.
    dst[bad] = static_cast<std::uint8_t>(before & (buf[bad] ^ 0x01));
    Fired(*f, Format("%s write at 0x%08" PRIX64 " -> byte 0x%08" PRIX64 " stored corrupted", node.dev.c_str(), off,
                     f->at));
  }
  // Called after programming, so the recording receives the bytes as they now stand.
  Changed(node.start + off, len);
  return static_cast<long>(len);
}

void Devices::Changed(std::uint64_t addr, std::uint64_t len, bool erase) {
  if (!recording_) return;
  bool recorded = erase ? recording_->Erase(0, addr, flash_ + addr, len, state_.conf.erase_size)
                        : recording_->Write(0, addr, flash_ + addr, len);
  // After one failed record the recording is dropped for the rest of the run, so the message is
  // logged once.
  if (!recorded) {
    fault_log_.Line("the flash recording is incomplete: cannot write records/flash.rec");
    recording_.reset();
  }
}

bool Devices::RangeLocked(std::uint64_t addr, std::uint64_t len) const {
  // Without this, addr + len - 1 below would wrap around for a zero length.
  if (len == 0) return false;
  std::uint64_t e = state_.conf.erase_size;
  // Checks each block touched, e.g. erase size 0x10000, addr 0xFFF0 and len 0x20 check blocks 0
  // and 1.
  for (std::uint64_t b = addr / e; b <= (addr + len - 1) / e; ++b)
    if (locked_[b]) return true;
  return false;
}

int Devices::EraseLike(unsigned cmd, Node &node, std::uint8_t *data) {
  // The argument is erase_info_user: start, then length, both relative to the node.
  std::uint32_t start = Le32(data), length = Le32(data + 4);
  const char *name = cmd == kMemErase ? "MEMERASE" : cmd == kMemLock ? "MEMLOCK" : "MEMUNLOCK";
  auto done = [&](int rc, const std::string &extra = "") {
    mtd_log_.Line(Format("%s %s start=0x%08" PRIX32 " length=0x%08" PRIX32 " -> %s%s", node.dev.c_str(), name, start,
                         length, Result(rc).c_str(), extra.c_str()));
    return rc;
  };
  // Same checks and order as the kernel: range inside the device, nothing to do for length 0,
  // then whole erase blocks only.
  if (start >= node.size || length > node.size - start) return done(-EINVAL);
  if (length == 0) return done(0);
  std::uint32_t e = state_.conf.erase_size;
  if (start % e != 0 || length % e != 0) return done(-EINVAL);
  std::uint64_t addr = node.start + start;
  if (cmd != kMemErase) {
    // Locking only marks blocks in locked_ by absolute address; no fault rule applies to lock or
    // unlock.
    std::fill_n(locked_.begin() + static_cast<long>(addr / e), length / e, cmd == kMemLock ? 1 : 0);
    return done(0);
  }
  // The node's index is recovered from its position in nodes_.
  const FaultRule *f = FindFault(FaultOp::kErase, static_cast<int>(&node - nodes_.data()), false);
  // A failing rule answers before the lock check, so it wins even over a locked range.
  if (f && f->action == FaultAction::kFail) {
    Fired(*f, Format("%s MEMERASE start=0x%08" PRIX32 " -> %s", node.dev.c_str(), start, ErrnoName(f->error).c_str()));
    return done(-f->error, " (fault)");
  }
  if (RangeLocked(addr, length)) return done(-EROFS);
  std::memset(flash_ + addr, 0xFF, length);
  if (f) flash_[addr] = 0x00;  // a block that did not erase fully keeps a byte of cleared bits
  Changed(addr, length, true);
  if (f) {
    Fired(*f, Format("%s MEMERASE start=0x%08" PRIX32 " -> first byte left at 0x00", node.dev.c_str(), start));
    return done(0, " (fault: corrupt)");
  }
  return done(0);
}

int Devices::SetFisEntry(Node &node, std::uint8_t *data) {
  // One extra zero byte keeps a name of full length terminated for strncasecmp and the log.
  char name[kFisNameSize + 1] = {};
  std::memcpy(name, data, kFisNameSize);
  // Argument layout: name, then start at 16, size at 20 and data length at 24.
  std::uint32_t start = Le32(data + 16), size = Le32(data + 20), datalen = Le32(data + 24);
  auto done = [&](int rc) {
    mtd_log_.Line(Format("%s SETFISENTRY name=\"%s\" start=0x%08" PRIX32 " size=0x%08" PRIX32 " datalen=0x%08" PRIX32
                         " -> %s",
                         node.dev.c_str(), name, start, size, datalen, Result(rc).c_str()));
    return rc;
  };
  std::uint32_t e = state_.conf.erase_size;
  // Bounds are checked against the whole flash, not the node the request came through.
  if (name[0] == '\0' || size == 0 || start % e != 0 || size % e != 0 ||
      std::uint64_t{start} + size > state_.conf.flash_size || datalen > size)
    return done(-EINVAL);
  const FaultRule *f = FindFault(FaultOp::kFisEntry, static_cast<int>(&node - nodes_.data()), false);
  // Any matching rule fails the request, whatever its action.
  if (f) {
    Fired(*f, Format("%s SETFISENTRY \"%s\" -> %s", node.dev.c_str(), name, ErrnoName(f->error).c_str()));
    return done(-f->error);
  }
  // The boot loader looks names up without regard to case; the directory keeps its own spelling.
  std::uint8_t *dir = flash_ + state_.conf.fis_offset;
  // The scan stops at the directory partition's end or at an entry whose first byte is 0xFF, and
  // only the first matching name is changed.
  for (std::uint64_t off = 0; off + kFisEntrySize <= fis_region_ && dir[off] != 0xFF; off += kFisEntrySize) {
    std::uint8_t *entry = dir + off;
    if (strncasecmp(reinterpret_cast<const char *>(entry), name, kFisNameSize) != 0) continue;
    // A NOR flash cannot set bits by programming: the directory's block is erased and programmed anew
    // with the changed entry, and a cut between the two leaves no directory.
    const std::uint64_t block = (state_.conf.fis_offset + off) / e * e;
    std::vector<std::uint8_t> content(flash_ + block, flash_ + block + e);
    std::uint8_t *changed = content.data() + (state_.conf.fis_offset + off - block);
    // In a directory entry the fields sit at 16, 24 and 32, not at the argument's offsets.
    std::memcpy(changed + 16, &start, 4);
    std::memcpy(changed + 24, &size, 4);
    std::memcpy(changed + 32, &datalen, 4);
    std::memset(flash_ + block, 0xFF, e);
    // Recorded as an erase and then a program, in the same order as the flash sees them.
    Changed(block, e, true);
    std::memcpy(flash_ + block, content.data(), e);
    Changed(block, e);
    return done(0);
  }
  return done(-ENOENT);
}

int Devices::Ioctl(int dev, unsigned cmd, std::uint8_t *data, bool writable) {
  if (IsBios(dev)) return BiosIoctl(cmd, data);
  Node &node = nodes_[static_cast<std::size_t>(dev)];
  switch (cmd) {
    case kMemGetInfo: {
      if (!data) return -EINVAL;
      mtd_info_user info{};
      info.type = MTD_NORFLASH;
      info.flags = MTD_CAP_NORFLASH;
      // Truncated to 32 bits, the field's width in mtd_info_user; a write size of 1 means
      // byte-wise programming.
      info.size = static_cast<std::uint32_t>(node.size);
      info.erasesize = state_.conf.erase_size;
      info.writesize = 1;
      std::memcpy(data, &info, sizeof info);
      return 0;
    }
    case kMemErase:
    case kMemLock:
    case kMemUnlock:
    case kSetGeometry:
    case kSetFisEntry:
      // Requests that change the flash need a descriptor open for writing, as in the MTD driver.
      if (!writable) return -EPERM;
      break;
    default:
      // Unknown requests are rejected before the argument check, so a null data pointer still
      // yields ENOTTY.
      return -ENOTTY;
  }
  // Known requests all carry an argument, so the kernel always passes one.
  if (!data) return -EINVAL;
  if (cmd == kSetFisEntry) return SetFisEntry(node, data);
  // Only SETGEOMETRY is left to handle here.
  if (cmd != kSetGeometry) return EraseLike(cmd, node, data);

  std::uint32_t start = Le32(data), size = Le32(data + 4);
  auto done = [&](int rc) {
    mtd_log_.Line(Format("%s SETGEOMETRY start=0x%08" PRIX32 " size=0x%08" PRIX32 " -> %s", node.dev.c_str(), start,
                         size, Result(rc).c_str()));
    return rc;
  };
  std::uint32_t e = state_.conf.erase_size;
  // As with SETFISENTRY, the window is checked against the whole flash.
  if (size == 0 || start % e != 0 || size % e != 0 || std::uint64_t{start} + size > state_.conf.flash_size)
    return done(-EINVAL);
  if (const FaultRule *f = FindFault(FaultOp::kGeometry, dev, false)) {
    Fired(*f, Format("%s SETGEOMETRY -> %s", node.dev.c_str(), ErrnoName(f->error).c_str()));
    return done(-f->error);
  }
  // Later reads and writes use the new window; the node's pass counts carry over unchanged.
  node.start = start;
  node.size = size;
  return done(0);
}

bool BiosClockRead(const std::string &conf, std::uint8_t out[kClockSize], std::string *err) {
  // The host's UTC time stands unless a valid clock line overrides it; without the file the loop
  // does not run.
  std::time_t now = std::time(nullptr);
  struct tm tm{};
  gmtime_r(&now, &tm);
  UniqueFile f(std::fopen(conf.c_str(), "re"));
  char line[128];
  while (f && std::fgets(line, sizeof line, f.get())) {
    int y, mo, d, h, mi, s;
    char extra;
    if (line[0] == '#' || line[0] == '\n') continue;
    // The trailing %c catches extra text: such a line matches 7 fields, not 6, and then fails the
    // time-only form, giving an error; a trailing newline is skipped by the space.
    if (std::sscanf(line, "clock=%d-%d-%dT%d:%d:%d %c", &y, &mo, &d, &h, &mi, &s, &extra) == 6) {
      tm.tm_year = y - 1900;
      tm.tm_mon = mo - 1;
      tm.tm_mday = d;
    } else if (std::sscanf(line, "clock=%d:%d:%d %c", &h, &mi, &s, &extra) != 3) {
      *err = conf + ": expected clock=HH:MM:SS or clock=YYYY-MM-DDTHH:MM:SS, not " + line;
      return false;
    }
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
      *err = conf + ": clock out of range: " + line;
      return false;
    }
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm and gmtime_r normalize the fields and compute the weekday; the last clock line in the
    // file wins.
    time_t t = timegm(&tm);
    gmtime_r(&t, &tm);
  }
  out[0] = static_cast<std::uint8_t>(tm.tm_sec);
  out[1] = static_cast<std::uint8_t>(tm.tm_min);
  out[2] = static_cast<std::uint8_t>(tm.tm_hour);
  out[3] = static_cast<std::uint8_t>(tm.tm_wday);
  out[4] = static_cast<std::uint8_t>(tm.tm_mday);
  out[5] = static_cast<std::uint8_t>(tm.tm_mon + 1);
  // Only the year within the century is kept.
  out[6] = static_cast<std::uint8_t>(tm.tm_year % 100);
  return true;
}

int Devices::BiosIoctl(unsigned cmd, std::uint8_t *data) {
  // Known requests all carry an argument, so the kernel always passes one.
  if (!data && (cmd == kBiosClock || cmd == kBiosSchedule || cmd == kBiosCommand)) return -EINVAL;
  // The BIOS index is only passed on; with bios true FindFault uses the shared total.
  int bios = static_cast<int>(nodes_.size());
  std::string what;
  FaultOp op;
  switch (cmd) {
    case kBiosClock:
      op = FaultOp::kClock;
      what = "clock";
      break;
    case kBiosSchedule: {
      op = FaultOp::kSchedule;
      std::int32_t count, enabled;
      std::memcpy(&count, data, 4);
      std::memcpy(&enabled, data + 4, 4);
      what = Format("schedule count=%d enabled=%d", count, enabled);
      // Entries are three bytes from offset 8, at most 100 of them: 8 + 100 × 3 = 308,
      // kScheduleSize.
      for (int i = 0; i < std::clamp(count, 0, 100); ++i) {
        const std::uint8_t *entry = data + 8 + 3 * i;
        // Printed as hour (byte 1), minute (byte 0) and the third byte in hex.
        what += Format(" %02u:%02u/0x%02x", entry[1], entry[0], entry[2]);
      }
      break;
    }
    case kBiosCommand: {
      op = FaultOp::kCommand;
      std::int32_t code, length;
      std::memcpy(&code, data, 4);
      std::memcpy(&length, data + 4, 4);
      what = Format("command code=0x%04x length=%d data=", static_cast<unsigned>(code), length);
      // At most 128 data bytes from offset 8: 8 + 128 = 136, kCommandSize.
      for (int i = 0; i < std::clamp(length, 0, 128); ++i) what += Format("%02x", data[8 + i]);
      break;
    }
    default:
      return -ENOTTY;
  }
  // Any matching rule fails the request, whatever its action; it is logged both as fired and in
  // the bios log.
  if (const FaultRule *f = FindFault(op, bios, true)) {
    Fired(*f, what + " -> " + ErrnoName(f->error));
    bios_log_.Line(what + " -> " + ErrnoName(f->error));
    return -f->error;
  }
  if (op == FaultOp::kClock) {
    std::string err;
    // Fills the argument with the seven clock bytes; a malformed bios.conf yields EIO.
    if (!BiosClockRead(bios_conf_, data, &err)) {
      bios_log_.Line("clock -> EIO (" + err + ")");
      return -EIO;
    }
    what += Format(" %02u:%02u:%02u", data[2], data[1], data[0]);
  }
  if (op == FaultOp::kSchedule) {
    // Each schedule replaces the previous saved copy; if the file cannot be opened the request
    // still succeeds.
    UniqueFd fd(::open(schedule_record_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd) (void)!::write(fd.get(), data, kScheduleSize);
  }
  bios_log_.Line(what + " -> ok");
  return 0;
}

}  // namespace zmxsim
