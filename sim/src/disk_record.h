// `zmxsim run --cache-disks`: the disks behind a write cache that the simulator records (zmxsim-diskd),
// the flash's changes recorded beside them, and the action marks that place each writing action of
// the tracer in the recording's time.
#pragma once

#include <sys/types.h>

#include <string>

namespace zmxsim {

struct DiskRecorder {
  pid_t pid = -1;
};

// In the launcher, before the disks are attached: moves the launcher into a private mount namespace
// and starts `diskd` (the zmxsim-diskd program), which serves DIR/disks over itself and records into
// DIR/records/disks.rec; also asks the flash daemon (through the environment) to record into
// DIR/records/flash.rec. False with *error set.
bool DiskRecorderStart(const std::string &diskd, const std::string &dir, DiskRecorder *recorder, std::string *error);
// After the loop devices have detached: stops the daemon and waits for it. False with *error set when
// it had died, or its recording is incomplete.
bool DiskRecorderStop(DiskRecorder *recorder, std::string *error);

// One line "N TIME_NS" per writing action in DIR/records/marks.log, taken when the action is about to
// run. With settle, the appliance's file systems and disks are written back first (syncfs of every
// mount of a disk, fsync of every disk node), so that the recording up to the mark holds all that the
// earlier actions wrote: the state that a kill before the action leaves, as the kill matrix takes it.
class ActionMarks {
 public:
  ActionMarks() = default;
  ActionMarks(const ActionMarks &) = delete;
  ActionMarks &operator=(const ActionMarks &) = delete;
  ~ActionMarks();
  // False with *error set when the file cannot be created.
  [[nodiscard]] bool Open(const std::string &path, bool settle, std::string *error);
  bool open() const { return fd_ >= 0; }
  // In the tracer (inside the appliance, after the chroot), before action n runs.
  void Mark(long n);

 private:
  void Settle();
  int fd_ = -1;
  bool settle_ = false;
};

}  // namespace zmxsim
