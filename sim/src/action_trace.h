// `zmxsim run --count-actions`, `--cut-at N` and `--fail-at N`: the writing actions of COMMAND and of
// everything it starts (writes to files, disks and flash, MTD erase/lock/geometry requests, renames,
// unlinks, truncations), counted one by one through ptrace and a seccomp filter. At a cut, before the N-th
// takes effect, every process of COMMAND's tree is killed: a power cut that leaves exactly what reached the
// disks and flash. At a failure the N-th call is skipped and returns an error, as from a failing device,
// or, for a short write, stores part of its data. Other calls that can fail (syncs, folders, creating
// opens, links, modes, owners, reads, closes) are counted on their own when asked for, and fail the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zmxsim {

// Actions that do not run and fail instead: `first` .. `first + count - 1` return -error. A short write
// runs with part of its byte count and returns that count; the next write of the same descriptor by the
// same process fails with -error.
struct ActionFailure {
  long first = 0;  // 0: none
  long count = 1;
  int error = 0;
  bool short_write = false;
};

// "N", "N:ERRNO", "N:ERRNO:K" or "N:ERRNO:short" (ERRNO a name such as EIO or a number; EIO and 1 by
// default). False with *error set for anything else.
[[nodiscard]] bool ParseActionFailure(const std::string &text, ActionFailure *failure, std::string *error);

// Calls that can fail on a real system but are not writing actions (no cut point, no number in
// actions.log). They are counted only when asked for, in their own sequence.
enum CallKind : unsigned {
  kCallSync = 1u << 0,     // fsync, fdatasync, syncfs, sync_file_range
  kCallMkdir = 1u << 1,    // mkdir, mkdirat
  kCallCreate = 1u << 2,   // open, openat with O_CREAT and without O_TRUNC
  kCallLink = 1u << 3,     // link, linkat
  kCallSymlink = 1u << 4,  // symlink, symlinkat
  kCallChmod = 1u << 5,    // chmod, fchmod, fchmodat, fchmodat2
  kCallChown = 1u << 6,    // chown, lchown, fchown, fchownat (and the 32-bit id variants)
  kCallRead = 1u << 7,     // read, pread64, readv, preadv, preadv2 of a regular file or disk
  kCallClose = 1u << 8,    // close of a file or disk open for writing: the call runs, then returns the error
};

// Calls of the kinds in `kinds`, numbered together from 1; `first` .. `first + count - 1` fail.
struct CallFailure {
  unsigned kinds = 0;  // 0: no calls counted
  long first = 0;      // 0: counted only
  long count = 1;
  int error = 0;
};

// "KIND[,KIND...]" (sync, mkdir, create, link, symlink, chmod, chown, read, close). False with *error set
// for an unknown or missing kind.
[[nodiscard]] bool ParseCallKinds(const std::string &text, unsigned *kinds, std::string *error);
// "KIND[,KIND...]:N[:ERRNO[:K]]". False with *error set for anything else.
[[nodiscard]] bool ParseCallFailure(const std::string &text, CallFailure *failure, std::string *error);

// In the child right before exec of the command, after the other filters: makes the parent its tracer
// and stops until the parent has attached (ActionTracer::Attach), then installs the filter that hands the
// writing calls, and the calls of call_kinds, to the tracer. False (errno set) when the kernel refuses.
[[nodiscard]] bool ActionTraceChildInstall(unsigned call_kinds);

// What a traced run does besides counting actions.
struct TracePlan {
  long cut_at = 0;  // 0: no cut
  ActionFailure fail;
  CallFailure calls;
};

class ActionTracer {
 public:
  // A plan without cut and failures counts only. Each action is described on one line of log_fd (not
  // owned): "N PID PROGRAM CALL TARGET"; each call of plan.calls.kinds on calls_fd (not owned, -1: none) in
  // the same form with its own numbers; each failed action on failed_fd (not owned, -1: none), with
  // " -> ERRNO" added, and each failed call there too, as "call N ... -> ERRNO". Writes to the files in
  // ignored (device, inode: the launcher's own standard streams) and to the simulator's /.zmxsim tree are
  // not actions, nor calls.
  ActionTracer(TracePlan plan, int log_fd, int calls_fd, int failed_fd, std::set<std::pair<dev_t, ino_t>> ignored);

  // In the parent: waits for the child's stop and sets the trace options. False with *error set.
  bool Attach(pid_t child, std::string *error);

  // A wait status of any process. True when it was a trace stop and has been dealt with (the process
  // goes on, or is killed after the cut); false for exits and processes this tracer does not know.
  bool Handle(pid_t pid, int wstatus);

  // Called with each action's number and the paths it changes (its target; a rename's both names) when it
  // is about to run, before a cut (the disk recorder's marks, the root journal).
  void OnAction(std::function<void(long, const std::vector<std::string> &)> hook) { on_action_ = std::move(hook); }
  // Called, before it runs, with the number of the last action so far and the path of each call of
  // `kinds` (which the child's filter must hand over: ActionTraceChildInstall) that is no action but
  // makes a path (a creating open, a folder, a link): such calls are not counted unless the plan counts
  // them too.
  void OnPathCall(unsigned kinds, std::function<void(long, const std::vector<std::string> &)> hook) {
    path_call_kinds_ = kinds;
    on_path_call_ = std::move(hook);
  }

  long count() const { return count_; }
  bool cut() const { return cut_; }
  const std::string &cut_line() const { return cut_line_; }
  // The launcher's last lines about the failures (without "zmxsim: "), empty when none was asked for.
  std::string FailureSummary() const;
  std::string CallFailureSummary() const;

 private:
  // Whether the process may go on at once (false: it was resumed to its call's exit).
  bool OnSeccomp(pid_t pid);
  bool OnCall(pid_t pid, std::size_t index, const std::uint64_t *args);
  void Continue(pid_t pid, int sig);
  void KillAll();
  void Fail(pid_t pid, int error);
  bool Shorten(pid_t pid, int count_arg, std::uint64_t count, std::uint64_t *landed);
  void Record(int fd, const std::string &line);

  long cut_at_;
  ActionFailure failure_;
  CallFailure calls_;
  int log_fd_;
  int calls_fd_;
  int failed_fd_;
  std::set<std::pair<dev_t, ino_t>> ignored_;
  std::set<pid_t> traced_;   // every known process and thread of the tree
  std::set<pid_t> started_;  // those whose first stop was seen
  long count_ = 0;
  bool cut_ = false;
  std::string cut_line_;
  std::function<void(long, const std::vector<std::string> &)> on_action_;
  unsigned path_call_kinds_ = 0;
  std::function<void(long, const std::vector<std::string> &)> on_path_call_;
  long failed_ = 0;               // actions made to fail so far
  std::string first_failed_line_;
  std::string first_outcome_;  // of a short write: how much it stored
  std::map<std::pair<pid_t, long>, std::string> shortened_;  // (process, descriptor) -> file, after a short write
  long call_count_ = 0;
  long calls_failed_ = 0;
  std::string first_failed_call_;
  std::map<pid_t, int> fail_at_exit_;  // processes whose running call returns -error at its exit
};

}  // namespace zmxsim
