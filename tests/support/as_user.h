// An unprivileged user's steps inside a root test: the steps run in a forked child that drops to the user
// "nobody", so what they plant (links, FIFOs, files, directories) is owned and limited as an attacker's
// would be.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNogroupGid = 65534;

// Runs steps as nobody; true when the child dropped its privileges and steps returned true.
inline bool RunAsNobody(const std::function<bool()> &steps) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool dropped = setgroups(0, nullptr) == 0 && setgid(kNogroupGid) == 0 && setuid(kNobodyUid) == 0;
    _exit(dropped && steps() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
