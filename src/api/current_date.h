// The current time as a DATE (whole seconds, UTC), for GetCurrentDateTime
// and for the activity stamp a subscriber writes on every call.
//
// The DATE changes once a second, and a subscriber asks for it on every
// read: the calendar conversion (gmtime_r takes the C runtime's time-zone
// lock) cost more than the read itself, so each thread keeps the last
// second it converted.
#pragma once

#include <cstdint>

namespace krel {

// The DATE of `second` (since 1970, UTC); 0.0 when it cannot be
// represented. Kept per thread for the last second asked for.
double DateOfUtcSecond(int64_t second);

// The DATE of the realtime clock now (GetCurrentDateTime).
double CurrentDate();

// The same second as CurrentDate, read more cheaply: from the coarse
// realtime clock (kept by the kernel at every tick, so behind the precise
// one by a tick, 4 ms where it was measured) unless that is within
// kStampMargin of its next second, where the precise clock decides. For a
// stamp that is compared and written on every call.
double CurrentStampDate();

// How close to the next second the coarse clock must be for the precise
// one to be read: a dozen ticks, far more than the coarse clock lags.
inline constexpr int64_t kStampMarginNs = 50'000'000;

}  // namespace krel
