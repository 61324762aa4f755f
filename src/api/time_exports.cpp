// The exported time functions: thin calls of the conversions. They take no
// lock of their own and write no trace lines; GetCurrentDateTime keeps, per
// thread, the last second it converted (api/current_date.h).
#include "KrelSubAPI.h"
#include "api/current_date.h"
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

extern "C" KREL_API KREL_DATE GetCurrentDateTime(void) { return krel::CurrentDate(); }
