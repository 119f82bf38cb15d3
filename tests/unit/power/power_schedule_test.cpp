// Moving a power-on schedule from local time to UTC with the C library's zone data, and the choice of
// the next power-on minute.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

#include "../../../corelib/external/power_schedule.h"
#include "reboot_internal.h"
#include "time_zone.h"

namespace {

// Seconds since the epoch of a UTC date and time.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

struct ZoneCase {
  const char *zone;
  std::time_t now;
  AUTO_POWERON_ENTRY local;
  AUTO_POWERON_ENTRY utc;
};

// "America_St_Johns_2026_01_15_120000_2245_60": zone, UTC date and time, local entry and its weekdays,
// so that one case can be picked with --gtest_filter or `ctest -R`.
std::string ZoneCaseName(const ::testing::TestParamInfo<ZoneCase> &info) {
  const ZoneCase &c = info.param;
  struct tm utc {};
  gmtime_r(&c.now, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%s_%04d_%02d_%02d_%02d%02d%02d_%02d%02d_%02x", c.zone, utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, c.local.hour, c.local.minute,
                c.local.weekdays);
  std::string name = text;
  for (char &ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// The case as the test listing (and so the registered test) shows it, instead of its raw bytes.
void PrintTo(const ZoneCase &c, std::ostream *os) {
  struct tm utc {};
  gmtime_r(&c.now, &utc);
  char text[128];
  std::snprintf(text, sizeof text, "%s at %04d-%02d-%02d %02d:%02d:%02d UTC: %02d:%02d/0x%02x -> %02d:%02d/0x%02x", c.zone,
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, c.local.hour,
                c.local.minute, c.local.weekdays, c.utc.hour, c.utc.minute, c.utc.weekdays);
  *os << text;
}

const std::time_t kWinter = Utc(2026, 1, 15, 12, 0, 0);
const std::time_t kSummer = Utc(2026, 7, 1, 12, 0, 0);

class ToUtc : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(ToUtc, MovesTimeAndWeekdays) {
  const ZoneCase &c = GetParam();
  TimeZone zone(c.zone);
  AUTO_POWERON_SCHEDULE local{};
  local.count = 1;
  local.enabled = 1;
  local.entries[0] = c.local;
  local.entries[1] = {7, 7, 7};  // past count: not converted, not sent
  AUTO_POWERON_SCHEDULE utc;
  ASSERT_EQ(KLIBIAutoPowerOnToUtc(&local, c.now, &utc), 0);
  EXPECT_EQ(utc.count, 1);
  EXPECT_EQ(utc.enabled, 1);
  EXPECT_EQ(utc.entries[0].hour, c.utc.hour);
  EXPECT_EQ(utc.entries[0].minute, c.utc.minute);
  EXPECT_EQ(utc.entries[0].weekdays, c.utc.weekdays);
  EXPECT_EQ(utc.entries[1].weekdays | utc.entries[1].hour | utc.entries[1].minute, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ToUtc,
    ::testing::Values(
        ZoneCase{"Etc/UTC", kWinter, {30, 0, 0x01}, {30, 0, 0x01}},
        // One hour east: 00:30 is 23:30 of the day before, every weekday one bit down.
        ZoneCase{"Etc/GMT-1", kWinter, {30, 0, 0x7f}, {30, 23, 0x7f}},
        ZoneCase{"Etc/GMT-1", kWinter, {30, 0, 0x01}, {30, 23, 0x40}},
        ZoneCase{"Etc/GMT-1", kWinter, {30, 0, 0x45}, {30, 23, 0x62}},
        // Five and a half hours east: the minutes borrow from the hours.
        ZoneCase{"Asia/Kolkata", kWinter, {10, 0, 0x01}, {40, 18, 0x40}},
        // West of UTC: the day after, bit 6 to bit 0; three and a half hours west carries a minute.
        ZoneCase{"America/New_York", kWinter, {0, 20, 0x40}, {0, 1, 0x01}},
        ZoneCase{"America/St_Johns", kWinter, {45, 22, 0x60}, {15, 2, 0x41}},
        // Daylight saving time adds its hour while in force.
        ZoneCase{"Europe/Berlin", kWinter, {5, 3, 0x7f}, {5, 2, 0x7f}},
        ZoneCase{"Europe/Berlin", kSummer, {5, 3, 0x7f}, {5, 1, 0x7f}},
        // The hour the clocks go forward (01:00 UTC, 29 March 2026) and back (01:00 UTC, 25 October).
        ZoneCase{"Europe/Berlin", Utc(2026, 3, 29, 0, 59, 59), {5, 3, 0x02}, {5, 2, 0x02}},
        ZoneCase{"Europe/Berlin", Utc(2026, 3, 29, 1, 0, 0), {5, 3, 0x02}, {5, 1, 0x02}},
        ZoneCase{"Europe/Berlin", Utc(2026, 10, 25, 0, 59, 59), {30, 1, 0x02}, {30, 23, 0x01}},
        ZoneCase{"Europe/Berlin", Utc(2026, 10, 25, 1, 0, 0), {30, 1, 0x02}, {30, 0, 0x02}},
        // Southern hemisphere: daylight time in January.
        ZoneCase{"Australia/Sydney", kWinter, {0, 12, 0x01}, {0, 1, 0x01}}),
    ZoneCaseName);

TEST(AutoPowerOnValid, RefusesWhatTheDeviceCannotHold) {
  AUTO_POWERON_SCHEDULE s{};
  s.count = 2;
  s.entries[0] = {59, 23, 0x7f};
  s.entries[1] = {0, 0, 0};
  EXPECT_TRUE(KLIBIAutoPowerOnValid(&s));
  s.entries[1] = {60, 0, 0x7f};
  EXPECT_FALSE(KLIBIAutoPowerOnValid(&s));
  s.entries[1] = {0, 24, 0x7f};
  EXPECT_FALSE(KLIBIAutoPowerOnValid(&s));
  s.entries[1] = {0, 0, 0x7f};
  s.count = AUTO_POWERON_MAX_ENTRIES + 1;
  EXPECT_FALSE(KLIBIAutoPowerOnValid(&s));
  s.count = -1;
  EXPECT_FALSE(KLIBIAutoPowerOnValid(&s));
  EXPECT_FALSE(KLIBIAutoPowerOnValid(nullptr));
}

struct NextCase {
  int hour, minute, second, lead;
  int wantHour, wantMinute;
};

TEST(NextPowerOnEntry, CountsAheadAndWraps) {
  const NextCase cases[] = {
      {23, 59, 45, UPDT_POWER_ON_LEAD_SYSTEM_CLOCK, 0, 2},  // 59 + 2 + 1 = 62 minutes
      {10, 15, 10, UPDT_POWER_ON_LEAD_SYSTEM_CLOCK, 10, 17},
      {10, 15, 29, UPDT_POWER_ON_LEAD_SYSTEM_CLOCK, 10, 17},
      {10, 15, 30, UPDT_POWER_ON_LEAD_SYSTEM_CLOCK, 10, 18},
      {12, 58, 30, UPDT_POWER_ON_LEAD_HW_CLOCK, 13, 0},
      {23, 58, 59, UPDT_POWER_ON_LEAD_HW_CLOCK, 0, 0},
  };
  for (const NextCase &c : cases) {
    AUTO_POWERON_ENTRY e = UPDTNextPowerOnEntry(c.hour, c.minute, c.second, c.lead);
    EXPECT_EQ(e.hour, c.wantHour) << c.hour << ":" << c.minute << ":" << c.second;
    EXPECT_EQ(e.minute, c.wantMinute) << c.hour << ":" << c.minute << ":" << c.second;
    EXPECT_EQ(e.weekdays, AUTO_POWERON_EVERY_DAY);
  }
}

}  // namespace
