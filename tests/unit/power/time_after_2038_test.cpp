// The replaced reboot's next power-on and the update log's time stamp for clocks past January 2038,
// where a 32-bit time_t has overflowed. The 32-bit build runs these too and must give the same answers
// as the 64-bit build: the expected values below are fixed, not computed with the C library.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "../../../corelib/external/power_schedule.h"
#include "reboot_internal.h"
#include "status_files.h"
#include "time_zone.h"

namespace {

struct ClockCase {
  const char *what;
  const char *zone;
  std::time_t now;             // seconds since the epoch (UTC), worked out with date(1)
  const char *logStamp;        // the update log's time stamp of now
  AUTO_POWERON_ENTRY next;     // the power-on the installed system schedules at now (local time)
  std::uint8_t weekdays;       // one day of the schedule, to follow it to UTC
  AUTO_POWERON_ENTRY nextUtc;  // that day's entry as the BIOS device receives it
};

// Weekday bit i is day i of the week from Sunday; 1 March 2040 is a Thursday (bit 4).
// clang-format off
const ClockCase kCases[] = {
    {"first second past 32 bits, UTC", "Etc/UTC", 2147483648, "2038/01/19 03:14:08", {16, 3, 0x7f}, 0x04,
     {16, 3, 0x04}},
    // 59 + 2 + 1 minutes: 00:02 on 1 March, an hour earlier in UTC, still on Wednesday there.
    {"leap day 23:59:45, Berlin winter", "Europe/Berlin", 2214169185, "2040/02/29 23:59:45", {2, 0, 0x7f}, 0x10,
     {2, 23, 0x08}},
    {"the day and month turned", "Europe/Berlin", 2214169200, "2040/03/01 00:00:00", {2, 0, 0x7f}, 0x10,
     {2, 23, 0x08}},
    // West of UTC the same local minute is the next day in UTC.
    {"leap day 23:59:45, New York", "America/New_York", 2214190785, "2040/02/29 23:59:45", {2, 0, 0x7f}, 0x10,
     {2, 5, 0x10}},
    // The zone's rules past its table: daylight time starts on the last Sunday of March 2040.
    {"last second of winter time 2040", "Europe/Berlin", 2216249999, "2040/03/25 01:59:59", {2, 2, 0x7f}, 0x01,
     {2, 1, 0x01}},
    {"first second of summer time 2040", "Europe/Berlin", 2216250000, "2040/03/25 03:00:00", {2, 3, 0x7f}, 0x01,
     {2, 1, 0x01}},
};
// clang-format on

TEST(ClockAfter2038, LogStampAndNextPowerOn) {
  for (const ClockCase &c : kCases) {
    SCOPED_TRACE(c.what);
    TimeZone zone(c.zone);
    char stamp[64];
    UPDTFormatLogTime(c.now, stamp, sizeof stamp);
    EXPECT_STREQ(stamp, c.logStamp);

    AUTO_POWERON_ENTRY next = UPDTNextPowerOnFromSystemClock(c.now);
    EXPECT_EQ(next.hour, c.next.hour);
    EXPECT_EQ(next.minute, c.next.minute);
    EXPECT_EQ(next.weekdays, c.next.weekdays);

    AUTO_POWERON_SCHEDULE local{};
    local.count = 1;
    local.enabled = 1;
    local.entries[0] = {next.minute, next.hour, c.weekdays};
    AUTO_POWERON_SCHEDULE utc;
    ASSERT_EQ(KLIBIAutoPowerOnToUtc(&local, c.now, &utc), 0);
    EXPECT_EQ(utc.entries[0].hour, c.nextUtc.hour);
    EXPECT_EQ(utc.entries[0].minute, c.nextUtc.minute);
    EXPECT_EQ(utc.entries[0].weekdays, c.nextUtc.weekdays);
  }
}

}  // namespace
