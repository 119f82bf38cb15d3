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
  int count = -1;  // the byte count, which a short write lowers
};

// The appliance's own programs are 32-bit x86, the simulator's and the build's 64-bit.
const Call kCalls[] = {
    {"write", 1, 4, Kind::kFd, 0, -1, -1, -1, -1, -1, 2},
    {"pwrite64", 18, 181, Kind::kFd, 0, -1, -1, -1, -1, -1, 2},
    {"writev", 20, 146, Kind::kFd, 0},
    {"pwritev", 296, 334, Kind::kFd, 0},
    {"pwritev2", 328, 379, Kind::kFd, 0},
    {"ftruncate", 77, 93, Kind::kFd, 0},
    {"ftruncate64", -1, 194, Kind::kFd, 0},
    {"fallocate", 285, 324, Kind::kFd, 0},
    {"sendfile", 40, 187, Kind::kFd, 0, -1, -1, -1, -1, -1, 3},
    {"sendfile64", -1, 239, Kind::kFd, 0, -1, -1, -1, -1, -1, 3},
    {"copy_file_range", 326, 377, Kind::kFd, 2, -1, -1, -1, -1, -1, 4},
    {"splice", 275, 313, Kind::kFd, 2, -1, -1, -1, -1, -1, 4},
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

// Calls that are not actions, seen by the tracer only when their kind is asked for.
enum class How {
  kFd,          // acts on the descriptor in arg `fd`
  kPath,        // acts on the path in arg `path` (relative to `dirfd`, if any)
  kCreateOpen,  // open/openat with O_CREAT and without O_TRUNC: tested inside the action's block
};

struct KindCall {
  const char *name;
  int nr64, nr32;
  CallKind kind;
  How how;
  int fd = -1, path = -1, dirfd = -1;
};

const KindCall kKindCalls[] = {
    {"fsync", 74, 118, kCallSync, How::kFd, 0},
    {"fdatasync", 75, 148, kCallSync, How::kFd, 0},
    {"syncfs", 306, 344, kCallSync, How::kFd, 0},
    {"sync_file_range", 277, 314, kCallSync, How::kFd, 0},
    {"mkdir", 83, 39, kCallMkdir, How::kPath, -1, 0},
    {"mkdirat", 258, 296, kCallMkdir, How::kPath, -1, 1, 0},
    {"open", 2, 5, kCallCreate, How::kCreateOpen, -1, 0},
    {"openat", 257, 295, kCallCreate, How::kCreateOpen, -1, 1, 0},
    {"link", 86, 9, kCallLink, How::kPath, -1, 1},
    {"linkat", 265, 303, kCallLink, How::kPath, -1, 3, 2},
    {"symlink", 88, 83, kCallSymlink, How::kPath, -1, 1},
    {"symlinkat", 266, 304, kCallSymlink, How::kPath, -1, 2, 1},
    {"chmod", 90, 15, kCallChmod, How::kPath, -1, 0},
    {"fchmod", 91, 94, kCallChmod, How::kFd, 0},
    {"fchmodat", 268, 306, kCallChmod, How::kPath, -1, 1, 0},
    {"fchmodat2", 452, 452, kCallChmod, How::kPath, -1, 1, 0},
    {"chown", 92, 182, kCallChown, How::kPath, -1, 0},
    {"lchown", 94, 16, kCallChown, How::kPath, -1, 0},
    {"chown32", -1, 212, kCallChown, How::kPath, -1, 0},
    {"lchown32", -1, 198, kCallChown, How::kPath, -1, 0},
    {"fchown", 93, 95, kCallChown, How::kFd, 0},
    {"fchown32", -1, 207, kCallChown, How::kFd, 0},
    {"fchownat", 260, 298, kCallChown, How::kPath, -1, 1, 0},
    {"read", 0, 3, kCallRead, How::kFd, 0},
    {"pread64", 17, 180, kCallRead, How::kFd, 0},
    {"readv", 19, 145, kCallRead, How::kFd, 0},
    {"preadv", 295, 333, kCallRead, How::kFd, 0},
    {"preadv2", 327, 378, kCallRead, How::kFd, 0},
    {"close", 3, 6, kCallClose, How::kFd, 0},
};
constexpr std::size_t kKindCallCount = sizeof kKindCalls / sizeof kKindCalls[0];
// The filter's data for a kind call: kKindBase + its index (below: an action's index).
constexpr std::uint32_t kKindBase = 64;
static_assert(kCallCount < kKindBase);

const struct {
  const char *name;
  CallKind kind;
} kKindNames[] = {{"sync", kCallSync},   {"mkdir", kCallMkdir}, {"create", kCallCreate},
                  {"link", kCallLink},   {"symlink", kCallSymlink}, {"chmod", kCallChmod},
                  {"chown", kCallChown}, {"read", kCallRead},   {"close", kCallClose}};

// The create entry of an opening call, when creating opens are counted.
int CreateIndex(const Call &c, unsigned kinds) {
  if (!(kinds & kCallCreate)) return -1;
  for (std::size_t i = 0; i < kKindCallCount; ++i) {
    if (kKindCalls[i].how == How::kCreateOpen && std::strcmp(kKindCalls[i].name, c.name) == 0) return static_cast<int>(i);
  }
  return -1;
}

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
std::vector<sock_filter> CallBlock(const Call &c, int nr, std::size_t index, unsigned kinds) {
  const std::uint32_t trace = SECCOMP_RET_TRACE | static_cast<std::uint32_t>(index);
  std::vector<sock_filter> body;
  const int create = c.kind == Kind::kOpenTrunc && c.flags >= 0 ? CreateIndex(c, kinds) : -1;
  if (c.kind == Kind::kMtdIoctl) {
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(1)));
    for (std::size_t i = 0; i < kMtdCount; ++i)
      body.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMtdRequests[i].code, static_cast<std::uint8_t>(kMtdCount - i), 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  } else if (create >= 0) {
    // O_TRUNC: an action; else O_CREAT: a creating open.
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(c.flags)));
    body.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TRUNC, 3, 0));
    body.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | (kKindBase + static_cast<std::uint32_t>(create))));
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

bool Program(std::vector<sock_filter> *p, unsigned kinds) {
  for (const Arch &a : kArches) {
    std::vector<sock_filter> block;
    for (std::size_t i = 0; i < kCallCount; ++i) {
      int nr = a.is32 ? kCalls[i].nr32 : kCalls[i].nr64;
      if (nr < 0) continue;
      auto b = CallBlock(kCalls[i], nr, i, kinds);
      block.insert(block.end(), b.begin(), b.end());
    }
    for (std::size_t i = 0; i < kKindCallCount; ++i) {
      const KindCall &c = kKindCalls[i];
      int nr = a.is32 ? c.nr32 : c.nr64;
      if (nr < 0 || !(kinds & c.kind) || c.how == How::kCreateOpen) continue;
      block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
      block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | (kKindBase + static_cast<std::uint32_t>(i))));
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
    unsigned kind = 0;
    for (const auto &k : kKindNames) {
      if (name == k.name) kind = k.kind;
    }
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
  if (!Program(&program, call_kinds)) {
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
  if (index >= kKindCallCount) return true;
  const KindCall &c = kKindCalls[index];
  std::string target;
  if (c.how == How::kFd) {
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
    if (c.how == How::kCreateOpen && ::stat(target.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || ignored_.count({st.st_dev, st.st_ino})))
      return true;  // ">> /dev/null"
  }
  if (Simulator(target)) return true;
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
  if (info.seccomp.ret_data >= kCallCount) return true;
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
      if (!regular_target(Signed32(args[c.fd]))) return true;
      break;
    case Kind::kMtdIoctl: {
      auto code = static_cast<std::uint32_t>(args[1]);
      for (const auto &m : kMtdRequests) {
        if (m.code == code) call += std::string(" ") + m.name;
      }
      if (!regular_target(Signed32(args[0]))) return true;
      break;
    }
    case Kind::kPath:
    case Kind::kRename:
    case Kind::kOpenTrunc: {
      long dirfd = c.dirfd >= 0 ? Signed32(args[c.dirfd]) : AT_FDCWD;
      target = Resolve(pid, ReadString(pid, args[c.path]), dirfd);
      if (Simulator(target)) return true;
      if (c.kind == Kind::kOpenTrunc) {
        // Truncating a device, a pipe or a terminal ("> /dev/null") changes nothing that is stored.
        struct stat st;
        if (::stat(target.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || ignored_.count({st.st_dev, st.st_ino}))) return true;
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
  // The write after a short one, through the same descriptor of the same file.
  auto shortened = c.kind == Kind::kFd ? shortened_.find({pid, Signed32(args[c.fd])}) : shortened_.end();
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
