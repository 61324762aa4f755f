// Calendar arithmetic on the proleptic Gregorian calendar, in integers; the
// only floating steps are the ones the DATE format itself needs.
#include "api/time_conversions.h"

#include <cmath>

namespace krel {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMillisecond = 10000;
// Days from 1899-12-30 (DATE 0.0) to 1970-01-01.
constexpr int64_t kDateOf1970 = 25569;

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Floor division, for counts of days before 1970.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Days from 1970-01-01 to the given date. The year is counted from March so
// that the leap day falls at the end: eras of 400 years repeat exactly.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = FloorDiv(y, 400);
  const int64_t year_of_era = y - era * 400;                               // 0..399
  const int64_t month_from_march = month > 2 ? month - 3 : month + 9;      // 0..11
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;  // 0..365
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // 0..146096
  return era * 146097 + day_of_era - 719468;  // 719468: 0000-03-01 to 1970-01-01
}

// The inverse of DaysFromCivil.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  const int64_t shifted = days + 719468;
  const int64_t era = FloorDiv(shifted, 146097);
  const int64_t day_of_era = shifted - era * 146097;  // 0..146096
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;  // 0..11
  *day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  *month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

bool FieldsInRange(const platform::SystemTime& t, int min_year, int max_year) {
  return t.year >= min_year && t.year <= max_year && t.month >= 1 && t.month <= 12 &&
         t.day >= 1 && t.day <= DaysInMonth(t.year, t.month) && t.hour < 24 && t.minute < 60 &&
         t.second < 60 && t.milliseconds < 1000;
}

// The fraction of `value`, with the sign of `value`.
double Fraction(double value) { return value - std::trunc(value); }

}  // namespace

bool VariantTimeToSystemTime(double date, platform::SystemTime* out) {
  // The DATE range of the years 100 to 9999, with room for the rounding
  // below; what rounds outside it is refused after rounding.
  if (!(date > -657435.0 && date < 2958466.0)) return false;
  const double whole_days = std::trunc(date);
  int64_t day = static_cast<int64_t>(whole_days);
  // The time of day counts forward even for dates before 1899-12-30.
  int64_t second_of_day = std::llround(std::fabs(date - whole_days) * kSecondsPerDay);
  if (second_of_day >= kSecondsPerDay) {
    second_of_day -= kSecondsPerDay;
    day += 1;
  }
  int64_t year = 0;
  int month = 0;
  int day_of_month = 0;
  const int64_t days_since_1970 = day - kDateOf1970;
  CivilFromDays(days_since_1970, &year, &month, &day_of_month);
  if (year < 100 || year > 9999) return false;
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(month);
  // 1970-01-01 was a Thursday (4).
  out->dayOfWeek = static_cast<uint16_t>(((days_since_1970 % 7) + 7 + 4) % 7);
  out->day = static_cast<uint16_t>(day_of_month);
  out->hour = static_cast<uint16_t>(second_of_day / 3600);
  out->minute = static_cast<uint16_t>(second_of_day / 60 % 60);
  out->second = static_cast<uint16_t>(second_of_day % 60);
  out->milliseconds = 0;
  return true;
}

bool SystemTimeToVariantTime(const platform::SystemTime& time, double* date) {
  if (!FieldsInRange(time, 100, 9999)) return false;
  const int64_t day = DaysFromCivil(time.year, time.month, time.day) + kDateOf1970;
  const double time_of_day = (time.hour * 3600 + time.minute * 60 + time.second) /
                             static_cast<double>(kSecondsPerDay);
  // Before 1899-12-30 the time of day moves the value away from zero.
  *date = day >= 0 ? static_cast<double>(day) + time_of_day
                   : static_cast<double>(day) - time_of_day;
  return true;
}

bool SystemTimeToFileTime(const platform::SystemTime& time, int64_t* ticks) {
  if (!FieldsInRange(time, 1601, 30827)) return false;
  const int64_t days = DaysFromCivil(time.year, time.month, time.day) - DaysFromCivil(1601, 1, 1);
  const int64_t seconds = days * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second;
  *ticks = seconds * kTicksPerSecond + time.milliseconds * kTicksPerMillisecond;
  return true;
}

double XustsToDate(_XUSTS stamp) {
  if (stamp.Seconds <= 0) return 0.0;
  platform::UtcBreakDown parts{};
  if (!platform::BreakDownUtc(stamp.Seconds, &parts)) return 0.0;
  // Every fourth year is a leap year: exact from 1901 to 2099, which holds
  // every year a positive 32-bit count of seconds reaches.
  const int years = parts.yearsSince1900;
  const int day = years * 365 + (years + 3) / 4 + parts.dayOfYear + 1;
  // Microseconds go to milliseconds first, then to days, in that order, so
  // that the result is the same double on every build.
  return static_cast<double>(day) +
         (parts.hour * 3600 + parts.minute * 60 + parts.second) / 86400.0 +
         (stamp.Microseconds / 1000.0) / 86400000.0;
}

_XUSTS DateToXusts(double date) {
  _XUSTS result{0, 0};
  // The fraction of a second, taken through hours and minutes.
  double fraction = Fraction(Fraction(Fraction(Fraction(date) * 24) * 60) * 60);
  double milliseconds = fraction * 1000 + 0.5;
  // Written so that NaN lands here too.
  if (!(milliseconds >= 1.0 && milliseconds <= 999.0)) milliseconds = 0;
  const int whole_milliseconds = static_cast<int>(milliseconds);

  platform::SystemTime calendar{};
  if (whole_milliseconds == 0) {
    if (!VariantTimeToSystemTime(date, &calendar)) return result;
  } else {
    // Half a second earlier, so that the whole seconds round down.
    if (!VariantTimeToSystemTime(date - kHalfSecondInDays, &calendar)) return result;
    calendar.milliseconds = static_cast<uint16_t>(whole_milliseconds);
  }
  if (calendar.year < 1970) return result;
  int64_t ticks = 0;
  if (!SystemTimeToFileTime(calendar, &ticks)) return result;
  ticks -= kFileTimeOf1970;
  // The low 32 bits, as a 32-bit store of the 64-bit values keeps them.
  result.Seconds = static_cast<int32_t>(static_cast<uint32_t>(ticks / kTicksPerSecond));
  result.Microseconds = static_cast<int32_t>(static_cast<uint32_t>(ticks % kTicksPerSecond / 10));
  return result;
}

}  // namespace krel
