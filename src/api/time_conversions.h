// Conversions between _XUSTS time stamps, OLE Automation dates (DATE),
// calendar times (SYSTEMTIME-like) and Windows file times.
//
// DATE: days since 1899-12-30 00:00 as a double, the time of day as the
// fraction. Before 1899-12-30 the integer part counts days back while the
// fraction still counts forward within the day: -1.25 is 1899-12-29 06:00.
// All times are UTC. Every function is pure: no clock, no state.
#pragma once

#include <cstdint>

#include "KrelSubAPI.h"
#include "platform/clock.h"

namespace krel {

// The ticks (100 ns) from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kFileTimeOf1970 = 116444736000000000;
// Half a second in days, subtracted so that whole seconds are not rounded up.
inline constexpr double kHalfSecondInDays = 5.787037037037037e-06;

// DATE to calendar time with whole seconds, rounded to the nearest second
// (milliseconds 0). False for NaN and for dates outside the years 100 to 9999.
bool VariantTimeToSystemTime(double date, platform::SystemTime* out);

// Calendar time to DATE, whole seconds (the milliseconds are not looked
// at). False when a field is out of its range or the year outside 100..9999.
bool SystemTimeToVariantTime(const platform::SystemTime& time, double* date);

// Calendar time to ticks of 100 ns since 1601-01-01, milliseconds included.
// False when a field is out of range or the year outside 1601..30827.
bool SystemTimeToFileTime(const platform::SystemTime& time, int64_t* ticks);

// _XUSTS to DATE; 0.0 for a time stamp of 0 or fewer seconds.
double XustsToDate(_XUSTS stamp);

// DATE to _XUSTS to the millisecond: a fraction of a second from 0.5 ms to
// 998.5 ms is rounded to the nearest millisecond, anything else to the
// nearest whole second. {0, 0} for dates before 1970 or that cannot be
// converted; beyond 2038 the low 32 bits of the seconds.
_XUSTS DateToXusts(double date);

}  // namespace krel
