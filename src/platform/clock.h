// The wall clock as calendar time, and the 32-bit UTC break-down.
//
// Contract: SystemTime is the calendar time of the realtime clock with
// milliseconds, in UTC or in the local time zone; UtcToLocal moves a UTC
// calendar time to the local time zone; BreakDownUtc splits a
// count of seconds since 1970 as the C runtime's gmtime does; the monotonic
// clock measures intervals.
#pragma once

#include <cstdint>

namespace krel::platform {

// A calendar time to the millisecond, field for field like SYSTEMTIME.
struct SystemTime {
  // year, e.g. 2024
  uint16_t year;
  // month of the year, 1 to 12
  uint16_t month;
  // day of the week, 0 (Sunday) to 6
  uint16_t dayOfWeek;
  // day of the month, 1 to 31
  uint16_t day;
  // hour, 0 to 23
  uint16_t hour;
  // minute, 0 to 59
  uint16_t minute;
  // second, 0 to 59
  uint16_t second;
  // millisecond, 0 to 999
  uint16_t milliseconds;
};

// The current time in UTC.
SystemTime UtcNow();
// Whole seconds since 1970 of the realtime clock that UtcNow reads.
int64_t RealtimeSeconds();
// The coarse realtime clock (CLOCK_REALTIME_COARSE): the realtime clock as
// the kernel last set it, at its last tick; a fifth of the cost to read.
struct CoarseRealtime {
  int64_t seconds;
  int64_t nanoseconds;
};
CoarseRealtime CoarseRealtimeNow();
// `seconds` since 1970 as a UTC calendar time, 0 milliseconds. False when
// the C runtime cannot represent it; *out is then untouched.
bool UtcOfSeconds(int64_t seconds, SystemTime* out);
// The current time in the local time zone.
SystemTime LocalNow();
// A UTC calendar time in the local time zone (TZ), milliseconds kept; the
// day of the week of *local is set. False when the C runtime cannot
// represent the time; *local is then untouched.
bool UtcToLocal(const SystemTime& utc, SystemTime* local);

// A count of seconds since 1970 split up in UTC, as struct tm holds it.
struct UtcBreakDown {
  // years since 1900
  int yearsSince1900;
  // day of the year, 0 for 1 January
  int dayOfYear;
  // hour, 0 to 23
  int hour;
  // minute, 0 to 59
  int minute;
  // second, 0 to 59
  int second;
};

// Nanoseconds of a clock that never jumps (CLOCK_MONOTONIC), for measuring
// intervals within this process; its origin means nothing.
int64_t MonotonicNanoseconds();

// Splits `seconds` (since 1970-01-01 00:00:00 UTC) up. False when the C
// runtime cannot represent the time.
bool BreakDownUtc(int64_t seconds, UtcBreakDown* out);

}  // namespace krel::platform
