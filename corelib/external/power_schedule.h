// Internal: the local-time to UTC conversion of a power-on schedule, apart from the device so that it
// can be checked in any time zone.
#pragma once

#include <ctime>

#include "corelib/external.h"

// True when the schedule can be converted: count within 0..AUTO_POWERON_MAX_ENTRIES and every entry in
// use a real time of day.
bool KLIBIAutoPowerOnValid(const AUTO_POWERON_SCHEDULE *schedule);

// Fills *utc with the count and enabled flag of *local and its first count entries moved from the
// process's time zone (TZ, else /etc/localtime) to UTC, with the zone's offset and daylight shift in
// force at now; weekdays move with an entry that crosses midnight. The unused entries are zero.
// 0, or -1 when the zone's offset is more than a day away from UTC.
int KLIBIAutoPowerOnToUtc(const AUTO_POWERON_SCHEDULE *local, std::time_t now, AUTO_POWERON_SCHEDULE *utc);
