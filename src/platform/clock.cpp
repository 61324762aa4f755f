// Calendar time from the realtime clock, through gmtime_r and localtime_r,
// and UTC calendar times moved to the local time zone (timegm, localtime_r).
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace krel::platform {
namespace {

// Moves the tm fields to calendar numbering: tm counts years from 1900 and months from 0, so
// tm_year 124 with tm_mon 0 becomes year 2024, month 1. Weekdays keep their numbers, 0 being
// Sunday.
SystemTime FromTm(const std::tm& parts, long nanoseconds) {
  SystemTime result{};
  result.year = static_cast<uint16_t>(parts.tm_year + 1900);
  result.month = static_cast<uint16_t>(parts.tm_mon + 1);
  result.dayOfWeek = static_cast<uint16_t>(parts.tm_wday);
  result.day = static_cast<uint16_t>(parts.tm_mday);
  result.hour = static_cast<uint16_t>(parts.tm_hour);
  result.minute = static_cast<uint16_t>(parts.tm_min);
  // A leap second (60) is folded into 59, which SYSTEMTIME cannot hold.
  result.second = static_cast<uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
  // Cut, not rounded: 1999999 ns gives 1 ms, so a value below one second never reaches 1000.
  result.milliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
  return result;
}

SystemTime Now(bool local) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm parts{};
  const bool ok = local ? ::localtime_r(&now.tv_sec, &parts) != nullptr
                        : ::gmtime_r(&now.tv_sec, &parts) != nullptr;
  // The callers get no error code; a failed conversion shows only as month 0 and day 0, which no
  // real date has.
  if (!ok) return SystemTime{};
  return FromTm(parts, now.tv_nsec);
}

}  // namespace

SystemTime UtcNow() { return Now(false); }

SystemTime LocalNow() { return Now(true); }

int64_t RealtimeSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// The coarse clock moves once per kernel tick, so it is cheaper to read but can lag
// RealtimeSeconds, even by a whole second's count just after a second begins.
CoarseRealtime CoarseRealtimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return CoarseRealtime{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

bool UtcOfSeconds(int64_t seconds, SystemTime* out) {
  const std::time_t value = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&value, &parts) == nullptr) return false;
  *out = FromTm(parts, 0);
  return true;
}

// The dayOfWeek of `utc` is not read; it is worked out anew. Out-of-range fields are carried over
// by timegm, so 31 April becomes 1 May instead of failing.
bool UtcToLocal(const SystemTime& utc, SystemTime* local) {
  std::tm parts{};
  parts.tm_year = utc.year - 1900;
  parts.tm_mon = utc.month - 1;
  parts.tm_mday = utc.day;
  parts.tm_hour = utc.hour;
  parts.tm_min = utc.minute;
  parts.tm_sec = utc.second;
  // Success leaves errno alone, so an old error would make 1969-12-31 23:59:59 look like a
  // failure.
  errno = 0;
  const std::time_t seconds = ::timegm(&parts);
  // -1 is also one second before 1970; only errno tells a failure.
  if (seconds == static_cast<std::time_t>(-1) && errno != 0) return false;
  std::tm moved{};
  if (::localtime_r(&seconds, &moved) == nullptr) return false;
  *local = FromTm(moved, static_cast<long>(utc.milliseconds) * 1000000);
  return true;
}

// Only differences between two readings mean anything; setting the calendar clock does not make
// this one jump.
int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Keeps tm's own offsets, unlike UtcOfSeconds: 1 January 2024 gives yearsSince1900 124 and
// dayOfYear 0. On failure `out` is left untouched.
bool BreakDownUtc(int64_t seconds, UtcBreakDown* out) {
  const std::time_t value = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&value, &parts) == nullptr) return false;
  out->yearsSince1900 = parts.tm_year;
  out->dayOfYear = parts.tm_yday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  return true;
}

}  // namespace krel::platform
