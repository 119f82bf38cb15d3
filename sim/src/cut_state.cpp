/*
 * Builds crash states from a run's recorded disk and flash writes by replaying them onto copies of
 * the reference images. Load reads the recordings and the action marks. KillPoints and CachePoints
 * turn these into cut points, each giving, per device, how many writes are durable (applied) and
 * how many were issued (written, possibly still in a cache). Start copies the reference images
 * into a work directory, and Advance moves them forward to a point's applied counts. Materialize
 * then copies them out and adds the root tree, any half-done flash change and, for a subset, a
 * random choice of cached writes. LoadParts and PartKeys tell callers which named partitions a
 * point changes.
 */
#include "cut_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "appliance.h"
#include "corelib/raii.h"
#include "util.h"

namespace zmxsim {
namespace {

// Copies a (sparse) file, keeping its holes. False on any error.
bool SparseCopy(const std::string &from, const std::string &to) {
  // O_NOFOLLOW makes a symlink at either path fail instead of being followed.
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!in || fstat(in.get(), &st) != 0) return false;
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Sizing the output first leaves every range not written below as a hole, including a trailing
  // one.
  if (!out || ftruncate(out.get(), st.st_size) != 0) return false;
  off_t pos = 0;
  std::vector<char> buffer;
  while (pos < st.st_size) {
    // SEEK_DATA fails when no data lies at or after pos.
    off_t data = lseek(in.get(), pos, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) return false;
    off_t at_in = data, at_out = data;
    while (at_in < hole) {
      // copy_file_range advances at_in and at_out itself, so a short count just loops again.
      ssize_t n = copy_file_range(in.get(), &at_in, out.get(), &at_out, static_cast<size_t>(hole - at_in), 0);
      if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
        // Between two file systems (a tmpfs and a disk) the kernel may refuse: copy through a buffer.
        buffer.resize(1 << 20);
        n = pread(in.get(), buffer.data(), std::min(buffer.size(), static_cast<size_t>(hole - at_in)), at_in);
        if (n > 0 && pwrite(out.get(), buffer.data(), static_cast<size_t>(n), at_out) != n) return false;
        if (n > 0) at_in += n, at_out += n;
      }
      // A zero count from either path means the input ended early, so the copy fails instead of
      // looping forever.
      if (n <= 0) return false;
    }
    pos = hole;
  }
  return true;
}

bool PwriteAll(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    // A zero-byte write counts as failure so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool SameContent(const std::string &a, const std::string &b) {
  UniqueFd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    ssize_t na = read(fa.get(), ba.data(), ba.size()), nb = read(fb.get(), bb.data(), bb.size());
    // Differing counts mean differing lengths or a read error.
    if (na != nb || na < 0) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

}  // namespace

// Devices are indexed in a fixed order: one per disk name of disks.rec, then one flash device
// last, only if flash.rec names one. Record entries point at disks by that index, and entries past
// the names are dropped.
bool CutStates::Load(const std::string &rundir, std::string *error) {
  rundir_ = rundir;
  if (!root_.Load(rundir, error)) return false;
  if (!disk_rec_.Load(rundir + "/records/disks.rec", error) || !flash_rec_.Load(rundir + "/records/flash.rec", error))
    return false;
  if (disk_rec_.names().empty()) {
    *error = rundir + "/records/disks.rec: no recording (run with --cache-disks)";
    return false;
  }
  for (const auto &name : disk_rec_.names()) devices_.push_back({"disks/" + name, true, {}, {}});
  for (const auto &e : disk_rec_.entries()) {
    if (e.device >= devices_.size()) continue;
    Device &d = devices_[e.device];
    // WritesBefore and WritesUpTo binary-search these lists, so they rely on writes being recorded
    // in nondecreasing time_ns.
    if (e.kind == RecordKind::kWrite) d.writes.push_back({e.time_ns, e.offset, e.data, 0});
    if (e.kind == RecordKind::kFlush) d.flushes.push_back(e.time_ns);
  }
  if (!flash_rec_.names().empty()) {
    // The flash is uncached: a change is durable once done. Erases are stored as writes carrying
    // their erase block size.
    devices_.push_back({"flash/flash.img", false, {}, {}});
    for (const auto &e : flash_rec_.entries()) {
      if (e.kind == RecordKind::kWrite || e.kind == RecordKind::kErase)
        devices_.back().writes.push_back({e.time_ns, e.offset, e.data, e.erase_block});
    }
  }
  std::string marks;
  ReadFile(rundir + "/records/marks.log", &marks);
  for (const auto &line : SplitOn(marks, '\n')) {
    if (line == "# settled") settled_ = true;
    auto w = SplitWords(line);
    uint64_t n = 0, t = 0;
    // Only lines of exactly two unsigned numbers, an action number and its time, become marks.
    if (w.size() == 2 && ParseUint(w[0], &n) && ParseUint(w[1], &t)) marks_.push_back({static_cast<long>(n), t});
  }
  return true;
}

// Counts writes with time_ns below t. With times {5,10,10,20} and t=10 this gives 1, while
// WritesUpTo gives 3.
std::size_t CutStates::WritesBefore(const Device &d, std::uint64_t t) const {
  return static_cast<std::size_t>(
      std::lower_bound(d.writes.begin(), d.writes.end(), t, [](const Write &w, std::uint64_t v) { return w.time_ns < v; }) -
      d.writes.begin());
}

std::size_t CutStates::WritesUpTo(const Device &d, std::uint64_t t) const {
  return static_cast<std::size_t>(
      std::upper_bound(d.writes.begin(), d.writes.end(), t, [](std::uint64_t v, const Write &w) { return v < w.time_ns; }) -
      d.writes.begin());
}

// For a disk, only writes issued before the last flush at or before t are durable. With flushes
// {8,15} and t=12, that is the writes before time 8. With no such flush, none are durable.
std::size_t CutStates::DurableAt(const Device &d, std::uint64_t t) const {
  if (!d.cached) return WritesUpTo(d, t);
  auto it = std::upper_bound(d.flushes.begin(), d.flushes.end(), t);
  if (it == d.flushes.begin()) return 0;
  return WritesBefore(d, *(it - 1));  // a flush covers the writes answered before it
}

// Every write is both applied and written, so this point has nothing cached and gets no subsets.
CutPoint CutStates::EndPoint() const {
  CutPoint end;
  end.id = "end";
  for (const auto &d : devices_) end.applied.push_back(d.writes.size());
  end.written = end.applied;
  return end;
}

// A kill drops nothing from a cache: applied and written both count the writes before the mark's
// time, so these points never get subsets.
std::vector<CutPoint> CutStates::KillPoints() const {
  std::vector<CutPoint> points;
  for (const auto &[n, t] : marks_) {
    CutPoint p;
    p.id = Format("kill@%ld", n);
    p.next_action = n;
    for (const auto &d : devices_) p.applied.push_back(WritesBefore(d, t));
    p.written = p.applied;
    points.push_back(p);
  }
  points.push_back(EndPoint());
  return points;
}

// The flags decide whether events at exactly t count. durable_up_to counts a flush at t, and
// written_up_to counts writes issued at t.
CutPoint CutStates::PointAt(std::uint64_t t, bool durable_up_to, bool written_up_to) const {
  CutPoint p;
  for (const auto &d : devices_) {
    p.applied.push_back(durable_up_to ? DurableAt(d, t) : DurableAt(d, t - 1));
    p.written.push_back(written_up_to ? WritesUpTo(d, t) : WritesBefore(d, t));
  }
  return p;
}

// For an erase of 16384 bytes in 4096-byte blocks, blocks=4 and the result is 2*4096+2048 = 10240.
// Three blocks give 6144. Less than one block gives 0, which CachePoints treats as having no
// partial cut.
std::size_t CutStates::HalfDone(const Write &w) {
  const std::size_t size = w.data.size();
  if (w.erase_block == 0) return size / 2;  // a program: half of its bytes
  // An erase goes block by block: half of the blocks erased, the next one half-way (its first half).
  const std::size_t blocks = size / w.erase_block;
  return blocks == 0 ? 0 : (blocks / 2) * w.erase_block + w.erase_block / 2;
}

std::vector<CutPoint> CutStates::CachePoints(int subsets) const {
  // Events in time order: each action's mark, each flush of a disk, each change of the flash.
  enum class What { kMark, kFlush, kFlash };
  struct Event {
    std::uint64_t time;
    What what;
    long mark;          // kMark: the action's number
    std::size_t index;  // kFlash: the change's index
  };
  std::vector<Event> events;
  for (const auto &[n, t] : marks_) events.push_back({t, What::kMark, n, 0});
  // flash stays devices_.size() when every device is cached; then no kFlash event exists to use
  // it.
  std::size_t flash = devices_.size();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const Device &d = devices_[i];
    for (auto t : d.flushes) events.push_back({t, What::kFlush, 0, 0});
    if (d.cached) continue;
    flash = i;
    for (std::size_t k = 0; k < d.writes.size(); ++k) events.push_back({d.writes[k].time_ns, What::kFlash, 0, k});
  }
  // stable_sort keeps insertion order on equal times, so a mark precedes a flush at the same time,
  // and both precede a flash change.
  std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.time < b.time; });
  std::vector<CutPoint> points;
  // Each point is followed by subsets_here copies numbered from 1 with an "~s" suffix. Materialize
  // gives each copy a different random cache outcome.
  auto add = [&](CutPoint p, int subsets_here) {
    points.push_back(p);
    if (p.applied == p.written) return;  // nothing in a cache: no subset differs from the worst case
    for (int s = 1; s <= subsets_here; ++s) {
      CutPoint q = p;
      q.subset = s;
      q.id = p.id + Format("~%d", s);
      points.push_back(q);
    }
  };
  long last_mark = 0;
  int flushes = 0, changes = 0;
  // Returns the first mark, in marks_ order, numbered above m, or 0 when there is none. Points
  // after mark 3 and before mark 4 are thus named "cache@4...".
  auto next_after = [&](long m) {
    for (const auto &mk : marks_) {
      if (mk.first > m) return mk.first;
    }
    return 0L;
  };
  for (const auto &ev : events) {
    if (ev.what == What::kMark) {
      last_mark = ev.mark;
      flushes = changes = 0;
      // At a mark, a flush at exactly that time counts as durable, but writes issued at that time
      // are not yet written.
      CutPoint p = PointAt(ev.time, true, false);
      p.next_action = ev.mark;
      p.id = Format("cache@%ld", ev.mark);
      add(p, subsets);
      continue;
    }
    const long next = next_after(last_mark);
    const std::string interval = next ? Format("cache@%ld", next) : std::string("cache@end");
    if (ev.what == What::kFlush) {
      // Just before the flush its writes are all still in the cache; just after, they are durable.
      ++flushes;
      // before uses t-1, so the flush at t is not counted. after counts both that flush and the
      // writes issued at t.
      CutPoint before = PointAt(ev.time, false, false), after = PointAt(ev.time, true, true);
      before.next_action = after.next_action = next;
      before.id = interval + Format(".b%d", flushes);
      after.id = interval + Format(".f%d", flushes);
      add(before, subsets);
      add(after, subsets);
      continue;
    }
    // A cut inside the flash's change, and one right before it when an earlier change of the same
    // action interval was done (a directory's erase and its program, one pass of a write).
    ++changes;
    CutPoint p = PointAt(ev.time, true, false);
    p.next_action = next;
    // Both counts set to the change's index keep every earlier flash change and no later one,
    // whatever PointAt found for the flash.
    p.applied[flash] = p.written[flash] = ev.index;
    if (changes > 1) {
      p.id = interval + Format(".m%d-", changes);
      // Flash cut points get no subsets, even if disks hold cached writes.
      add(p, 0);
    }
    p.partial = HalfDone(devices_[flash].writes[ev.index]);
    if (p.partial == 0) continue;
    p.id = interval + Format(".m%d", changes);
    add(p, 0);
  }
  points.push_back(EndPoint());
  return points;
}

// Each image is copied with its holes kept. cur_ records that no recorded write has been applied
// yet.
bool CutStates::Start(const std::string &refdir, const std::string &work, std::string *error) {
  refdir_ = refdir;
  work_ = work;
  if (!MkdirP(work + "/disks") || !MkdirP(work + "/flash")) {
    *error = "cannot create " + work;
    return false;
  }
  for (const auto &d : devices_) {
    if (!SparseCopy(refdir + "/" + d.file, work + "/" + d.file)) {
      *error = Format("cannot copy %s/%s: %s", refdir.c_str(), d.file.c_str(), strerror(errno));
      return false;
    }
  }
  cur_.assign(devices_.size(), 0);
  return true;
}

// The work images only move forward, so each call needs counts no lower than the current ones,
// with one entry per device. With cur_ {2,0} and applied {5,0}, writes 2, 3 and 4 of device 0 are
// replayed.
bool CutStates::Advance(const std::vector<std::size_t> &applied, std::string *error) {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (applied[i] < cur_[i]) {
      *error = "cut points out of order";
      return false;
    }
    if (applied[i] == cur_[i]) continue;
    UniqueFd fd(open((work_ + "/" + devices_[i].file).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
      *error = "cannot open " + work_ + "/" + devices_[i].file;
      return false;
    }
    for (std::size_t k = cur_[i]; k < applied[i]; ++k) {
      const Write &w = devices_[i].writes[k];
      if (!PwriteAll(fd.get(), w.data, w.offset)) {
        *error = "cannot write " + devices_[i].file;
        return false;
      }
    }
    cur_[i] = applied[i];
  }
  return true;
}

// Copies the work images as they stand, so the caller must first Advance to p.applied. The partial
// change and subset are written only into the output copies.
bool CutStates::Materialize(const CutPoint &p, std::uint64_t seed, const std::string &out, std::string *error,
                            const std::vector<std::string> *parts) const {
  if (!MkdirP(out + "/disks") || !MkdirP(out + "/flash")) {
    *error = "cannot create " + out;
    return false;
  }
  // With parts null every device is copied. Otherwise, only devices holding a named part are
  // copied.
  std::vector<bool> wanted(devices_.size(), parts == nullptr);
  for (const auto &pt : parts_) {
    if (parts && std::find(parts->begin(), parts->end(), pt.name) != parts->end()) wanted[pt.device] = true;
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const Device &d = devices_[i];
    if (!wanted[i]) continue;
    if (!SparseCopy(work_ + "/" + d.file, out + "/" + d.file)) {
      *error = "cannot copy " + d.file;
      return false;
    }
  }
  for (const char *f : {"appliance.conf", "flash/flash.conf", "flash/bios.conf"}) {
    if (PathExists(refdir_ + "/" + f) && !CopyFile(refdir_ + "/" + f, out + "/" + f, 0644)) {
      *error = Format("cannot copy %s", f);
      return false;
    }
  }
  // The root tree is built only when it is wanted and differs from the run's at next_action.
  // Otherwise the output links to the run's tree.
  const bool root_wanted = parts == nullptr || std::find(parts->begin(), parts->end(), "reboot") != parts->end();
  if (root_wanted && root_.Differs(p.next_action)) {
    // A checked state shares the run's unchanged files; one that is booted gets its own copy.
    if (!root_.Build(p.next_action, out + "/upper", parts != nullptr, error)) return false;
  } else if (symlink((rundir_ + "/upper").c_str(), (out + "/upper").c_str()) != 0) {
    *error = Format("cannot link %s/upper: %s", out.c_str(), strerror(errno));
    return false;
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].cached || !wanted[i] || p.partial == 0) continue;
    // The cut inside the flash's next change: the part of it that was done.
    const Write &w = devices_[i].writes[p.applied[i]];
    UniqueFd fd(open((out + "/" + devices_[i].file).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || !PwriteAll(fd.get(), w.data.substr(0, p.partial), w.offset)) {
      *error = "cannot write " + out + "/" + devices_[i].file;
      return false;
    }
  }
  if (p.subset == 0) return true;
  // The subset: each write still in a disk's cache is lost, lands whole, or is torn (each of its 512-byte
  // sectors lands or not); what lands, lands in any order.
  std::seed_seq mix{seed, static_cast<std::uint64_t>(p.subset), static_cast<std::uint64_t>(std::hash<std::string>{}(p.id))};
  std::mt19937_64 rng(mix);
  constexpr std::uint64_t kSector = 512;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (!wanted[i]) continue;
    std::vector<std::pair<std::uint64_t, std::string_view>> pieces;  // device offset, bytes
    for (std::size_t k = p.applied[i]; k < p.written[i]; ++k) {
      const Write &w = devices_[i].writes[k];
      // 0 loses the write, 1 lands it whole, 2 tears it.
      const auto fate = rng() % 3;
      if (fate == 1) pieces.push_back({w.offset, w.data});
      if (fate != 2) continue;
      for (std::uint64_t at = 0; at < w.data.size();) {
        // Each piece ends at the next 512-byte device boundary. A write at offset 1000 of 1100
        // bytes splits into [1000,1024), [1024,1536), [1536,2048) and [2048,2100), each kept with
        // probability one half.
        std::uint64_t end = std::min<std::uint64_t>(w.data.size(), (w.offset + at) / kSector * kSector + kSector - w.offset);
        if (rng() & 1) pieces.push_back({w.offset + at, w.data.substr(at, end - at)});
        at = end;
      }
    }
    if (pieces.empty()) continue;
    // Overlapping pieces written later win, so the shuffled order decides which cached bytes
    // survive.
    std::shuffle(pieces.begin(), pieces.end(), rng);
    UniqueFd fd(open((out + "/" + devices_[i].file).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
      *error = "cannot open " + out + "/" + devices_[i].file;
      return false;
    }
    for (const auto &[offset, data] : pieces) {
      if (!PwriteAll(fd.get(), data, offset)) {
        *error = "cannot write " + devices_[i].file;
        return false;
      }
    }
  }
  return true;
}

// Maps named partitions (boot, staged, recover, extras and the whole flash) to byte ranges of
// device images.
bool CutStates::LoadParts(const std::string &refdir, std::string *error,
                          const std::vector<std::pair<std::string, std::string>> &extra) {
  Appliance a;
  if (!LoadAppliance(refdir, &a, error)) return false;
  auto add = [&](const std::string &name, std::string node) {
    // "/dev/sda4" becomes "sda4". Aliases are resolved in one pass in list order.
    if (node.rfind("/dev/", 0) == 0) node = node.substr(5);
    for (const auto &al : a.aliases) {
      if (al.name == node) node = al.target;
    }
    for (const auto &d : a.disks) {
      for (const auto &pt : d.parts) {
        // A node names a disk followed by its partition number. Sector start and count become a
        // byte range at 512 bytes per sector.
        if (d.name + std::to_string(pt.number) != node) continue;
        for (std::size_t i = 0; i < devices_.size(); ++i) {
          if (devices_[i].file == "disks/" + d.image) parts_.push_back({name, i, pt.start * 512, (pt.start + pt.sectors) * 512, {}});
        }
      }
    }
  };
  if (a.model == "x86") add("boot", "zarnboot2");
  if (a.model == "emmc") add("boot", "sda4");
  if (!a.volumes.empty()) add("staged", a.volumes[0].device);
  add("recover", a.system_device);
  for (const auto &[name, node] : extra) add(name, node);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // The flash part covers every byte of each uncached device.
    if (!devices_[i].cached) parts_.push_back({"flash", i, 0, UINT64_MAX, {}});
  }
  for (auto &pt : parts_) {
    const auto &writes = devices_[pt.device].writes;
    // counts[k] is how many of the first k writes touch the part. For writes touch, miss, touch,
    // counts is {0,1,1,2}.
    pt.counts.assign(writes.size() + 1, 0);
    for (std::size_t k = 0; k < writes.size(); ++k) {
      // This is a half-open overlap test of [offset, offset+size) against [start, end).
      bool touches = writes[k].offset < pt.end && writes[k].offset + writes[k].data.size() > pt.start;
      pt.counts[k + 1] = pt.counts[k] + (touches ? 1 : 0);
    }
  }
  return true;
}

// Two points get equal keys for a part when the same number of writes touching it are applied and,
// for the flash, the same partial length is cut.
std::map<std::string, std::vector<std::size_t>> CutStates::PartKeys(const CutPoint &p) const {
  std::map<std::string, std::vector<std::size_t>> keys;
  for (const auto &pt : parts_) {
    keys[pt.name] = {pt.counts[p.applied[pt.device]]};
    if (!devices_[pt.device].cached) keys[pt.name].push_back(p.partial);
  }
  keys["reboot"] = {root_.Key(p.next_action)};
  return keys;
}

// Compares each work image byte for byte with the run's image and names the first file that
// differs.
bool CutStates::MatchesRun(std::string *difference) const {
  for (const auto &d : devices_) {
    if (!SameContent(work_ + "/" + d.file, rundir_ + "/" + d.file)) {
      *difference = d.file;
      return false;
    }
  }
  return true;
}

}  // namespace zmxsim
