#include "action_trace.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "faults.h"
#include "traced_calls.h"
#include "util.h"

namespace zmxsim {
namespace {

std::string ReadLink(const std::string &path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string Comm(pid_t pid) {
  std::string comm;
  if (!ReadFile(Format("/proc/%d/comm", pid), &comm)) return "?";
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// A NUL-terminated string of the tracee, read page by page (a string may end just before an unmapped page).
std::string ReadString(pid_t pid, std::uint64_t addr) {
  std::string out;
  const std::uint64_t page = 4096;
  while (out.size() < 4096) {
    char buf[4096];
    std::size_t want = static_cast<std::size_t>(page - addr % page);
    iovec local{buf, want};
    iovec remote{reinterpret_cast<void *>(addr), want};
    ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const char *end = static_cast<const char *>(std::memchr(buf, '\0', static_cast<std::size_t>(n)));
    if (end) return out.append(buf, static_cast<std::size_t>(end - buf));
    out.append(buf, static_cast<std::size_t>(n));
    addr += static_cast<std::uint64_t>(n);
  }
  return out;
}

// The absolute path, as the tracee sees it, of path relative to its directory descriptor (or cwd).
std::string Resolve(pid_t pid, const std::string &path, long dirfd) {
  if (!path.empty() && path[0] == '/') return path;
  std::string base = dirfd == AT_FDCWD ? ReadLink(Format("/proc/%d/cwd", pid)) : ReadLink(Format("/proc/%d/fd/%ld", pid, dirfd));
  return base + (base.empty() || base.back() == '/' ? "" : "/") + path;
}

// Line breaks and tabs of a path would split a record.
std::string Printable(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// Whether the descriptor's flags (in /proc/PID/fdinfo/FD, octal) allow writing.
bool OpenForWriting(pid_t pid, long fd) {
  std::string info;
  if (!ReadFile(Format("/proc/%d/fdinfo/%ld", pid, fd), &info)) return false;
  std::size_t at = info.find("flags:");
  if (at == std::string::npos) return false;
  unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
  return (flags & O_ACCMODE) != O_RDONLY;
}

bool Simulator(const std::string &path) { return path.rfind("/.zmxsim/", 0) == 0; }

long Signed32(std::uint64_t v) { return static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); }


// The registers of a call's arguments, as the tracer (64-bit) sees them for either kind of process.
using Reg = unsigned long long user_regs_struct::*;
constexpr Reg kArgs64[] = {&user_regs_struct::rdi, &user_regs_struct::rsi, &user_regs_struct::rdx,
                           &user_regs_struct::r10, &user_regs_struct::r8,  &user_regs_struct::r9};
constexpr Reg kArgs32[] = {&user_regs_struct::rbx, &user_regs_struct::rcx, &user_regs_struct::rdx,
                           &user_regs_struct::rsi, &user_regs_struct::rdi, &user_regs_struct::rbp};

bool ParseErrnoAndCount(const std::vector<std::string> &fields, std::size_t at, int *err, uint64_t *count) {
  if (fields.size() > at && (*err = ErrnoFromName(fields[at])) <= 0) return false;
  return fields.size() <= at + 1 || (ParseUint(fields[at + 1], count) && *count > 0 && *count <= 1000000000);
}

}  // namespace

bool ParseActionFailure(const std::string &text, ActionFailure *failure, std::string *error) {
  std::vector<std::string> fields = SplitOn(text, ':');
  uint64_t first = 0, count = 1;
  int err = EIO;
  const bool short_write = fields.size() == 3 && fields[2] == "short";
  if (short_write) fields.pop_back();
  bool ok = !fields.empty() && fields.size() <= 3 && ParseUint(fields[0], &first) && first > 0 && first <= 1000000000 &&
            ParseErrnoAndCount(fields, 1, &err, &count);
  if (!ok) {
    *error = Format("--fail-at needs N[:ERRNO[:K|:short]] (an action number from 1, an errno name or number, a "
                    "count from 1 or 'short'), got '%s'", text.c_str());
    return false;
  }
  *failure = {static_cast<long>(first), static_cast<long>(count), err, short_write};
  return true;
}

bool ParseCallKinds(const std::string &text, unsigned *kinds, std::string *error) {
  *kinds = 0;
  if (text.empty() || text.front() == ',' || text.back() == ',' || text.find(",,") != std::string::npos) {
    *error = Format("empty kind of call in '%s'", text.c_str());
    return false;
  }
  for (const auto &name : SplitOn(text, ',')) {
    const unsigned kind = CallKindNamed(name);
    if (kind == 0) {
      *error = Format("unknown kind of call '%s' in '%s' (sync, mkdir, create, link, symlink, chmod, chown, read, close)",
                      name.c_str(), text.c_str());
      return false;
    }
    *kinds |= kind;
  }
  if (*kinds == 0) *error = "no kind of call given";
  return *kinds != 0;
}

bool ParseCallFailure(const std::string &text, CallFailure *failure, std::string *error) {
  std::vector<std::string> fields = SplitOn(text, ':');
  uint64_t first = 0, count = 1;
  int err = EIO;
  unsigned kinds = 0;
  std::string why;
  bool ok = fields.size() >= 2 && fields.size() <= 4 && ParseCallKinds(fields[0], &kinds, &why) &&
            ParseUint(fields[1], &first) && first > 0 && first <= 1000000000 && ParseErrnoAndCount(fields, 2, &err, &count);
  if (!ok) {
    *error = Format("--fail-call needs KIND[,KIND...]:N[:ERRNO[:K]] (kinds of call, a call number from 1, an errno "
                    "name or number, a count from 1), got '%s'%s", text.c_str(), why.empty() ? "" : (": " + why).c_str());
    return false;
  }
  *failure = {kinds, static_cast<long>(first), static_cast<long>(count), err};
  return true;
}

bool ActionTraceChildInstall(unsigned call_kinds) {
  std::vector<sock_filter> program;
  if (!TraceFilterProgram(call_kinds, &program)) {
    errno = E2BIG;
    return false;
  }
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) return false;
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
  // Without CAP_SYS_ADMIN the kernel takes a filter only from a process that cannot gain privileges.
  if (rc < 0 && errno == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
    rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
  return rc == 0;
}

ActionTracer::ActionTracer(TracePlan plan, int log_fd, int calls_fd, int failed_fd,
                           std::set<std::pair<dev_t, ino_t>> ignored)
    : cut_at_(plan.cut_at),
      failure_(plan.fail),
      calls_(plan.calls),
      log_fd_(log_fd),
      calls_fd_(calls_fd),
      failed_fd_(failed_fd),
      ignored_(std::move(ignored)) {}

bool ActionTracer::Attach(pid_t child, std::string *error) {
  int wstatus = 0;
  pid_t r;
  while ((r = ::waitpid(child, &wstatus, __WALL)) < 0 && errno == EINTR) {
  }
  if (r != child || !WIFSTOPPED(wstatus) || WSTOPSIG(wstatus) != SIGSTOP) {
    *error = "the command did not stop for the action tracer";
    return false;
  }
  long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                 PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD;
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(options)) != 0 ||
      ::ptrace(PTRACE_CONT, child, nullptr, nullptr) != 0) {
    *error = Format("cannot trace the command: %s", strerror(errno));
    return false;
  }
  traced_.insert(child);
  started_.insert(child);
  return true;
}

void ActionTracer::Continue(pid_t pid, int sig) {
  ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
}

void ActionTracer::KillAll() {
  for (pid_t p : traced_) ::kill(p, SIGKILL);
}

void ActionTracer::Record(int fd, const std::string &line) {
  if (fd >= 0 && ::write(fd, line.data(), line.size()) < 0) {
    // The records are for the reader's convenience; the run goes on without them.
  }
}

// At a seccomp stop, a system call number of -1 skips the call, and the return register then holds what
// the call returns: the process sees the error as from the kernel, and nothing was written.
void ActionTracer::Fail(pid_t pid, int error) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return;
  regs.orig_rax = static_cast<unsigned long long>(-1LL);
  regs.rax = static_cast<unsigned long long>(-static_cast<long long>(error));
  ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

// A write that stores only part of its data, as a disk that fills or fails in the middle does: the
// count argument is lowered before the call runs (to half, whole sectors of 512 bytes from 1024 bytes
// on), and the call returns what it stored. False when the count is too small to split.
bool ActionTracer::Shorten(pid_t pid, int count_arg, std::uint64_t count, std::uint64_t *landed) {
  if (count < 2) return false;
  *landed = count >= 1024 ? (count / 2) & ~std::uint64_t{511} : count / 2;
  __ptrace_syscall_info info{};
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0 ||
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
    return false;
  const Reg reg = (info.arch == AUDIT_ARCH_I386 ? kArgs32 : kArgs64)[count_arg];
  regs.*reg = *landed;
  return ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}

std::string ActionTracer::FailureSummary() const {
  if (failure_.first == 0) return "";
  const std::string err = ErrnoName(failure_.error);
  if (failed_ == 0)
    return Format("the command ended after %ld actions, before the failure at %ld", count_, failure_.first);
  if (!first_outcome_.empty())
    return Format("%s, then %s: %s", first_outcome_.c_str(), err.c_str(), first_failed_line_.c_str());
  if (failure_.count == 1) return Format("action failed with %s: %s", err.c_str(), first_failed_line_.c_str());
  std::string how_many = failed_ == failure_.count ? std::to_string(failed_) : Format("%ld of %ld", failed_, failure_.count);
  return Format("%s actions failed with %s from: %s", how_many.c_str(), err.c_str(), first_failed_line_.c_str());
}

std::string ActionTracer::CallFailureSummary() const {
  if (calls_.first == 0) return "";
  const std::string err = ErrnoName(calls_.error);
  if (calls_failed_ == 0)
    return Format("the command ended after %ld calls, before the call failure at %ld", call_count_, calls_.first);
  if (calls_.count == 1) return Format("call failed with %s: %s", err.c_str(), first_failed_call_.c_str());
  std::string how_many =
      calls_failed_ == calls_.count ? std::to_string(calls_failed_) : Format("%ld of %ld", calls_failed_, calls_.count);
  return Format("%s calls failed with %s from: %s", how_many.c_str(), err.c_str(), first_failed_call_.c_str());
}

bool ActionTracer::Handle(pid_t pid, int wstatus) {
  if (!WIFSTOPPED(wstatus)) {
    traced_.erase(pid);
    started_.erase(pid);
    fail_at_exit_.erase(pid);
    return false;
  }
  traced_.insert(pid);  // a new process may report its first stop before its parent's fork event
  const int event = wstatus >> 16;
  if (event == PTRACE_EVENT_EXIT) {
    // Let it go: a traced process that is not ours would wait for our wait before its parent could
    // reap it, and a parent that polls for its end (a pidfd) would spin meanwhile. Killed processes
    // stop here too.
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    traced_.erase(pid);
    started_.erase(pid);
    fail_at_exit_.erase(pid);
    return true;
  }
  if (cut_) {
    ::kill(pid, SIGKILL);
    return true;
  }
  if (event == PTRACE_EVENT_SECCOMP) {
    bool go_on = OnSeccomp(pid);
    if (cut_) {
      KillAll();
      return true;
    }
    if (go_on) Continue(pid, 0);
  } else if (event == 0 && WSTOPSIG(wstatus) == (SIGTRAP | 0x80)) {
    // The exit of a call that ran and must report a failure (a close whose write-back failed).
    auto it = fail_at_exit_.find(pid);
    user_regs_struct regs{};
    if (it != fail_at_exit_.end() && ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
      regs.rax = static_cast<unsigned long long>(-static_cast<long long>(it->second));
      ::ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    }
    if (it != fail_at_exit_.end()) fail_at_exit_.erase(it);
    Continue(pid, 0);
  } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
    unsigned long child = 0;
    if (::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) traced_.insert(static_cast<pid_t>(child));
    Continue(pid, 0);
  } else if (event != 0) {
    Continue(pid, 0);  // exec and the rest
  } else if (WSTOPSIG(wstatus) == SIGSTOP && !started_.count(pid)) {
    started_.insert(pid);  // the stop every traced newcomer starts with
    Continue(pid, 0);
  } else {
    started_.insert(pid);
    Continue(pid, WSTOPSIG(wstatus));  // a signal for the process: deliver it
  }
  return true;
}

bool ActionTracer::OnCall(pid_t pid, std::size_t index, const std::uint64_t *args) {
  if (index >= KindCalls().size()) return true;
  const KindCall &c = KindCalls()[index];
  std::string target;
  if (c.how == CallTarget::kFd) {
    std::string link = Format("/proc/%d/fd/%ld", pid, Signed32(args[c.fd]));
    struct stat st;
    if (::stat(link.c_str(), &st) != 0 || ignored_.count({st.st_dev, st.st_ino})) return true;
    // Stored data only: files and disks, and the folders whose entries a sync or a mode change makes durable.
    bool folder_ok = c.kind == kCallSync || c.kind == kCallChmod || c.kind == kCallChown;
    if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISDIR(st.st_mode) && folder_ok))) return true;
    // A close reports the failed write-back of what was written through it: a descriptor open for writing.
    if (c.kind == kCallClose && !OpenForWriting(pid, Signed32(args[c.fd]))) return true;
    target = ReadLink(link);
  } else {
    long dirfd = c.dirfd >= 0 ? Signed32(args[c.dirfd]) : AT_FDCWD;
    target = Resolve(pid, ReadString(pid, args[c.path]), dirfd);
    struct stat st;
    if (c.how == CallTarget::kCreateOpen && ::stat(target.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || ignored_.count({st.st_dev, st.st_ino})))
      return true;  // ">> /dev/null"
  }
  if (Simulator(target)) return true;
  if (on_path_call_ && (c.kind & path_call_kinds_)) on_path_call_(count_, {target});
  if (!(c.kind & calls_.kinds)) return true;  // handed over for the hook only
  ++call_count_;
  std::string line = Format("%ld %d %s %s %s", call_count_, pid, Printable(Comm(pid)).c_str(), c.name, Printable(target).c_str());
  Record(calls_fd_, line + "\n");
  if (calls_.first == 0 || call_count_ < calls_.first || call_count_ - calls_.first >= calls_.count) return true;
  if (++calls_failed_ == 1) first_failed_call_ = line;
  Record(failed_fd_, "call " + line + " -> " + ErrnoName(calls_.error) + "\n");
  if (c.kind == kCallClose) {
    // close releases the descriptor even when it fails: let it run and change what it returns.
    fail_at_exit_[pid] = calls_.error;
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    return false;
  }
  Fail(pid, calls_.error);
  return true;
}

bool ActionTracer::OnSeccomp(pid_t pid) {
  __ptrace_syscall_info info{};
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0 ||
      info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
    return true;
  }
  if (info.seccomp.ret_data >= kKindBase) return OnCall(pid, info.seccomp.ret_data - kKindBase, info.seccomp.args);
  if (info.seccomp.ret_data >= ActionCalls().size()) return true;
  const Call &c = ActionCalls()[info.seccomp.ret_data];
  const auto *args = info.seccomp.args;
  std::string call = c.name, target;
  std::vector<std::string> paths;  // what the action changes: its target, and a rename's new name
  auto regular_target = [&](long fd) {
    std::string link = Format("/proc/%d/fd/%ld", pid, fd);
    struct stat st;
    if (::stat(link.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return false;
    if (ignored_.count({st.st_dev, st.st_ino})) return false;
    target = ReadLink(link);
    return !Simulator(target);
  };
  switch (c.kind) {
    case ActionTarget::kFd:
      if (!regular_target(Signed32(args[c.fd]))) return true;
      break;
    case ActionTarget::kMtdIoctl: {
      auto code = static_cast<std::uint32_t>(args[1]);
      for (const auto &m : MtdRequests()) {
        if (m.code == code) call += std::string(" ") + m.name;
      }
      if (!regular_target(Signed32(args[0]))) return true;
      break;
    }
    case ActionTarget::kPath:
    case ActionTarget::kRename:
    case ActionTarget::kOpenTrunc: {
      long dirfd = c.dirfd >= 0 ? Signed32(args[c.dirfd]) : AT_FDCWD;
      target = Resolve(pid, ReadString(pid, args[c.path]), dirfd);
      if (Simulator(target)) return true;
      if (c.kind == ActionTarget::kOpenTrunc) {
        // Truncating a device, a pipe or a terminal ("> /dev/null") changes nothing that is stored.
        struct stat st;
        if (::stat(target.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || ignored_.count({st.st_dev, st.st_ino}))) return true;
      }
      if (c.kind == ActionTarget::kRename) {
        long dirfd2 = c.dirfd2 >= 0 ? Signed32(args[c.dirfd2]) : AT_FDCWD;
        const std::string to = Resolve(pid, ReadString(pid, args[c.path2]), dirfd2);
        paths.push_back(to);
        target += " -> " + to;
      }
      break;
    }
  }
  paths.insert(paths.begin(), target.substr(0, target.find(" -> ")));
  ++count_;
  if (on_action_) on_action_(count_, paths);
  std::string line = Format("%ld %d %s %s %s", count_, pid, Printable(Comm(pid)).c_str(), call.c_str(),
                            Printable(target).c_str());
  // The write after a short one, through the same descriptor of the same file.
  auto shortened = c.kind == ActionTarget::kFd ? shortened_.find({pid, Signed32(args[c.fd])}) : shortened_.end();
  if (shortened != shortened_.end() && shortened->second != target) shortened = shortened_.end();
  if (cut_at_ > 0 && count_ == cut_at_) {
    cut_ = true;
    cut_line_ = line;
  } else if (shortened != shortened_.end()) {
    shortened_.erase(shortened);
    Fail(pid, failure_.error);
    Record(failed_fd_, line + " -> " + ErrnoName(failure_.error) + "\n");
  } else if (failure_.first > 0 && count_ >= failure_.first && count_ - failure_.first < failure_.count) {
    std::string outcome = ErrnoName(failure_.error);
    std::uint64_t landed = 0;
    if (failure_.short_write && c.count >= 0 && Shorten(pid, c.count, args[c.count], &landed)) {
      outcome = Format("short write of %llu of %llu bytes", static_cast<unsigned long long>(landed),
                       static_cast<unsigned long long>(args[c.count]));
      shortened_[{pid, Signed32(args[c.fd])}] = target;
      if (failed_ == 0) first_outcome_ = outcome;
    } else {
      Fail(pid, failure_.error);
    }
    if (++failed_ == 1) first_failed_line_ = line;
    Record(failed_fd_, line + " -> " + outcome + "\n");
  }
  Record(log_fd_, line + "\n");
  return true;
}

}  // namespace zmxsim
