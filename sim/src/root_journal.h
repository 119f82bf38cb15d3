// The appliance's root file system in a recorded run. The root is the overlay's upper layer, a folder
// of the appliance and no simulated disk, so the disk and flash recordings do not hold it: the reboot
// replacement, for one, writes there. The journal keeps, before each writing action of the run on a
// path of the root, what the upper layer held at that path; a cut state's root is then the run's final
// upper layer with every path put back as it was before the first action at or after the cut. The root
// keeps every action before the cut, as after a kill (no write cache is modelled for it).
//
// Format (RUNDIR/records/root.journal, one entry per line, fields separated by tabs, '%', tab and line
// break written as %25, %09, %0A):  ACTION KIND MODE PATH [DATA]
// ACTION: the action it precedes; for a call that makes a path between actions N and N+1, N (a cut
// before N+1 finds the path made).
// KIND: absent, file (DATA: the copy's name in RUNDIR/records/root/), link (DATA: its target), whiteout
// (the overlay's mark of a host file removed), dir (its content is not kept). PATH is relative to the
// upper layer, with the folders resolved (a merged-/usr host's "/sbin/x" is "usr/sbin/x").
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "action_trace.h"
#include "corelib/raii.h"

namespace zmxsim {

// The calls besides the writing actions that make a path the journal must know of (CallKind bits).
inline constexpr unsigned kRootJournalCalls = kCallCreate | kCallMkdir | kCallLink | kCallSymlink;

class RootJournalWriter {
 public:
  // Before the chroot: the upper layer and the records folder of DIR. False with *error set.
  [[nodiscard]] bool Open(const std::string &upper, const std::string &records, std::string *error);
  // In the tracer, after the chroot, before action n runs on targets (paths as the appliance sees them),
  // or before a call that makes a path after action n: the entries of those on the root. A path that
  // cannot be read is entered as "unreadable" (a recording whose cut states cannot be built).
  void Before(long n, const std::vector<std::string> &targets);

 private:
  void Enter(long n, const std::string &target);
  UniqueFd upper_, records_, journal_;
  dev_t root_dev_ = 0;
  bool root_known_ = false;
  long copies_ = 0;
};

class RootJournal {
 public:
  // RUNDIR/records/root.journal; a recording without one has an empty journal (its root never changed
  // as far as is known). False with *error set when it cannot be read.
  [[nodiscard]] bool Load(const std::string &rundir, std::string *error);
  // A key of the root at a cut before action next_action (0: after the last): equal for two cuts exactly
  // when no entry lies between them.
  std::size_t Key(long next_action) const;
  // Whether the root at that cut differs from the run's final upper layer.
  bool Differs(long next_action) const { return Key(next_action) != entries_.size(); }
  // Builds the root at that cut at out (which must not exist) from RUNDIR/upper: a copy, or with share
  // hard links to RUNDIR's files for the ones it does not change (only for a state nobody writes). False
  // with *error set.
  [[nodiscard]] bool Build(long next_action, const std::string &out, bool share, std::string *error) const;

 private:
  struct Entry {
    long action;
    std::string kind;
    mode_t mode;
    std::string path, data;
  };
  std::string rundir_;
  std::vector<Entry> entries_;  // in action order
};

}  // namespace zmxsim
