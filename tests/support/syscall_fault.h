// Faults that a test cannot make with files alone (EMFILE at one particular open, EIO on a read): a
// seccomp filter that makes a system call fail with a chosen errno when one of its arguments, masked,
// has a chosen value. It lasts for the rest of the process and is inherited by its children, so install
// it in a forked child that only runs the code under test.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct SyscallFault {
  long nr;              // __NR_... of this architecture
  int arg;              // argument compared (0..5); -1 for every call
  std::uint32_t mask;   // applied to the argument's low 32 bits
  std::uint32_t value;  // the call fails when (argument & mask) == value
  int err;              // errno it fails with
};

#if defined(__x86_64__)
inline constexpr std::uint32_t kSyscallFaultArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr std::uint32_t kSyscallFaultArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kSyscallFaultArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t kSyscallFaultArch = 0;
#endif

// True when the filter is in place. Calls of another architecture (a 32-bit program started from a
// 64-bit one) are left alone.
inline bool InstallSyscallFaults(const std::vector<SyscallFault> &faults) {
  if (kSyscallFaultArch == 0) return false;
  // The low word of an argument (these architectures are little-endian).
  auto argLow = [](int n) { return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n); };
  std::vector<sock_filter> p = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSyscallFaultArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const SyscallFault &f : faults) {
    const std::uint32_t fail = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(f.err) & SECCOMP_RET_DATA);
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (f.arg < 0) {
      p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(f.nr), 0, 1));
      p.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
      continue;
    }
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(f.nr), 0, 4));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(f.arg)));
    p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, f.mask));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, f.value, 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
  }
  p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}
