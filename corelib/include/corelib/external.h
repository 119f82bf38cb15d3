// The machine's power controls: the BIOS device's clock, automatic power-on schedule and hardware-control
// requests, and the power controller on the second serial port.
//
// The request records are the BIOS driver's binary interface: their sizes are fixed and checked at compile
// time, and are the same for 32-bit and 64-bit programs (only fixed-width fields, no padding).
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

inline constexpr char SZF_POWER_UART[] = "/dev/ttyS1";
// Key of /etc.defaults/zarninfo.conf: "yes" when the power controller sits on SZF_POWER_UART.
inline constexpr char SZK_SUPPORT_UART2[] = "supportuart2";

inline constexpr int AUTO_POWERON_MAX_ENTRIES = 100;
// Every day of the week: bits 0 to 6.
inline constexpr std::uint8_t AUTO_POWERON_EVERY_DAY = 0x7f;

struct AUTO_POWERON_ENTRY {
  std::uint8_t minute;
  std::uint8_t hour;
  std::uint8_t weekdays;  // bit i: day i of the week; day 6 is followed by day 0
};

struct AUTO_POWERON_SCHEDULE {
  std::int32_t count;    // entries in use, at most AUTO_POWERON_MAX_ENTRIES
  std::int32_t enabled;  // non-zero switches the schedule on
  AUTO_POWERON_ENTRY entries[AUTO_POWERON_MAX_ENTRIES];
};

// The hardware clock as the BIOS device reports it: plain numbers, not BCD.
struct ZARN_BIOS_CLOCK {
  std::uint8_t seconds;
  std::uint8_t minutes;
  std::uint8_t hours;
  std::uint8_t weekday;
  std::uint8_t day;
  std::uint8_t month;
  std::uint8_t year;
};

inline constexpr int ZARN_HW_CONTROL_DATA_MAX = 128;

struct ZARN_HW_CONTROL {
  std::int32_t code;
  std::int32_t length;
  char data[ZARN_HW_CONTROL_DATA_MAX];  // at most 127 bytes; the last byte is always 0
};

static_assert(sizeof(AUTO_POWERON_ENTRY) == 3);
static_assert(sizeof(AUTO_POWERON_SCHEDULE) == 308 && offsetof(AUTO_POWERON_SCHEDULE, enabled) == 4 &&
              offsetof(AUTO_POWERON_SCHEDULE, entries) == 8);
static_assert(sizeof(ZARN_BIOS_CLOCK) == 7);
static_assert(sizeof(ZARN_HW_CONTROL) == 136 && offsetof(ZARN_HW_CONTROL, data) == 8);

// Requests of the BIOS device (type 'K', read-write).
inline constexpr unsigned long ZARN_BIOS_IOCTL_GET_CLOCK = _IOWR('K', 5, ZARN_BIOS_CLOCK);
inline constexpr unsigned long ZARN_BIOS_IOCTL_SET_SCHEDULE = _IOWR('K', 19, AUTO_POWERON_SCHEDULE);
inline constexpr unsigned long ZARN_BIOS_IOCTL_HW_CONTROL = _IOWR('K', 1, ZARN_HW_CONTROL);
static_assert(ZARN_BIOS_IOCTL_GET_CLOCK == 0xc0074b05UL);
static_assert(ZARN_BIOS_IOCTL_SET_SCHEDULE == 0xc1344b13UL);
static_assert(ZARN_BIOS_IOCTL_HW_CONTROL == 0xc0884b01UL);

// Hardware-control codes: a power-on schedule was switched on, or off.
inline constexpr int ZARN_HW_CONTROL_SCHEDULE_ON = 0x5700;
inline constexpr int ZARN_HW_CONTROL_SCHEDULE_OFF = 0x5701;

// Hands the schedule, given in local time, to the BIOS device in UTC (a disabled schedule unchanged),
// then tells the power controller whether a schedule is on. 0, or -1: ERR_BAD_PARAMETERS for a null
// schedule; the device cannot be opened or refuses the schedule (errno tells why, no code recorded).
[[nodiscard]] int KLIBAutoPowerOnHWSet(const AUTO_POWERON_SCHEDULE *schedule);

// Passes one command to the power controller: the serial controller when "supportuart2" is "yes",
// else the BIOS device. Returns 0 (also for a negative length, which sends nothing), -1 for a non-zero
// length without data, a port or device that cannot be opened or written; on the BIOS device the
// request's own result. No error code is recorded.
int KLIBHWControlSend(int code, int length, const void *data);
