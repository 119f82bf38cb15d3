// `zmxsim run --count-actions`, `--cut-at N` and `--fail-at N`: the writing actions of COMMAND and of
// everything it starts (writes to files, disks and flash, MTD erase/lock/geometry requests, renames,
// unlinks, truncations), counted one by one through ptrace and a seccomp filter. At a cut, before the N-th
// takes effect, every process of COMMAND's tree is killed: a power cut that leaves exactly what reached the
// disks and flash. At a failure the N-th call is skipped and returns an error, as from a failing device.
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zmxsim {

// Actions that do not run and fail instead: `first` .. `first + count - 1` return -error.
struct ActionFailure {
  long first = 0;  // 0: none
  long count = 1;
  int error = 0;
};

// "N", "N:ERRNO" or "N:ERRNO:K" (ERRNO a name such as EIO or a number; EIO and 1 by default).
// False with *error set for anything else.
bool ParseActionFailure(const std::string &text, ActionFailure *failure, std::string *error);

// In the child right before exec of the command, after the other filters: makes the parent its tracer
// and stops until the parent has attached (ActionTracer::Attach), then installs the filter that hands the
// writing calls to the tracer. False (errno set) when the kernel refuses.
bool ActionTraceChildInstall();

class ActionTracer {
 public:
  // cut_at 0 and no failure: counts only. Each action is described on one line of log_fd (not owned):
  // "N PID PROGRAM CALL TARGET"; each failed one also on failed_fd (not owned, -1: none), with " -> ERRNO"
  // added. Writes to the files in ignored (device, inode: the launcher's own standard streams) and to the
  // simulator's /.zmxsim tree are not actions.
  ActionTracer(long cut_at, ActionFailure failure, int log_fd, int failed_fd, std::set<std::pair<dev_t, ino_t>> ignored);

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
  // The launcher's last line about the failure (without "zmxsim: "), empty when no failure was asked for.
  std::string FailureSummary() const;

 private:
  void OnSeccomp(pid_t pid);
  void Continue(pid_t pid, int sig);
  void KillAll();
  void Fail(pid_t pid, const std::string &line);

  long cut_at_;
  ActionFailure failure_;
  int log_fd_;
  int failed_fd_;
  std::set<std::pair<dev_t, ino_t>> ignored_;
  std::set<pid_t> traced_;   // every known process and thread of the tree
  std::set<pid_t> started_;  // those whose first stop was seen
  long count_ = 0;
  bool cut_ = false;
  std::string cut_line_;
  std::function<void(long)> on_action_;
  long failed_ = 0;               // actions made to fail so far
  std::string first_failed_line_;
};

}  // namespace zmxsim
