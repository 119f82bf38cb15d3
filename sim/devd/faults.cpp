/*
 * Parses the two fault plan files that the device daemon reads and answers questions against them.
 * FaultPlanLoad turns each line into a FaultRule, and the kOps table decides three things: which
 * requests belong to the flash plan and which to the BIOS plan, which requests accept "corrupt",
 * and which accept "at OFFSET". FaultCountMatches then tests a rule against the running count of a
 * request. Syscall405PlanLoad and Syscall405Answer do the same for the per-argument answers to
 * system call 405. In both loaders a missing file means an empty plan.
 */
#include "faults.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/raii.h"
#include "flash_model.h"

namespace zmxsim {
namespace {

// bios puts the request in the BIOS plan rather than the flash plan, corruptible allows "corrupt"
// besides "fail", and has_offset allows a trailing "at OFFSET".
struct OpName {
  const char *name;
  FaultOp op;
  bool bios;
  bool corruptible;
  bool has_offset;
};

constexpr OpName kOps[] = {
    {"erase", FaultOp::kErase, false, true, false},       {"write", FaultOp::kWrite, false, true, true},
    {"read", FaultOp::kRead, false, true, true},          {"geometry", FaultOp::kGeometry, false, false, false},
    {"fisentry", FaultOp::kFisEntry, false, false, false}, {"clock", FaultOp::kClock, true, false, false},
    {"schedule", FaultOp::kSchedule, true, false, false},  {"command", FaultOp::kCommand, true, false, false},
};

// Splits on spaces, tabs and CRs and never yields an empty word, so "  a\tb " gives {"a", "b"}.
// The views point into the caller's buffer.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    auto e = line.find_first_of(" \t\r");
    words.push_back(line.substr(0, e));
    if (e == std::string_view::npos) break;
    line.remove_prefix(e);
  }
  return words;
}

// Accepts "*" or "mtd" followed only by decimal digits whose value is below kMaxMtdDevices. For
// example "mtd15" passes, while "mtd16", "mtd" and "mtd1k" fail. The digit loop runs first because
// ParseSize alone would also take size suffixes.
bool IsDeviceName(std::string_view t) {
  if (t == "*") return true;
  if (t.size() < 4 || t.substr(0, 3) != "mtd") return false;
  std::uint64_t n = 0;
  for (char c : t.substr(3))
    if (c < '0' || c > '9') return false;
  return ParseSize(t.substr(3), &n) && n < kMaxMtdDevices;
}

}  // namespace

// Linear lookup in kOps; a value missing from the table yields "?".
const char *FaultOpName(FaultOp op) {
  for (const auto &o : kOps)
    if (o.op == op) return o.name;
  return "?";
}

// A plain decimal counts only from 1 to 4095. "0x5" passes ParseSize but fails the digit test,
// then finds no symbolic name, so it gives 0. Names are compared with glibc's strerrorname_np for
// errno 1 to 133.
int ErrnoFromName(std::string_view name) {
  std::uint64_t n = 0;
  if (ParseSize(name, &n) && name.find_first_not_of("0123456789") == std::string_view::npos)
    return n > 0 && n < 4096 ? static_cast<int>(n) : 0;
  for (int e = 1; e < 134; ++e) {
    const char *s = strerrorname_np(e);
    if (s && name == s) return e;
  }
  return 0;
}

// Falls back to the decimal number when glibc has no name for the value.
std::string ErrnoName(int error) {
  const char *s = strerrorname_np(error);
  return s ? s : std::to_string(error);
}

// A plain "N" fires only on the N-th request, while "N+" fires on the N-th and on every later one.
bool FaultCountMatches(const FaultRule &rule, std::uint64_t count) {
  return rule.and_later ? count >= rule.nth : count == rule.nth;
}

// Rules parsed before a bad line stay in *rules when the load fails.
bool FaultPlanLoad(const std::string &path, bool bios, std::vector<FaultRule> *rules, std::string *err) {
  rules->clear();
  UniqueFile f(std::fopen(path.c_str(), "re"));
  if (!f) {
    if (errno == ENOENT) return true;
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  char buf[512];
  int lineno = 0;
  while (std::fgets(buf, sizeof buf, f.get())) {
    ++lineno;
    // Everything from the first '#' on is a comment.
    std::string_view line(buf, std::strcspn(buf, "\n#"));
    auto words = Words(line);
    if (words.empty()) continue;
    auto bad = [&](const std::string &why) {
      *err = path + ":" + std::to_string(lineno) + ": " + why;
      return false;
    };
    const OpName *op = nullptr;
    // Both the name and the plan kind must match, so a BIOS request in the flash plan is reported
    // as unknown.
    for (const auto &o : kOps)
      if (words[0] == o.name && o.bios == bios) op = &o;
    if (!op)
      return bad("unknown request \"" + std::string(words[0]) + "\" (expected " +
                 (bios ? "clock, schedule or command)" : "erase, write, read, geometry or fisentry)"));
    FaultRule r;
    r.op = op->op;
    std::size_t i = 1;
    if (!bios) {
      if (words.size() <= i || !IsDeviceName(words[i])) return bad("expected a device mtd0..mtd15 or *");
      r.target = words[i++];
    }
    if (words.size() <= i) return bad("expected a count N or N+");
    std::string_view count = words[i++];
    // The size test leaves a lone "+" intact, so the digit check below rejects it.
    if (count.size() > 1 && count.back() == '+') {
      r.and_later = true;
      count.remove_suffix(1);
    }
    if (count.find_first_not_of("0123456789") != std::string_view::npos || !ParseSize(count, &r.nth) || r.nth == 0)
      return bad("count \"" + std::string(words[i - 1]) + "\" is not a number from 1 (optionally followed by +)");
    if (words.size() <= i) return bad("expected fail or corrupt");
    // "fail" defaults to EIO. The next word is an errno unless it is "at", so "fail at 0x200"
    // keeps EIO.
    if (words[i] == "fail") {
      r.action = FaultAction::kFail;
      r.error = EIO;
      ++i;
      if (i < words.size() && words[i] != "at") {
        r.error = ErrnoFromName(words[i]);
        if (!r.error) return bad("unknown error \"" + std::string(words[i]) + "\"");
        ++i;
      }
    } else if (words[i] == "corrupt" && op->corruptible) {
      r.action = FaultAction::kCorrupt;
      ++i;
    } else {
      return bad(std::string(op->corruptible ? "expected fail or corrupt" : "expected fail") + ", not \"" +
                 std::string(words[i]) + "\"");
    }
    // "at" on a request without offsets is not consumed here, so it is reported as unexpected.
    // "write mtd1 3+ corrupt at 0x200" gives nth 3, and_later, kCorrupt and at 0x200.
    if (i < words.size() && words[i] == "at" && op->has_offset) {
      if (i + 1 >= words.size() || !ParseSize(words[i + 1], &r.at)) return bad("expected an offset after at");
      i += 2;
    }
    if (i != words.size()) return bad("unexpected \"" + std::string(words[i]) + "\"");
    // words is non-empty, so find_first_not_of below cannot return npos.
    std::string_view text = line;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    r.text = std::string(text.substr(text.find_first_not_of(" \t")));
    rules->push_back(std::move(r));
  }
  return true;
}

bool Syscall405PlanLoad(const std::string &path, std::vector<Syscall405Rule> *rules, std::string *err) {
  rules->clear();
  UniqueFile f(std::fopen(path.c_str(), "re"));
  if (!f) {
    if (errno == ENOENT) return true;
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  char buf[256];
  int lineno = 0;
  while (std::fgets(buf, sizeof buf, f.get())) {
    ++lineno;
    auto words = Words(std::string_view(buf, std::strcspn(buf, "\n#")));
    if (words.empty()) continue;
    auto bad = [&](const std::string &why) {
      *err = path + ":" + std::to_string(lineno) + ": " + why;
      return false;
    };
    // Each line has exactly two words, ARG and RESULT.
    if (words.size() != 2) return bad("expected ARG RESULT (ARG a number or *, RESULT ok, kernel or an errno)");
    Syscall405Rule r;
    std::uint64_t arg = 0;
    r.any = words[0] == "*";
    if (!r.any && (words[0].find_first_not_of("0123456789") != std::string_view::npos || !ParseSize(words[0], &arg) ||
                   arg > UINT32_MAX))
      return bad("argument \"" + std::string(words[0]) + "\" is not a number or *");
    r.arg = static_cast<std::uint32_t>(arg);
    if (words[1] == "ok") {
      r.result = 0;
    } else if (words[1] == "kernel") {
      r.result = kSyscallKernel;
    } else if ((r.result = ErrnoFromName(words[1])) == 0) {
      return bad("unknown result \"" + std::string(words[1]) + "\"");
    }
    rules->push_back(r);
  }
  return true;
}

// The first matching rule in file order wins, and only the low 32 bits of arg are compared, so
// 0x100000005 matches a rule for 5.
int Syscall405Answer(const std::vector<Syscall405Rule> &rules, std::uint64_t arg) {
  for (const auto &r : rules)
    if (r.any || r.arg == static_cast<std::uint32_t>(arg)) return r.result;
  return kSyscallKernel;
}

}  // namespace zmxsim
