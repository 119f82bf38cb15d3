/*
 * Builds the seccomp filter that hands the action tracer its system calls, from three tables: the
 * action calls, other calls grouped by CallKind bits, and the MTD ioctl requests that count as
 * actions. For each arch the filter first tests the audit arch value, then runs one block per
 * action call and one per asked-for kind call. Each block tests the call number and either allows
 * the call or returns SECCOMP_RET_TRACE with the call's table index as data. Action indexes stay
 * below kKindBase and kind indexes are offset by it, so one data value tells the tracer both the
 * table and the entry.
 */
#include "traced_calls.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstring>

namespace zmxsim {
namespace {

// The appliance's own programs are 32-bit x86, the simulator's and the build's 64-bit.
const Call kCalls[] = {
    {"write", 1, 4, ActionTarget::kFd, 0, -1, -1, -1, -1, -1, 2},
    {"pwrite64", 18, 181, ActionTarget::kFd, 0, -1, -1, -1, -1, -1, 2},
    {"writev", 20, 146, ActionTarget::kFd, 0},
    {"pwritev", 296, 334, ActionTarget::kFd, 0},
    {"pwritev2", 328, 379, ActionTarget::kFd, 0},
    {"ftruncate", 77, 93, ActionTarget::kFd, 0},
    {"ftruncate64", -1, 194, ActionTarget::kFd, 0},
    {"fallocate", 285, 324, ActionTarget::kFd, 0},
    {"sendfile", 40, 187, ActionTarget::kFd, 0, -1, -1, -1, -1, -1, 3},
    {"sendfile64", -1, 239, ActionTarget::kFd, 0, -1, -1, -1, -1, -1, 3},
    {"copy_file_range", 326, 377, ActionTarget::kFd, 2, -1, -1, -1, -1, -1, 4},
    {"splice", 275, 313, ActionTarget::kFd, 2, -1, -1, -1, -1, -1, 4},
    {"ioctl", 16, 54, ActionTarget::kMtdIoctl, 0},
    {"rename", 82, 38, ActionTarget::kRename, -1, 0, -1, 1},
    {"renameat", 264, 302, ActionTarget::kRename, -1, 1, 0, 3, 2},
    {"renameat2", 316, 353, ActionTarget::kRename, -1, 1, 0, 3, 2},
    {"unlink", 87, 10, ActionTarget::kPath, -1, 0},
    {"unlinkat", 263, 301, ActionTarget::kPath, -1, 1, 0},
    {"rmdir", 84, 40, ActionTarget::kPath, -1, 0},
    {"truncate", 76, 92, ActionTarget::kPath, -1, 0},
    {"truncate64", -1, 193, ActionTarget::kPath, -1, 0},
    {"open", 2, 5, ActionTarget::kOpenTrunc, -1, 0, -1, -1, -1, 1},
    {"openat", 257, 295, ActionTarget::kOpenTrunc, -1, 1, 0, -1, -1, 2},
    {"creat", 85, 8, ActionTarget::kOpenTrunc, -1, 0},
};
// The count of action calls, used both to walk the table and to check it against kKindBase.
constexpr std::size_t kCallCount = sizeof kCalls / sizeof kCalls[0];
// Action data is the raw index, so any index of kKindBase or more would read as a kind call; with
// 24 entries this holds.
static_assert(kCallCount < kKindBase);

// The open and openat entries marked kCreateOpen get no block of their own in Program; they are
// reached only from the O_CREAT test inside the action block of the same name, found by
// CreateIndex.
const KindCall kKindCalls[] = {
    {"fsync", 74, 118, kCallSync, CallTarget::kFd, 0},
    {"fdatasync", 75, 148, kCallSync, CallTarget::kFd, 0},
    {"syncfs", 306, 344, kCallSync, CallTarget::kFd, 0},
    {"sync_file_range", 277, 314, kCallSync, CallTarget::kFd, 0},
    {"mkdir", 83, 39, kCallMkdir, CallTarget::kPath, -1, 0},
    {"mkdirat", 258, 296, kCallMkdir, CallTarget::kPath, -1, 1, 0},
    {"open", 2, 5, kCallCreate, CallTarget::kCreateOpen, -1, 0},
    {"openat", 257, 295, kCallCreate, CallTarget::kCreateOpen, -1, 1, 0},
    {"link", 86, 9, kCallLink, CallTarget::kPath, -1, 1},
    {"linkat", 265, 303, kCallLink, CallTarget::kPath, -1, 3, 2},
    {"symlink", 88, 83, kCallSymlink, CallTarget::kPath, -1, 1},
    {"symlinkat", 266, 304, kCallSymlink, CallTarget::kPath, -1, 2, 1},
    {"chmod", 90, 15, kCallChmod, CallTarget::kPath, -1, 0},
    {"fchmod", 91, 94, kCallChmod, CallTarget::kFd, 0},
    {"fchmodat", 268, 306, kCallChmod, CallTarget::kPath, -1, 1, 0},
    {"fchmodat2", 452, 452, kCallChmod, CallTarget::kPath, -1, 1, 0},
    {"chown", 92, 182, kCallChown, CallTarget::kPath, -1, 0},
    {"lchown", 94, 16, kCallChown, CallTarget::kPath, -1, 0},
    {"chown32", -1, 212, kCallChown, CallTarget::kPath, -1, 0},
    {"lchown32", -1, 198, kCallChown, CallTarget::kPath, -1, 0},
    {"fchown", 93, 95, kCallChown, CallTarget::kFd, 0},
    {"fchown32", -1, 207, kCallChown, CallTarget::kFd, 0},
    {"fchownat", 260, 298, kCallChown, CallTarget::kPath, -1, 1, 0},
    {"read", 0, 3, kCallRead, CallTarget::kFd, 0},
    {"pread64", 17, 180, kCallRead, CallTarget::kFd, 0},
    {"readv", 19, 145, kCallRead, CallTarget::kFd, 0},
    {"preadv", 295, 333, kCallRead, CallTarget::kFd, 0},
    {"preadv2", 327, 378, kCallRead, CallTarget::kFd, 0},
    {"close", 3, 6, kCallClose, CallTarget::kFd, 0},
};
constexpr std::size_t kKindCallCount = sizeof kKindCalls / sizeof kKindCalls[0];

const struct {
  const char *name;
  CallKind kind;
} kKindNames[] = {{"sync", kCallSync},   {"mkdir", kCallMkdir}, {"create", kCallCreate},
                  {"link", kCallLink},   {"symlink", kCallSymlink}, {"chmod", kCallChmod},
                  {"chown", kCallChown}, {"read", kCallRead},   {"close", kCallClose}};

// Matched against the low 32 bits of ioctl's request argument; any request not listed here is
// allowed without a trace stop.
const MtdRequest kMtdRequests[] = {
    {0x40084D02, "MEMERASE"},     {0x40104D14, "MEMERASE64"},   {0x40084D05, "MEMLOCK"},
    {0x40084D06, "MEMUNLOCK"},    {0xC0304D18, "MEMWRITE"},     {0x40084D16, "SETGEOMETRY"},
    {0x401C4D17, "SETFISENTRY"},
};
constexpr std::size_t kMtdCount = sizeof kMtdRequests / sizeof kMtdRequests[0];

// The create entry of an opening call, when creating opens are counted.
int CreateIndex(const Call &c, unsigned kinds) {
  // Returns the index in kKindCalls, which the filter adds to kKindBase; -1 keeps the open a plain
  // O_TRUNC test.
  if (!(kinds & kCallCreate)) return -1;
  for (std::size_t i = 0; i < kKindCallCount; ++i) {
    if (kKindCalls[i].how == CallTarget::kCreateOpen && std::strcmp(kKindCalls[i].name, c.name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// An audit arch value as seen in seccomp_data, and whether the nr32 column gives the call numbers
// for it.
struct Arch {
  std::uint32_t audit;
  bool is32;
};
#if defined(__x86_64__)
// A 64-bit host also runs 32-bit programs, so both arches get a section; the same number names
// different calls on each, which is why the arch is tested before any number.
constexpr Arch kArches[] = {{AUDIT_ARCH_X86_64, false}, {AUDIT_ARCH_I386, true}};
#elif defined(__i386__)
constexpr Arch kArches[] = {{AUDIT_ARCH_I386, true}};
#else
#error "the action tracer knows the system call numbers of x86 only"
#endif

// Offset of args[n] in seccomp_data: args starts at byte 16, so argument 1 is at 24.
constexpr std::uint32_t kArgLow(int n) {
  // The low 32 bits of argument n (little-endian).
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(n));
}

// One call's test: the number, then whatever decides whether the tracer sees it.
std::vector<sock_filter> CallBlock(const Call &c, int nr, std::size_t index, unsigned kinds) {
  const std::uint32_t trace = SECCOMP_RET_TRACE | static_cast<std::uint32_t>(index);
  std::vector<sock_filter> body;
  // creat has flags -1 and so is always traced as an action; open and openat get a create index
  // only when kCallCreate is among kinds.
  const int create = c.kind == ActionTarget::kOpenTrunc && c.flags >= 0 ? CreateIndex(c, kinds) : -1;
  if (c.kind == ActionTarget::kMtdIoctl) {
    // For ioctl the request is argument 1; argument 0 is the descriptor.
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(1)));
    for (std::size_t i = 0; i < kMtdCount; ++i)
      body.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMtdRequests[i].code, static_cast<std::uint8_t>(kMtdCount - i), 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  } else if (create >= 0) {
    // O_TRUNC: an action; else O_CREAT: a creating open.
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(c.flags)));
    // O_TRUNC wins even together with O_CREAT: jt = 3 skips the O_CREAT test, the allow and the
    // create return, reaching the action trace pushed after this branch.
    body.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TRUNC, 3, 0));
    // O_CREAT without O_TRUNC jumps over the allow to the create return, whose data is kKindBase
    // plus the kind entry's index.
    body.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | (kKindBase + static_cast<std::uint32_t>(create))));
  } else if (c.kind == ActionTarget::kOpenTrunc && c.flags >= 0) {
    body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(c.flags)));
    // Without O_TRUNC the open is allowed; with it the jump lands on the action trace.
    body.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TRUNC, 1, 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  // Every body ends with this return, so a call with no argument test is traced whenever its
  // number matches.
  body.push_back(BPF_STMT(BPF_RET | BPF_K, trace));
  // The number is reloaded in each block because an earlier body may have left an argument in the
  // accumulator; on a mismatch jf skips exactly the body and reaches the next block's load.
  std::vector<sock_filter> block = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0,
                                             static_cast<std::uint8_t>(body.size()))};
  block.insert(block.end(), body.begin(), body.end());
  return block;
}

// Appends one section per arch to *p, then a final allow that a call of any other arch reaches.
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
      // kCreateOpen entries are skipped here because their test already sits in the action blocks
      // of open and openat.
      if (nr < 0 || !(kinds & c.kind) || c.how == CallTarget::kCreateOpen) continue;
      block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      // Three instructions per kind call: load the number, and on a mismatch skip the trace
      // return.
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
      block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | (kKindBase + static_cast<std::uint32_t>(i))));
    }
    block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The arch test's jf is a uint8_t, so a section longer than 255 instructions could not be
    // jumped over.
    if (block.size() > 255) return false;
    p->push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // On another arch jf skips this whole section, landing on the next arch's test or the final
    // allow.
    p->push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.audit, 0, static_cast<std::uint8_t>(block.size())));
    p->insert(p->end(), block.begin(), block.end());
  }
  p->push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return true;
}

}  // namespace

std::span<const Call> ActionCalls() { return kCalls; }
std::span<const KindCall> KindCalls() { return kKindCalls; }
std::span<const MtdRequest> MtdRequests() { return kMtdRequests; }

// Unknown names give 0, which adds no bits to a kinds mask.
unsigned CallKindNamed(std::string_view name) {
  for (const auto &k : kKindNames) {
    if (name == k.name) return k.kind;
  }
  return 0;
}

// Appends to program rather than replacing it.
bool TraceFilterProgram(unsigned kinds, std::vector<sock_filter> *program) { return Program(program, kinds); }

}  // namespace zmxsim
