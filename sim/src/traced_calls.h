// The system calls that the action tracer sees (`zmxsim run --count-actions`, `--cut-at`, `--fail-at`,
// `--fail-call`, `--count-calls`), what each acts on, and the seccomp filter that hands them to the tracer.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "action_trace.h"

namespace zmxsim {

// What an action's call acts on, and so how the tracer finds its target.
enum class ActionTarget {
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
  ActionTarget kind;
  int fd = -1, path = -1, dirfd = -1, path2 = -1, dirfd2 = -1, flags = -1;
  int count = -1;  // the byte count, which a short write lowers
};

// Calls that are not actions, seen by the tracer only when their kind is asked for: how it finds what
// they act on.
enum class CallTarget {
  kFd,          // acts on the descriptor in arg `fd`
  kPath,        // acts on the path in arg `path` (relative to `dirfd`, if any)
  kCreateOpen,  // open/openat with O_CREAT and without O_TRUNC: tested inside the action's block
};

struct KindCall {
  const char *name;
  int nr64, nr32;
  CallKind kind;
  CallTarget how;
  int fd = -1, path = -1, dirfd = -1;
};

struct MtdRequest {
  std::uint32_t code;
  const char *name;
};

// The filter's data for an action's call is its index in ActionCalls(); for another call, kKindBase plus
// its index in KindCalls().
inline constexpr std::uint32_t kKindBase = 64;

std::span<const Call> ActionCalls();
std::span<const KindCall> KindCalls();
// Requests that erase, write, lock or move flash (MEMGETINFO and the other reads are not actions).
std::span<const MtdRequest> MtdRequests();
// The CallKind named "sync", "mkdir", ...; 0 for an unknown name.
unsigned CallKindNamed(std::string_view name);

// The filter that traces every action's call and the calls of `kinds` (CallKind bits), and allows the
// rest. False when it does not fit the filter's jumps.
[[nodiscard]] bool TraceFilterProgram(unsigned kinds, std::vector<sock_filter> *program);

}  // namespace zmxsim
