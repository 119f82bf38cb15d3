// Questions about other processes: does one exist, which id does a pid file name.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "corelib/error.h"
#include "corelib/proc.h"
#include "corelib/raii.h"

int KLIBCProcAlive(pid_t pid) {
  // kill() with 0 or a negative id would ask about whole process groups.
  if (pid <= 0) return 0;
  if (kill(pid, 0) == 0 || errno == EPERM) return 1;
  return 0;
}

pid_t KLIBCProcPidFileGet(const char *path) {
  if (path == nullptr) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueFile file(std::fopen(path, "re"));
  if (!file) {
    KLIBC_ERR(ERR_OPEN_FAILED);
    return -1;
  }
  char text[64] = "";
  size_t cb = std::fread(text, 1, sizeof text - 1, file.get());
  text[cb] = '\0';

  const char *c = text;
  while (std::isspace(static_cast<unsigned char>(*c))) ++c;
  if (*c == '+') ++c;
  // Anything that is not a plain positive id (sign, overflow) must never reach kill() as a group id.
  long long value = 0;
  const char *digits = c;
  while (std::isdigit(static_cast<unsigned char>(*c))) {
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) return 0;
    ++c;
  }
  if (c == digits) return 0;
  return static_cast<pid_t>(value);
}
