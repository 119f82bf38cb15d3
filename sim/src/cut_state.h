// Disk and flash states after a power cut, built from one recorded run (`zmxsim run --cache-disks`)
// without running the update again.
//
// Kill cuts (from a run with --settle-actions): the state before action N holds every write recorded
// before N's mark, as a SIGKILL before N leaves it once the page cache has been written back.
// Cache-loss cuts: at each action's mark, right before and right after each flush, a disk keeps only the
// writes that a flush of that disk made durable (the worst case); a seeded subset state adds a random part
// of the writes still in the disk's cache, applied in a random order (a disk may reorder anything written
// since its last flush), and tears some: of a write longer than a sector only some of its 512-byte
// sectors land. The flash has no cache: it keeps every change made before the cut, and a cut can fall
// inside a change (half of a program's bytes; half of an erase's blocks and half of the next block).
// The root (the overlay's upper layer) has no cache either: at any cut it holds every action before it
// (root_journal.h).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "recording.h"
#include "root_journal.h"

namespace zmxsim {

struct CutPoint {
  std::string id;  // "kill@17", "cache@17", "cache@17.b2", "cache@17.f2", "cache@17.f2~1", "cache@17.m3", "end"
  long next_action = 0;              // the first action the cut stopped (0: after the last one)
  std::vector<std::size_t> applied;  // per device: the prefix of its writes that the state holds
  std::vector<std::size_t> written;  // per device: its writes that had reached it (cache-loss: >= applied)
  int subset = 0;                    // 0: the prefix state; else the seed's n-th random subset
  std::size_t partial = 0;           // bytes of the flash's next change that the state holds (a cut inside it)
  // Whether the state is more than a prefix of the recording (a subset, or a cut inside a flash change).
  bool Derived() const { return subset != 0 || partial != 0; }
};

class CutStates {
 public:
  // Loads RUNDIR/records/{disks.rec,flash.rec,marks.log}. False with *error set.
  [[nodiscard]] bool Load(const std::string &rundir, std::string *error);
  // False when marks.log was not written with --settle-actions (kill states cannot be built).
  bool settled() const { return settled_; }
  std::vector<CutPoint> KillPoints() const;
  std::vector<CutPoint> CachePoints(int subsets) const;

  // The work folder: a copy of REFDIR's disks and flash (sparse), taken to the prefix state `applied`
  // by applying writes; points must come in the order the functions above return them. False with
  // *error set.
  [[nodiscard]] bool Start(const std::string &refdir, const std::string &work, std::string *error);
  [[nodiscard]] bool Advance(const std::vector<std::size_t> &applied, std::string *error);
  // Copies the work folder to out (an appliance folder boot-check can read: appliance.conf, disks/,
  // flash/, and upper/, the root at the cut built from the root journal, or a link to RUNDIR's where it
  // is the run's final one or not wanted) and adds the subset of the point, if any, drawn from seed. With
  // parts, only the devices that hold those parts are copied (what boot-check --parts reads), the root
  // only for "reboot", and it shares RUNDIR's unchanged files: such a state must not be booted. False
  // with *error set.
  [[nodiscard]] bool Materialize(const CutPoint &p, std::uint64_t seed, const std::string &out, std::string *error,
                                 const std::vector<std::string> *parts = nullptr) const;
  // The parts of the appliance that boot-check examines ("boot", "flash", "staged", "recover"), each
  // with the device region it reads, from REFDIR's layout, and the extra parts given as {name, partition
  // node} ({"patch", "/dev/sda3"}). False with *error set.
  [[nodiscard]] bool LoadParts(const std::string &refdir, std::string *error,
                               const std::vector<std::pair<std::string, std::string>> &extra = {});
  // Per part: a key equal for two prefix states exactly when the part's region holds the same writes
  // ("reboot": the root, equal when no root journal entry lies between them).
  std::map<std::string, std::vector<std::size_t>> PartKeys(const CutPoint &p) const;

  // The key of the root at the point (equal for two points exactly when their roots are the same).
  std::size_t RootKey(const CutPoint &p) const { return root_.Key(p.next_action); }

  // Whether the work folder's images equal RUNDIR's (after Advance to every write): the recording is whole.
  bool MatchesRun(std::string *difference) const;

 private:
  // The state after the whole recording.
  CutPoint EndPoint() const;
  struct Write {
    std::uint64_t time_ns, offset;
    std::string_view data;
    std::uint32_t erase_block = 0;  // an erase of blocks of this size (flash)
  };
  struct Device {
    std::string file;  // relative to an appliance folder: "disks/sda.img", "flash/flash.img"
    bool cached;       // false for the flash
    std::vector<Write> writes;
    std::vector<std::uint64_t> flushes;  // times
  };
  std::size_t WritesBefore(const Device &d, std::uint64_t t) const;  // time < t
  std::size_t WritesUpTo(const Device &d, std::uint64_t t) const;    // time <= t
  std::size_t DurableAt(const Device &d, std::uint64_t t) const;
  // A point at time t: per device what is durable and what had been written (before or up to t).
  CutPoint PointAt(std::uint64_t t, bool durable_up_to, bool written_up_to) const;
  // The bytes of a flash change that a cut in its middle leaves done (0: too small to cut inside).
  static std::size_t HalfDone(const Write &w);

  std::string rundir_, refdir_, work_;
  RootJournal root_;
  RecordReader disk_rec_, flash_rec_;
  std::vector<Device> devices_;
  std::vector<std::pair<long, std::uint64_t>> marks_;  // action number, time
  bool settled_ = false;
  std::vector<std::size_t> cur_;
  struct Part {
    std::string name;
    std::size_t device;
    std::uint64_t start, end;
    std::vector<std::size_t> counts;  // counts[k]: how many of the device's first k writes touch the region
  };
  std::vector<Part> parts_;
};

}  // namespace zmxsim
