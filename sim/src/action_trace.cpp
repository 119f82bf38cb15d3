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
#include <cstring>

#include "faults.h"
#include "util.h"

namespace zmxsim {
namespace {

// How the tracer finds what a call acts on.
enum class Kind {
  kFd,         // writes through the descriptor in arg `fd`
  kMtdIoctl,   // an MTD request that changes the flash (arg 0 is the descriptor)
  kPath,       // changes the path in arg `path` (relative to the directory descriptor `dirfd`, if any)
  kRename,     // moves `path` (at `dirfd`) to `path2` (at `dirfd2`)
  kOpenTrunc,  // opens `path` with O_TRUNC in arg `flags` (always, when flags is -1: creat)
};

struct Call {
  const char *name;
  int nr64;  // x86-64 number, -1: none
  int nr32;  // i386 number, -1: none
  Kind kind;
  int fd = -1, path = -1, dirfd = -1, path2 = -1, dirfd2 = -1, flags = -1;
};

// The appliance's own programs are 32-bit x86, the simulator's and the build's 64-bit.
const Call kCalls[] = {
    {"write", 1, 4, Kind::kFd, 0},
    {"pwrite64", 18, 181, Kind::kFd, 0},
    {"writev", 20, 146, Kind::kFd, 0},
    {"pwritev", 296, 334, Kind::kFd, 0},
    {"pwritev2", 328, 379, Kind::kFd, 0},
    {"ftruncate", 77, 93, Kind::kFd, 0},
    {"ftruncate64", -1, 194, Kind::kFd, 0},
    {"fallocate", 285, 324, Kind::kFd, 0},
    {"sendfile", 40, 187, Kind::kFd, 0},
    {"sendfile64", -1, 239, Kind::kFd, 0},
    {"copy_file_range", 326, 377, Kind::kFd, 2},
    {"splice", 275, 313, Kind::kFd, 2},
    {"ioctl", 16, 54, Kind::kMtdIoctl, 0},
    {"rename", 82, 38, Kind::kRename, -1, 0, -1, 1},
    {"renameat", 264, 302, Kind::kRename, -1, 1, 0, 3, 2},
    {"renameat2", 316, 353, Kind::kRename, -1, 1, 0, 3, 2},
    {"unlink", 87, 10, Kind::kPath, -1, 0},
    {"unlinkat", 263, 301, Kind::kPath, -1, 1, 0},
    {"rmdir", 84, 40, Kind::kPath, -1, 0},
    {"truncate", 76, 92, Kind::kPath, -1, 0},
    {"truncate64", -1, 193, Kind::kPath, -1, 0},
    {"open", 2, 5, Kind::kOpenTrunc, -1, 0, -1, -1, -1, 1},
    {"openat", 257, 295, Kind::kOpenTrunc, -1, 1, 0, -1, -1, 2},
    {"creat", 85, 8, Kind::kOpenTrunc, -1, 0},
};
constexpr std::size_t kCallCount = sizeof kCalls / sizeof kCalls[0];

struct MtdRequest {
  std::uint32_t code;
  const char *name;
};
// Requests that erase, write, lock or move flash (MEMGETINFO and the other reads are not actions).
const MtdRequest kMtdRequests[] = {
    {0x40084D02, "MEMERASE"},     {0x40104D14, "MEMERASE64"},   {0x40084D05, "MEMLOCK"},
    {0x40084D06, "MEMUNLOCK"},    {0xC0304D18, "MEMWRITE"},     {0x40084D16, "SETGEOMETRY"},
    {0x401C4D17, "SETFISENTRY"},
};
constexpr std::size_t kMtdCount = sizeof kMtdRequests / sizeof kMtdRequests[0];

struct Arch {
  std::uint32_t audit;
  bool is32;
};
#if defined(__x86_64__)
constexpr Arch kArches[] = {{AUDIT_ARCH_X86_64, false}, {AUDIT_ARCH_I386, true}};
#elif defined(__i386__)
constexpr Arch kArches[] = {{AUDIT_ARCH_I386, true}};
#else
#error "the action tracer knows the system call numbers of x86 only"
#endif

constexpr std::uint32_t kArgLow(int n) {
  // The low 32 bits of argument n (little-endian).
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(n));
}

// One call's test: the number, then whatever decides whether the tracer sees it.
std::vector<sock_filter> CallBlock(const Call &c, int nr, std::size_t index) {
  const std::uint32_t trace = SECCOMP_RET_TRACE | static_cast<std::uint32_t>(index);
  std::vector<sock_filter> body;
  if (c.kind == Kind::kMtdIoctl) {
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(1)));
    for (std::size_t i = 0; i < kMtdCount; ++i)
      body.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMtdRequests[i].code, static_cast<std::uint8_t>(kMtdCount - i), 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  } else if (c.kind == Kind::kOpenTrunc && c.flags >= 0) {
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(c.flags)));
    body.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TRUNC, 1, 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  body.push_back(BPF_STMT(BPF_RET | BPF_K, trace));
  std::vector<sock_filter> block = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0,
                                             static_cast<std::uint8_t>(body.size()))};
  block.insert(block.end(), body.begin(), body.end());
  return block;
}

bool Program(std::vector<sock_filter> *p) {
  for (const Arch &a : kArches) {
    std::vector<sock_filter> block;
    for (std::size_t i = 0; i < kCallCount; ++i) {
      int nr = a.is32 ? kCalls[i].nr32 : kCalls[i].nr64;
      if (nr < 0) continue;
      auto b = CallBlock(kCalls[i], nr, i);
      block.insert(block.end(), b.begin(), b.end());
    }
    block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (block.size() > 255) return false;
    p->push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p->push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.audit, 0, static_cast<std::uint8_t>(block.size())));
    p->insert(p->end(), block.begin(), block.end());
  }
  p->push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return true;
}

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

bool Simulator(const std::string &path) { return path.rfind("/.zmxsim/", 0) == 0; }

long Signed32(std::uint64_t v) { return static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); }

}  // namespace

bool ParseActionFailure(const std::string &text, ActionFailure *failure, std::string *error) {
  std::vector<std::string> fields = SplitOn(text, ':');
  uint64_t first = 0, count = 1;
  int err = EIO;
  bool ok = !fields.empty() && fields.size() <= 3 && ParseUint(fields[0], &first) && first > 0 && first <= 1000000000;
  if (ok && fields.size() > 1) ok = (err = ErrnoFromName(fields[1])) > 0;
  if (ok && fields.size() > 2) ok = ParseUint(fields[2], &count) && count > 0 && count <= 1000000000;
  if (!ok) {
    *error = Format("--fail-at needs N[:ERRNO[:K]] (an action number from 1, an errno name or number, a count "
                    "from 1), got '%s'", text.c_str());
    return false;
  }
  *failure = {static_cast<long>(first), static_cast<long>(count), err};
  return true;
}

bool ActionTraceChildInstall() {
  std::vector<sock_filter> program;
  if (!Program(&program)) {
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

ActionTracer::ActionTracer(long cut_at, ActionFailure failure, int log_fd, int failed_fd,
                           std::set<std::pair<dev_t, ino_t>> ignored)
    : cut_at_(cut_at), failure_(failure), log_fd_(log_fd), failed_fd_(failed_fd), ignored_(std::move(ignored)) {}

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
                 PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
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

// At a seccomp stop, a system call number of -1 skips the call, and the return register then holds what
// the call returns: the process sees the error as from the kernel, and nothing was written.
void ActionTracer::Fail(pid_t pid, const std::string &line) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return;
  regs.orig_rax = static_cast<unsigned long long>(-1LL);
  regs.rax = static_cast<unsigned long long>(-static_cast<long long>(failure_.error));
  if (::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) return;
  if (++failed_ == 1) first_failed_line_ = line;
  std::string record = line + " -> " + ErrnoName(failure_.error) + "\n";
  if (failed_fd_ >= 0 && ::write(failed_fd_, record.data(), record.size()) < 0) {
    // As with the actions' record: the run goes on without it.
  }
}

std::string ActionTracer::FailureSummary() const {
  if (failure_.first == 0) return "";
  const std::string err = ErrnoName(failure_.error);
  if (failed_ == 0)
    return Format("the command ended after %ld actions, before the failure at %ld", count_, failure_.first);
  if (failure_.count == 1) return Format("action failed with %s: %s", err.c_str(), first_failed_line_.c_str());
  std::string how_many = failed_ == failure_.count ? std::to_string(failed_) : Format("%ld of %ld", failed_, failure_.count);
  return Format("%s actions failed with %s from: %s", how_many.c_str(), err.c_str(), first_failed_line_.c_str());
}

bool ActionTracer::Handle(pid_t pid, int wstatus) {
  if (!WIFSTOPPED(wstatus)) {
    traced_.erase(pid);
    started_.erase(pid);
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
    return true;
  }
  if (cut_) {
    ::kill(pid, SIGKILL);
    return true;
  }
  if (event == PTRACE_EVENT_SECCOMP) {
    OnSeccomp(pid);
    if (cut_) {
      KillAll();
      return true;
    }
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

void ActionTracer::OnSeccomp(pid_t pid) {
  __ptrace_syscall_info info{};
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0 ||
      info.op != PTRACE_SYSCALL_INFO_SECCOMP || info.seccomp.ret_data >= kCallCount) {
    return;
  }
  const Call &c = kCalls[info.seccomp.ret_data];
  const auto *args = info.seccomp.args;
  std::string call = c.name, target;
  auto regular_target = [&](long fd) {
    std::string link = Format("/proc/%d/fd/%ld", pid, fd);
    struct stat st;
    if (::stat(link.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return false;
    if (ignored_.count({st.st_dev, st.st_ino})) return false;
    target = ReadLink(link);
    return !Simulator(target);
  };
  switch (c.kind) {
    case Kind::kFd:
      if (!regular_target(Signed32(args[c.fd]))) return;
      break;
    case Kind::kMtdIoctl: {
      auto code = static_cast<std::uint32_t>(args[1]);
      for (const auto &m : kMtdRequests) {
        if (m.code == code) call += std::string(" ") + m.name;
      }
      if (!regular_target(Signed32(args[0]))) return;
      break;
    }
    case Kind::kPath:
    case Kind::kRename:
    case Kind::kOpenTrunc: {
      long dirfd = c.dirfd >= 0 ? Signed32(args[c.dirfd]) : AT_FDCWD;
      target = Resolve(pid, ReadString(pid, args[c.path]), dirfd);
      if (Simulator(target)) return;
      if (c.kind == Kind::kOpenTrunc) {
        // Truncating a device, a pipe or a terminal ("> /dev/null") changes nothing that is stored.
        struct stat st;
        if (::stat(target.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || ignored_.count({st.st_dev, st.st_ino}))) return;
      }
      if (c.kind == Kind::kRename) {
        long dirfd2 = c.dirfd2 >= 0 ? Signed32(args[c.dirfd2]) : AT_FDCWD;
        target += " -> " + Resolve(pid, ReadString(pid, args[c.path2]), dirfd2);
      }
      break;
    }
  }
  ++count_;
  if (on_action_) on_action_(count_);
  std::string line = Format("%ld %d %s %s %s", count_, pid, Printable(Comm(pid)).c_str(), call.c_str(),
                            Printable(target).c_str());
  if (cut_at_ > 0 && count_ == cut_at_) {
    cut_ = true;
    cut_line_ = line;
  } else if (failure_.first > 0 && count_ >= failure_.first && count_ - failure_.first < failure_.count) {
    Fail(pid, line);
  }
  line += "\n";
  if (log_fd_ >= 0 && ::write(log_fd_, line.data(), line.size()) < 0) {
    // The record is for the reader's convenience; the run goes on without it.
  }
}

}  // namespace zmxsim
