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

bool PwriteAll(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Copies a (sparse) file, keeping its holes. False on any error.
bool SparseCopy(const std::string &from, const std::string &to) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!in || fstat(in.get(), &st) != 0) return false;
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out || ftruncate(out.get(), st.st_size) != 0) return false;
  off_t pos = 0;
  std::vector<char> buffer(1 << 20);
  while (pos < st.st_size) {
    off_t data = lseek(in.get(), pos, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) return false;
    off_t at_in = data, at_out = data;
    while (at_in < hole) {
      ssize_t n = copy_file_range(in.get(), &at_in, out.get(), &at_out, static_cast<size_t>(hole - at_in), 0);
      if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
        // Between two file systems (a tmpfs and a disk) the kernel may refuse: copy through a buffer.
        n = pread(in.get(), buffer.data(), std::min(buffer.size(), static_cast<size_t>(hole - at_in)), at_in);
        if (n > 0 && !PwriteAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)),
                                static_cast<std::uint64_t>(at_out)))
          return false;
        if (n > 0) at_in += n, at_out += n;
      }
      if (n <= 0) return false;
    }
    pos = hole;
  }
  return true;
}

bool SameContent(const std::string &a, const std::string &b) {
  UniqueFd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    ssize_t na = read(fa.get(), ba.data(), ba.size()), nb = read(fb.get(), bb.data(), bb.size());
    if (na != nb || na < 0) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

}  // namespace

bool CutStates::Load(const std::string &rundir, std::string *error) {
  rundir_ = rundir;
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
    if (e.kind == RecordKind::kWrite) d.writes.push_back({e.time_ns, e.offset, e.data});
    if (e.kind == RecordKind::kFlush) d.flushes.push_back(e.time_ns);
  }
  if (!flash_rec_.names().empty()) {
    devices_.push_back({"flash/flash.img", false, {}, {}});
    for (const auto &e : flash_rec_.entries()) {
      if (e.kind == RecordKind::kWrite) devices_.back().writes.push_back({e.time_ns, e.offset, e.data});
    }
  }
  std::string marks;
  ReadFile(rundir + "/records/marks.log", &marks);
  for (const auto &line : SplitOn(marks, '\n')) {
    if (line == "# settled") settled_ = true;
    auto w = SplitWords(line);
    uint64_t n = 0, t = 0;
    if (w.size() == 2 && ParseUint(w[0], &n) && ParseUint(w[1], &t)) marks_.push_back({static_cast<long>(n), t});
  }
  return true;
}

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

std::size_t CutStates::DurableAt(const Device &d, std::uint64_t t) const {
  if (!d.cached) return WritesUpTo(d, t);
  auto it = std::upper_bound(d.flushes.begin(), d.flushes.end(), t);
  if (it == d.flushes.begin()) return 0;
  return WritesBefore(d, *(it - 1));  // a flush covers the writes answered before it
}

CutPoint CutStates::EndPoint() const {
  CutPoint end;
  end.id = "end";
  for (const auto &d : devices_) end.applied.push_back(d.writes.size());
  end.written = end.applied;
  return end;
}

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

std::vector<CutPoint> CutStates::CachePoints(int subsets) const {
  // Events in time order: each action's mark, and each flush of a disk.
  struct Event {
    std::uint64_t time;
    long mark;  // action number, or 0 for a flush
  };
  std::vector<Event> events;
  for (const auto &[n, t] : marks_) events.push_back({t, n});
  for (const auto &d : devices_) {
    for (auto t : d.flushes) events.push_back({t, 0});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.time < b.time; });
  std::vector<CutPoint> points;
  long last_mark = 0;
  int flush_in_interval = 0;
  auto next_after = [&](long m) {
    for (const auto &mk : marks_) {
      if (mk.first > m) return mk.first;
    }
    return 0L;
  };
  for (const auto &ev : events) {
    CutPoint p;
    if (ev.mark) {
      last_mark = ev.mark;
      flush_in_interval = 0;
      p.next_action = ev.mark;
      p.id = Format("cache@%ld", ev.mark);
    } else {
      p.next_action = next_after(last_mark);
      p.id = p.next_action ? Format("cache@%ld.f%d", p.next_action, ++flush_in_interval)
                           : Format("cache@end.f%d", ++flush_in_interval);
    }
    for (const auto &d : devices_) {
      p.applied.push_back(DurableAt(d, ev.time));
      p.written.push_back(ev.mark ? WritesBefore(d, ev.time) : WritesUpTo(d, ev.time));
    }
    points.push_back(p);
    if (p.applied == p.written) continue;  // nothing in a cache: no subset differs from the worst case
    for (int s = 1; s <= subsets; ++s) {
      CutPoint q = p;
      q.subset = s;
      q.id = p.id + Format("~%d", s);
      points.push_back(q);
    }
  }
  points.push_back(EndPoint());
  return points;
}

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

bool CutStates::Materialize(const CutPoint &p, std::uint64_t seed, const std::string &out, std::string *error,
                            const std::vector<std::string> *parts) const {
  if (!MkdirP(out + "/disks") || !MkdirP(out + "/flash")) {
    *error = "cannot create " + out;
    return false;
  }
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
  if (symlink((rundir_ + "/upper").c_str(), (out + "/upper").c_str()) != 0) {
    *error = Format("cannot link %s/upper: %s", out.c_str(), strerror(errno));
    return false;
  }
  if (p.subset == 0) return true;
  // The subset: each write still in a disk's cache survives or not, and the survivors land in any order.
  std::seed_seq mix{seed, static_cast<std::uint64_t>(p.subset), static_cast<std::uint64_t>(std::hash<std::string>{}(p.id))};
  std::mt19937_64 rng(mix);
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (!wanted[i]) continue;
    std::vector<std::size_t> chosen;
    for (std::size_t k = p.applied[i]; k < p.written[i]; ++k) {
      if (rng() & 1) chosen.push_back(k);
    }
    if (chosen.empty()) continue;
    std::shuffle(chosen.begin(), chosen.end(), rng);
    UniqueFd fd(open((out + "/" + devices_[i].file).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
      *error = "cannot open " + out + "/" + devices_[i].file;
      return false;
    }
    for (std::size_t k : chosen) {
      const Write &w = devices_[i].writes[k];
      if (!PwriteAll(fd.get(), w.data, w.offset)) {
        *error = "cannot write " + devices_[i].file;
        return false;
      }
    }
  }
  return true;
}

bool CutStates::LoadParts(const std::string &refdir, std::string *error,
                          const std::vector<std::pair<std::string, std::string>> &extra) {
  Appliance a;
  if (!LoadAppliance(refdir, &a, error)) return false;
  auto add = [&](const std::string &name, std::string node) {
    if (node.rfind("/dev/", 0) == 0) node = node.substr(5);
    for (const auto &al : a.aliases) {
      if (al.name == node) node = al.target;
    }
    for (const auto &d : a.disks) {
      for (const auto &pt : d.parts) {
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
    if (!devices_[i].cached) parts_.push_back({"flash", i, 0, UINT64_MAX, {}});
  }
  for (auto &pt : parts_) {
    const auto &writes = devices_[pt.device].writes;
    pt.counts.assign(writes.size() + 1, 0);
    for (std::size_t k = 0; k < writes.size(); ++k) {
      bool touches = writes[k].offset < pt.end && writes[k].offset + writes[k].data.size() > pt.start;
      pt.counts[k + 1] = pt.counts[k] + (touches ? 1 : 0);
    }
  }
  return true;
}

std::map<std::string, std::vector<std::size_t>> CutStates::PartKeys(const CutPoint &p) const {
  std::map<std::string, std::vector<std::size_t>> keys;
  for (const auto &pt : parts_) keys[pt.name] = {pt.counts[p.applied[pt.device]]};
  return keys;
}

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
