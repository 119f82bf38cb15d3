// The automatic power-on schedule of the BIOS device. The device keeps its times in UTC; callers give
// them in local time.
#include <sys/ioctl.h>

#include <cstring>
#include <ctime>

#include "corelib/error.h"
#include "corelib/external.h"
#include "corelib/facts.h"
#include "corelib/raii.h"
#include "power_schedule.h"

// The schedule, the clock and every time stamp are computed from time_t: a 32-bit one ends in January
// 2038, within an appliance's service life (the 32-bit build takes glibc's 64-bit time).
static_assert(sizeof(std::time_t) >= 8, "time_t narrower than 64 bits: build with _TIME_BITS=64");

namespace {

// A day shift d (0 the day before, 1 the same day, 2 the day after) moves weekday bit i to
// kDayMove[d + i]: bit 0 of the day before is bit 6, bit 6 of the day after is bit 0.
constexpr std::uint8_t kDayMove[] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

// Seconds to add to local time to get UTC at `now`: the zone's standard offset (POSIX `timezone`,
// seconds west of UTC) less the daylight shift when daylight saving time is in force.
long UtcOffsetSeconds(std::time_t now) {
  tzset();
  struct tm local {};
  localtime_r(&now, &local);
  long daylightShift = 0;
  if (local.tm_isdst > 0) {
    struct tm standard = local;
    standard.tm_isdst = 0;
    daylightShift = static_cast<long>(std::mktime(&standard) - now);
  }
  return timezone - daylightShift;
}

}  // namespace

bool KLIBIAutoPowerOnValid(const AUTO_POWERON_SCHEDULE *schedule) {
  if (schedule == nullptr || schedule->count < 0 || schedule->count > AUTO_POWERON_MAX_ENTRIES) return false;
  for (int i = 0; i < schedule->count; ++i) {
    if (schedule->entries[i].minute > 59 || schedule->entries[i].hour > 23) return false;
  }
  return true;
}

int KLIBIAutoPowerOnToUtc(const AUTO_POWERON_SCHEDULE *local, std::time_t now, AUTO_POWERON_SCHEDULE *utc) {
  std::memset(utc, 0, sizeof *utc);
  utc->count = local->count;
  utc->enabled = local->enabled;
  long offset = UtcOffsetSeconds(now);
  // Both parts carry the offset's sign (division truncates towards zero).
  int offsetHours = static_cast<int>(offset / 3600);
  int offsetMinutes = static_cast<int>(offset % 3600 / 60);
  for (int i = 0; i < local->count; ++i) {
    const AUTO_POWERON_ENTRY &in = local->entries[i];
    AUTO_POWERON_ENTRY &out = utc->entries[i];
    int minute = in.minute + offsetMinutes;
    int carry = minute < 0 ? -1 : minute >= 60 ? 1 : 0;
    out.minute = static_cast<std::uint8_t>((minute + 60) % 60);
    int hour = in.hour + carry + offsetHours + 24;
    if (hour < 0 || hour >= 72) return -1;
    out.hour = static_cast<std::uint8_t>(hour % 24);
    int dayShift = hour / 24;
    for (int bit = 0; bit < 7; ++bit) {
      if (in.weekdays & (1u << bit)) out.weekdays |= kDayMove[dayShift + bit];
    }
  }
  return 0;
}

int KLIBAutoPowerOnHWSet(const AUTO_POWERON_SCHEDULE *schedule) {
  if (!KLIBIAutoPowerOnValid(schedule)) {
    KLIBC_ERR(ERR_BAD_PARAMETERS);
    return -1;
  }
  UniqueFd bios(KLIBCBiosOpen());
  if (!bios) return -1;
  AUTO_POWERON_SCHEDULE request = *schedule;
  if (schedule->enabled != 0 && KLIBIAutoPowerOnToUtc(schedule, std::time(nullptr), &request) != 0) return -1;
  if (ioctl(bios.get(), ZARN_BIOS_IOCTL_SET_SCHEDULE, &request) != 0) return -1;
  KLIBHWControlSend(schedule->enabled != 0 ? ZARN_HW_CONTROL_SCHEDULE_ON : ZARN_HW_CONTROL_SCHEDULE_OFF, 0, nullptr);
  return 0;
}
