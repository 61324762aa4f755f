// The current DATE, its conversion kept per thread.
#include "api/current_date.h"

#include "api/time_conversions.h"
#include "platform/clock.h"

namespace krel {

// Turns a UTC second into a DATE and remembers the last result per thread, so repeated calls
// within one second skip the calendar conversion and need no lock.
double DateOfUtcSecond(int64_t second) {
  struct Converted {
    int64_t second = INT64_MIN;
    double date = 0.0;
  };
  thread_local Converted last;
  if (second == last.second) return last.date;
  platform::SystemTime utc{};
  double date = 0.0;
  // A failed conversion is remembered as 0.0 too.
  if (!platform::UtcOfSeconds(second, &utc) || !SystemTimeToVariantTime(utc, &date)) date = 0.0;
  last = Converted{second, date};
  return date;
}

double CurrentDate() { return DateOfUtcSecond(platform::RealtimeSeconds()); }

double CurrentStampDate() {
  const platform::CoarseRealtime coarse = platform::CoarseRealtimeNow();
  // At 949,999,999 ns the coarse second is used; from 950,000,000 on the precise clock decides.
  if (coarse.nanoseconds < 1'000'000'000 - kStampMarginNs) return DateOfUtcSecond(coarse.seconds);
  return CurrentDate();
}

}  // namespace krel
