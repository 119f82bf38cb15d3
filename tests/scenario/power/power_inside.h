// The power operations that use fixed paths, called inside a simulated appliance: started with
// ZMX_POWER_CALL set, a power scenario test program makes that one call, prints its result and exits
// before any test starts.
//
//   replace                      UPDTReplaceReboot()
//   restore                      UPDTRestoreReboot()
//   schedule ENABLED HH:MM/MASK...  KLIBAutoPowerOnHWSet with these local-time entries
//   serial-full                  the power-on command to the serial controller behind a full line
//                                (serial_inside.h)
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "corelib/external.h"
#include "flash_update.h"
#include "serial_inside.h"

namespace power_inside {

inline int Schedule(std::istringstream &words) {
  AUTO_POWERON_SCHEDULE s{};
  words >> s.enabled;
  for (std::string entry; words >> entry && s.count < AUTO_POWERON_MAX_ENTRIES;) {
    unsigned hour = 0, minute = 0, mask = 0;
    if (std::sscanf(entry.c_str(), "%u:%u/%x", &hour, &minute, &mask) != 3) return 2;
    s.entries[s.count++] = {static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(hour),
                            static_cast<std::uint8_t>(mask)};
  }
  return KLIBAutoPowerOnHWSet(&s);
}

inline int Call() {
  const char *call = std::getenv("ZMX_POWER_CALL");
  if (call == nullptr) return 0;
  std::istringstream words(call);
  std::string op;
  words >> op;
  int rc = op == "replace"    ? UPDTReplaceReboot()
           : op == "restore"  ? UPDTRestoreReboot()
           : op == "schedule" ? Schedule(words)
           : op == "serial-full" ? SendBehindAFullLine(ZARN_HW_CONTROL_SCHEDULE_ON)
                              : 2;
  std::printf("%d\n", rc);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace power_inside
