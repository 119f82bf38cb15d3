// Disk and flash states after a power cut, built from one recorded run (`zmxsim run --cache-disks`)
// without running the update again.
//
// Kill cuts (from a run with --settle-actions): the state before action N holds every write recorded
// before N's mark, as a SIGKILL before N leaves it once the page cache has been written back.
// Cache-loss cuts: at each action's mark and right after each flush, a disk keeps only the writes that
// a later flush of that disk made durable (the worst case); a seeded subset state adds a random part of
// the writes still in the disk's cache, applied in a random order (a disk may reorder anything written
// since its last flush). The flash has no cache: it keeps every write made before the cut.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "recording.h"

namespace zmxsim {

struct CutPoint {
  std::string id;                    // "kill@17", "cache@17", "cache@17.f2", "cache@17.f2~1", "end"
  long next_action = 0;              // the first action the cut stopped (0: after the last one)
  std::vector<std::size_t> applied;  // per device: the prefix of its writes that the state holds
  std::vector<std::size_t> written;  // per device: its writes that had reached it (cache-loss: >= applied)
  int subset = 0;                    // 0: the prefix state; else the seed's n-th random subset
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
  // flash/, and upper/ as a link to RUNDIR's: the overlay's upper layer is no simulated disk) and adds
  // the subset of the point, if any, drawn from seed. With parts, only the devices that hold those parts
  // are copied (what boot-check --parts reads). False with *error set.
  [[nodiscard]] bool Materialize(const CutPoint &p, std::uint64_t seed, const std::string &out, std::string *error,
                                 const std::vector<std::string> *parts = nullptr) const;
  // The parts of the appliance that boot-check examines ("boot", "flash", "staged", "recover"), each
  // with the device region it reads, from REFDIR's layout, and the extra parts given as {name, partition
  // node} ({"patch", "/dev/sda3"}). False with *error set.
  [[nodiscard]] bool LoadParts(const std::string &refdir, std::string *error,
                               const std::vector<std::pair<std::string, std::string>> &extra = {});
  // Per part: a key equal for two prefix states exactly when the part's region holds the same writes.
  std::map<std::string, std::vector<std::size_t>> PartKeys(const CutPoint &p) const;

  // Whether the work folder's images equal RUNDIR's (after Advance to every write): the recording is whole.
  bool MatchesRun(std::string *difference) const;

 private:
  // The state after the whole recording.
  CutPoint EndPoint() const;
  struct Write {
    std::uint64_t time_ns, offset;
    std::string_view data;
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

  std::string rundir_, refdir_, work_;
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
