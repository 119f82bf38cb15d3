#include "fast_time.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zmxsim {
namespace {

struct ArchSleeps {
  std::uint32_t arch;
  std::vector<std::uint32_t> calls;
};

// The sleeping calls of each architecture whose programs may run in the appliance (the appliance's
// own programs are 32-bit x86: nanosleep, clock_nanosleep and its 64-bit-time variant).
const std::vector<ArchSleeps> &Sleeps() {
  static const std::vector<ArchSleeps> sleeps = {
#if defined(__x86_64__)
      {AUDIT_ARCH_X86_64, {__NR_nanosleep, __NR_clock_nanosleep}},
      {AUDIT_ARCH_I386, {162, 267, 407}},
#elif defined(__i386__)
      {AUDIT_ARCH_I386, {162, 267, 407}},
#elif defined(__aarch64__)
      {AUDIT_ARCH_AARCH64, {__NR_nanosleep, __NR_clock_nanosleep}},
#else
#error "unknown architecture for the sleep filter"
#endif
  };
  return sleeps;
}

// Per architecture: a sleeping call returns 0 without reaching the kernel; everything else is allowed.
std::vector<sock_filter> Program() {
  constexpr std::uint32_t kAnswerAtOnce = SECCOMP_RET_ERRNO | 0;
  std::vector<sock_filter> p;
  for (const auto &a : Sleeps()) {
    std::vector<sock_filter> block = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (std::size_t i = 0; i < a.calls.size(); ++i) {
      auto toAnswer = static_cast<std::uint8_t>(a.calls.size() - i);
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.calls[i], toAnswer, 0));
    }
    block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    block.push_back(BPF_STMT(BPF_RET | BPF_K, kAnswerAtOnce));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.arch, 0, static_cast<std::uint8_t>(block.size())));
    p.insert(p.end(), block.begin(), block.end());
  }
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return p;
}

}  // namespace

bool FastTimeInstall() {
  std::vector<sock_filter> program = Program();
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
  // Without CAP_SYS_ADMIN the kernel takes a filter only from a process that cannot gain privileges.
  if (rc < 0 && errno == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
    rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
  return rc == 0;
}

}  // namespace zmxsim
