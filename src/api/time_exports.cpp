// The exported time functions: thin calls of the conversions. They take no
// lock of their own and write no trace lines; GetCurrentDateTime keeps, per
// thread, the last second it converted.
#include <cstdint>

#include "KrelSubAPI.h"
#include "api/time_conversions.h"
#include "platform/clock.h"

extern "C" KREL_API void XUSTS2DATE(_XUSTS timestamp, KREL_DATE* date) {
  // No place for the result is no call at all, rather than a crash.
  if (date == nullptr) return;
  *date = krel::XustsToDate(timestamp);
}

extern "C" KREL_API void DATE2XUSTS(KREL_DATE date, _XUSTS* timestamp) {
  if (timestamp == nullptr) return;
  *timestamp = krel::DateToXusts(date);
}

extern "C" KREL_API KREL_DATE GetCurrentDateTime(void) {
  // The DATE has whole seconds, so it changes once a second; a subscriber
  // stamps it on every read, and the calendar conversion (gmtime_r takes
  // the C runtime's time-zone lock) cost more than the read itself. Each
  // thread keeps the last second it converted.
  struct Converted {
    int64_t second = INT64_MIN;
    double date = 0.0;
  };
  thread_local Converted last;
  const int64_t second = krel::platform::RealtimeSeconds();
  if (second == last.second) return last.date;
  krel::platform::SystemTime utc{};
  double now = 0.0;
  if (!krel::platform::UtcOfSeconds(second, &utc) || !krel::SystemTimeToVariantTime(utc, &now)) {
    now = 0.0;
  }
  last = Converted{second, now};
  return now;
}
