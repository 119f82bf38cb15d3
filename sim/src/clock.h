// `zmxsim run --clock TIME`: the appliance's wall clock for one run, set without touching the host's.
#pragma once

#include <cstdint>
#include <string>

namespace zmxsim {

struct RunClock {
  bool set = false;
  std::int64_t start_ns = 0;  // the wall clock when COMMAND starts, in ns since the epoch (UTC)
};

// TIME is a UTC date and time, "YYYY-MM-DDTHH:MM:SS" with an optional "Z". False with a message otherwise.
bool ParseRunClock(const std::string &text, RunClock *clock, std::string *error);

// Before the chroot: shows the clock library of the launcher's folder at root/.zmxsim/ (read-only).
bool RunClockSetup(const RunClock &clock, const std::string &root, std::string *error);

// In COMMAND's process right before exec: preloads the clock library with the distance from the host's
// wall clock to the asked one, so the clock starts at TIME and goes on from there. Programs that COMMAND
// starts inherit it unless they clear their environment.
void RunClockApply(const RunClock &clock);

}  // namespace zmxsim
