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
  // Read from the stream as a scanf number would be: leading white space of any length, then the digits.
  std::FILE *in = file.get();
  int c = std::getc(in);
  while (c != EOF && std::isspace(c)) c = std::getc(in);
  if (c == '+') c = std::getc(in);
  // Anything that is not a plain positive id (sign, overflow) must never reach kill() as a group id.
  long long value = 0;
  bool digits = false;
  while (c != EOF && std::isdigit(c)) {
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return 0;
    digits = true;
    c = std::getc(in);
  }
  if (!digits) return 0;
  return static_cast<pid_t>(value);
}
