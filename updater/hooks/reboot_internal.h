// Internal to the reboot replacement: its files and the choice of the next power-on minute.
#pragma once

#include <ctime>

#include "corelib/external.h"

inline constexpr char SZF_REBOOT[] = "/sbin/reboot";
inline constexpr char SZF_HALT[] = "/sbin/halt";
inline constexpr char SZF_POWEROFF[] = "/sbin/poweroff";
// The system's reboot program while the updater stands in for it.
inline constexpr char SZF_REBOOT_BACKUP[] = "/sbin/reboot.bak";

// Pid file of the environment daemon envmond, which the power cycle waits for.

// Minutes from now to the next power-on: the hardware clock is read just before the power-off; the
// system clock lags one more minute behind the power-off.
inline constexpr int UPDT_POWER_ON_LEAD_HW_CLOCK = 1;
inline constexpr int UPDT_POWER_ON_LEAD_SYSTEM_CLOCK = 2;

// The every-day entry leadMinutes after hour:minute (one minute more when second is above 29),
// wrapped past the hour and past midnight.
AUTO_POWERON_ENTRY UPDTNextPowerOnEntry(int hour, int minute, int second, int leadMinutes);

// The every-day entry the installed system schedules at now: the local time of day of the system clock
// with its lead, wrapped past midnight (counted from midnight when now cannot be converted).
AUTO_POWERON_ENTRY UPDTNextPowerOnFromSystemClock(std::time_t now);
