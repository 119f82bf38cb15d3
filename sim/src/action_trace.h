// `zmxsim run --count-actions` and `--cut-at N`: the writing actions of COMMAND and of everything it starts
// (writes to files, disks and flash, MTD erase/lock/geometry requests, renames, unlinks, truncations),
// counted one by one through ptrace and a seccomp filter; at the N-th, before it takes effect, every
// process of COMMAND's tree is killed: a power cut that leaves exactly what reached the disks and flash.
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zmxsim {

// In the child right before exec of the command, after the other filters: makes the parent its tracer
// and stops until the parent has attached (ActionTracer::Attach), then installs the filter that hands the
// writing calls to the tracer. False (errno set) when the kernel refuses.
bool ActionTraceChildInstall();

class ActionTracer {
 public:
  // cut_at 0 counts only. Each action is described on one line of log_fd (not owned):
  // "N PID PROGRAM CALL TARGET". Writes to the files in ignored (device, inode: the launcher's own
  // standard streams) and to the simulator's /.zmxsim tree are not actions.
  ActionTracer(long cut_at, int log_fd, std::set<std::pair<dev_t, ino_t>> ignored);

  // In the parent: waits for the child's stop and sets the trace options. False with *error set.
  bool Attach(pid_t child, std::string *error);

  // A wait status of any process. True when it was a trace stop and has been dealt with (the process
  // goes on, or is killed after the cut); false for exits and processes this tracer does not know.
  bool Handle(pid_t pid, int wstatus);

  // Called with each action's number when it is about to run, before a cut (the disk recorder's marks).
  void OnAction(std::function<void(long)> hook) { on_action_ = std::move(hook); }

  long count() const { return count_; }
  bool cut() const { return cut_; }
  const std::string &cut_line() const { return cut_line_; }

 private:
  void OnSeccomp(pid_t pid);
  void Continue(pid_t pid, int sig);
  void KillAll();

  long cut_at_;
  int log_fd_;
  std::set<std::pair<dev_t, ino_t>> ignored_;
  std::set<pid_t> traced_;   // every known process and thread of the tree
  std::set<pid_t> started_;  // those whose first stop was seen
  long count_ = 0;
  bool cut_ = false;
  std::string cut_line_;
  std::function<void(long)> on_action_;
};

}  // namespace zmxsim
