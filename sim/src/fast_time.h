// `zmxsim run --fast-time`: time runs faster for COMMAND. Every sleep of COMMAND and of the programs it
// starts (nanosleep, clock_nanosleep) returns at once, as if the time had passed, so the waits of the
// program under test (pauses, one-second polls) cost nothing. Clocks themselves are not changed.
#pragma once

namespace zmxsim {

// In the child right before exec of the command. False (errno set) when the kernel refuses the filter.
bool FastTimeInstall();

}  // namespace zmxsim
