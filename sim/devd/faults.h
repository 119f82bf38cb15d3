// Fault plans of the device daemon: which request of which device fails or goes wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zmxsim {

enum class FaultOp { kErase, kWrite, kRead, kGeometry, kFisEntry, kClock, kSchedule, kCommand };
enum class FaultAction { kFail, kCorrupt };

struct FaultRule {
  FaultOp op = FaultOp::kErase;
  std::string target;  // "mtdN" or "*" for flash requests; empty for BIOS requests
  std::uint64_t nth = 0;
  bool and_later = false;  // "N+": the N-th and every later one
  FaultAction action = FaultAction::kFail;
  int error = 0;           // errno of a failure
  std::uint64_t at = 0;    // read/write: the byte offset in the device that the fault hits
  std::string text;        // the line as written, for the records
  std::uint64_t fired_in = 0;  // read/write: pass in which it last fired, so it fires once per pass
};

const char *FaultOpName(FaultOp op);

// Parses a plan file. A missing file is an empty plan; a malformed line fails with "path:line: why".
// The flash plan takes erase/write/read/geometry/fisentry lines, the BIOS plan clock/schedule/command.
bool FaultPlanLoad(const std::string &path, bool bios, std::vector<FaultRule> *rules, std::string *err);

bool FaultCountMatches(const FaultRule &rule, std::uint64_t count);

// DIR/faults/syscall405: how the vendor system call 405 is answered, by its first argument.
struct Syscall405Rule {
  bool any = false;
  std::uint32_t arg = 0;
  int result = 0;  // 0: the call returns 0; an errno: it fails with it; kSyscallKernel: the kernel answers
};
inline constexpr int kSyscallKernel = -1;
bool Syscall405PlanLoad(const std::string &path, std::vector<Syscall405Rule> *rules, std::string *err);
// The rule for a call with this first argument: its result, or kSyscallKernel when none matches.
int Syscall405Answer(const std::vector<Syscall405Rule> &rules, std::uint64_t arg);

// "EIO", "ENOSPC", ... or a number; 0 when unknown.
int ErrnoFromName(std::string_view name);
std::string ErrnoName(int error);

}  // namespace zmxsim
