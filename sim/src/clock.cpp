/*
 * Gives one run an appliance wall clock of its own. ParseRunClock turns the --clock text into
 * nanoseconds since the epoch, and RunClockSetup bind-mounts the clock library read-only into the
 * appliance root. RunClockApply, in the command's process, passes the offset from the host clock
 * through the environment and preloads that library. A RunClock with set false makes both later
 * calls do nothing.
 */
#include "clock.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util.h"

namespace zmxsim {
namespace {

constexpr char kLibrary[] = "libzmxsim-clock.so";
constexpr char kInsidePath[] = "/.zmxsim/libzmxsim-clock.so";

// Prepends value to the ':'-separated list in the environment variable name.
void PrependEnv(const char *name, const std::string &value) {
  const char *old = std::getenv(name);
  // An unset or empty variable gets just value; otherwise e.g. "a.so" becomes
  // "/.zmxsim/libzmxsim-clock.so:a.so".
  std::string text = old && *old ? value + ":" + old : value;
  setenv(name, text.c_str(), 1);
}

}  // namespace

bool ParseRunClock(const std::string &text, RunClock *clock, std::string *error) {
  struct tm tm {};
  char extra = 0;
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec, &extra);
  // A seventh matched character is accepted only when it is 'Z' and the text also ends in 'Z'.
  bool ok = (n == 6 || (n == 7 && extra == 'Z' && text.back() == 'Z')) && tm.tm_year >= 1970 && tm.tm_mon >= 1 &&
            tm.tm_mon <= 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 &&
            tm.tm_sec <= 59;
  if (!ok) {
    *error = "--clock takes a UTC time YYYY-MM-DDTHH:MM:SS[Z], not '" + text + "'";
    return false;
  }
  // struct tm counts years from 1900 and months from 0; ten seconds past the epoch gives start_ns
  // 10000000000.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  clock->set = true;
  clock->start_ns = static_cast<std::int64_t>(timegm(&tm)) * 1000000000LL;
  return true;
}

bool RunClockSetup(const RunClock &clock, const std::string &root, std::string *error) {
  if (!clock.set) return true;
  std::string library = SelfDir() + "/" + kLibrary;
  std::string target = root + kInsidePath;
  if (!PathExists(library)) {
    *error = "--clock needs " + library + ", which is missing";
    return false;
  }
  // A bind mount onto a file needs an existing file, hence the empty one; read-only needs a second
  // remount because Linux ignores MS_RDONLY on the first bind.
  if ((!PathExists(target) && !WriteFile(target, "")) ||
      mount(library.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    *error = "cannot show " + library + " at " + kInsidePath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void RunClockApply(const RunClock &clock) {
  if (!clock.set) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Measured just before exec, so the command's clock reads TIME at its start; e.g. TIME 100 s
  // against a host now of 40 s gives 60000000000.
  std::int64_t offset = clock.start_ns - (static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  setenv("ZMXSIM_CLOCK_OFFSET_NS", std::to_string(offset).c_str(), 1);
  PrependEnv("LD_PRELOAD", kInsidePath);
  // A sanitized program wants its runtime first in the library list; the clock library comes before it.
  PrependEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
}

}  // namespace zmxsim
