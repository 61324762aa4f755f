// Time stamps, OLE Automation dates, calendar times and file times.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "KrelSubAPI.h"
#include "api/current_date.h"
#include "api/time_conversions.h"
#include "platform/clock.h"

namespace {

using krel::DateToXusts;
using krel::XustsToDate;
using krel::platform::SystemTime;

// A DATE counts days, so expected values are written as a day plus seconds times this: 45365 +
// 34013 * kSecond is 2024-03-14 09:26:53, as 34013 = 9 * 3600 + 26 * 60 + 53.
constexpr double kSecond = 1.0 / 86400.0;
// DATE of 1970-01-01 00:00:00.
constexpr double kDate1970 = 25569.0;

// Builds a calendar time without checking it, so the tables can also hold impossible ones such as
// month 13 or hour 24. dayOfWeek stays 0; where the weekday matters, the table lists it in its own
// column.
SystemTime Calendar(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                    int milliseconds = 0) {
  SystemTime t{};
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  t.milliseconds = static_cast<uint16_t>(milliseconds);
  return t;
}

// Whole seconds since 1970 of a UTC calendar time, worked out apart from
// the conversions under test.
std::time_t WholeSecondsOf(const SystemTime& t) {
  // tm counts years from 1900 and months from 0, so March 2024 becomes year 124, month 2. timegm
  // reads the fields as UTC whatever the local time zone, and the milliseconds are left out.
  std::tm parts{};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  return ::timegm(&parts);
}

// Seconds of 0 or less stand for no time and give 0.0 whatever the microseconds are. From 1 second
// on, the result is 25569 plus the seconds and microseconds as days: 951782400 seconds are 11016
// whole days, which gives 36585.
TEST(XustsToDate, GivesDaysSince1899WithTheTimeAsFraction) {
  struct Case {
    _XUSTS stamp;
    double expected;
    const char* catches;
  };
  const Case cases[] = {
      {{0, 0}, 0.0, "zero seconds taken as a time"},
      {{0, 999999}, 0.0, "microseconds of no time kept"},
      {{-1, 0}, 0.0, "negative seconds converted"},
      {{std::numeric_limits<int32_t>::min(), 5}, 0.0, "most negative seconds converted"},
      {{1, 0}, kDate1970 + kSecond, "epoch day off by one"},
      {{86400, 500000}, kDate1970 + 1 + 0.5 * kSecond, "microseconds lost or scaled wrong"},
      {{951782400, 0}, 36585.0, "leap day of 2000 (a leap year by the 400 rule)"},
      {{951782400 + 43200, 250000}, 36585.5 + 0.25 * kSecond, "half a day"},
      {{1710408413, 589000}, 45365 + (34013 + 0.589) * kSecond, "a date of 2024"},
      {{std::numeric_limits<int32_t>::max(), 0}, 50424 + 11647 * kSecond,
       "last second of 32-bit time"},
  };
  for (const Case& c : cases) {
    const double got = XustsToDate(c.stamp);
    // 1e-9 of a day is about 0.09 ms. The check after it is much tighter: it allows four units in
    // the last place, about 2.5 microseconds for dates of this size.
    EXPECT_NEAR(got, c.expected, 1e-9) << c.catches;
    // Exactly, within rounding of the double itself.
    EXPECT_DOUBLE_EQ(got, c.expected) << c.catches;
  }
}

// Dates whose result would be zero or negative seconds, dates from the year 10000 on, NaN and
// infinity all give {0, 0}. Other dates are rounded to whole milliseconds, except that anything
// above 998.5 ms moves on to the next full second.
TEST(DateToXusts, RoundsToTheMillisecondOrToTheWholeSecond) {
  struct Case {
    double date;
    _XUSTS expected;
    const char* catches;
  };
  // 1970-01-01 00:16:40, 1000 seconds after the epoch.
  const double base = kDate1970 + 1000 * kSecond;
  // 2147483647 seconds are 24855 days and 11647 seconds, the last moment a signed 32-bit count can
  // hold.
  const double max32 = kDate1970 + 24855 + 11647 * kSecond;
  // Past 2038 only the low 32 bits of the seconds are kept: 2100-01-01 is 4102444800, and less
  // 4294967296 that leaves -192522496. Around the upper rounding limit, 998.4 ms becomes 998000
  // microseconds while 998.6 ms becomes 0 in the next second, so 999000 does not come out.
  const Case cases[] = {
      {kDate1970, {0, 0}, "the epoch itself is no time"},
      {0.0, {0, 0}, "no time converted"},
      {-1.5, {0, 0}, "date before 1899 converted"},
      {-700000.0, {0, 0}, "date before the year 100 converted"},
      {kDate1970 - 0.1 * kSecond, {0, 0}, "the last moment of 1969 converted"},
      {kDate1970 + kSecond, {1, 0}, "first second"},
      {kDate1970 + 1 + 0.5 * kSecond, {86400, 500000}, "half a second"},
      {base + 0.25 * kSecond, {1000, 250000}, "a quarter second"},
      {base + 0.9996 * kSecond, {1001, 0}, "above 998.5 ms not rounded to the next second"},
      {base + 0.9986 * kSecond, {1001, 0}, "998.6 ms kept as a millisecond"},
      {base + 0.9984 * kSecond, {1000, 998000}, "998.4 ms not rounded to 998"},
      {base + 0.0006 * kSecond, {1000, 1000}, "0.6 ms not rounded to 1 ms"},
      {base + 0.0004 * kSecond, {1000, 0}, "0.4 ms not rounded down"},
      {base + 0.4996 * kSecond, {1000, 500000}, "499.6 ms not rounded to 500"},
      {45365 + (34013 + 0.589) * kSecond, {1710408413, 589000}, "a date of 2024"},
      {max32, {std::numeric_limits<int32_t>::max(), 0}, "last second of 32-bit time"},
      {max32 + kSecond, {std::numeric_limits<int32_t>::min(), 0}, "low 32 bits not kept"},
      {73051.0, {-192522496, 0}, "2100-01-01: low 32 bits of 4102444800"},
      {2958465 + 86399 * kSecond, {-769665, 0}, "9999-12-31 23:59:59"},
      {2958466.0, {0, 0}, "year 10000 converted"},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0}, "NaN converted"},
      {std::numeric_limits<double>::infinity(), {0, 0}, "infinity converted"},
  };
  for (const Case& c : cases) {
    const _XUSTS got = DateToXusts(c.date);
    EXPECT_EQ(got.Seconds, c.expected.Seconds) << c.catches;
    EXPECT_EQ(got.Microseconds, c.expected.Microseconds) << c.catches;
  }
  // A time stamp beyond 2038 reads back as no time.
  EXPECT_EQ(XustsToDate(DateToXusts(max32 + kSecond)), 0.0);
}

TEST(DateToXusts, WholeMillisecondsSurviveARoundTripAcrossTheRange) {
  // Milliseconds away from the rounding limits (0.5 ms and 998.5 ms), over
  // seconds from 1970 to 2038: any drift in the arithmetic shows up as a
  // millisecond or a second off.
  const int32_t milliseconds[] = {0, 1, 2, 250, 499, 500, 501, 997, 998};
  int checked = 0;
  // The counter has 64 bits, so the step past the largest 32-bit value ends the loop and does not
  // overflow.
  for (int64_t seconds = 1; seconds <= std::numeric_limits<int32_t>::max();
       seconds += 104729) {  // a prime step: every time of day gets visited
    for (const int32_t ms : milliseconds) {
      const _XUSTS stamp{static_cast<int32_t>(seconds), ms * 1000};
      const _XUSTS back = DateToXusts(XustsToDate(stamp));
      ASSERT_EQ(back.Seconds, stamp.Seconds) << seconds << "." << ms;
      ASSERT_EQ(back.Microseconds, stamp.Microseconds) << seconds << "." << ms;
      ++checked;
    }
  }
  // Some 20,500 seconds times nine milliseconds make about 184,500 checks, so this bound catches a
  // loop that ends early without a failed comparison.
  EXPECT_GT(checked, 100000);
}

TEST(DateToXusts, MicrosecondsAreAlwaysWholeMilliseconds) {
  struct Case {
    int32_t microseconds;
    int32_t expected_microseconds;
    int32_t extra_seconds;
  };
  // 123556 microseconds are 123.556 ms and round up to 124000. 998600 and even the whole
  // millisecond 999000 lie above 998.5 ms, so they give 0 and one extra second; that is why the
  // round trip test above stops at 998.
  const Case cases[] = {
      {400, 0, 0},    {600, 1000, 0},        {123456, 123000, 0}, {123556, 124000, 0},
      {998400, 998000, 0}, {998600, 0, 1}, {999000, 0, 1},      {999999, 0, 1},
  };
  // The bound leaves room for the extra second within 32 bits. Each step is 8,085,299 seconds,
  // about 94 days, so the rounding is tried at both small and large dates.
  for (int64_t seconds = 7; seconds < std::numeric_limits<int32_t>::max() - 1;
       seconds += 7919 * 1021) {
    for (const Case& c : cases) {
      const _XUSTS back = DateToXusts(XustsToDate({static_cast<int32_t>(seconds), c.microseconds}));
      ASSERT_EQ(back.Microseconds % 1000, 0) << seconds << "." << c.microseconds;
      ASSERT_EQ(back.Microseconds, c.expected_microseconds) << seconds << "." << c.microseconds;
      ASSERT_EQ(back.Seconds, seconds + c.extra_seconds) << seconds << "." << c.microseconds;
    }
  }
}

// The whole part of a date picks the day and the size of its fraction the time of day, also below
// zero: -1.25 is one day before 1899-12-30, at 06:00. Dates from -657434 (year 100) up to the end
// of 9999 are accepted.
TEST(VariantTimeToSystemTime, SplitsDatesAndRoundsToTheNearestSecond) {
  struct Case {
    double date;
    bool ok;
    SystemTime expected;
    int day_of_week;
  };
  // -1.9999999 is day -1 at 86399.99 seconds, which rounds to a full day and so lands on
  // 1899-12-30 at midnight. The same carry takes 2958465.99999999 into the year 10000, so that
  // date is refused although its whole part is in range. Weekdays count from Sunday as 0, which
  // makes 1899-12-30, a Saturday, 6.
  const Case cases[] = {
      {0.0, true, Calendar(1899, 12, 30), 6},
      {2.0, true, Calendar(1900, 1, 1), 1},
      {-1.25, true, Calendar(1899, 12, 29, 6), 5},  // the fraction counts forward
      {-0.5, true, Calendar(1899, 12, 30, 12), 6},
      {36526.5, true, Calendar(2000, 1, 1, 12), 6},
      {36526 + 0.4 * kSecond, true, Calendar(2000, 1, 1, 0, 0, 0), 6},
      {36526 + 0.6 * kSecond, true, Calendar(2000, 1, 1, 0, 0, 1), 6},
      {36526 - 0.4 * kSecond, true, Calendar(2000, 1, 1), 6},  // rounds into the next day
      {-1.9999999, true, Calendar(1899, 12, 30), 6},
      {2958465 + 86399 * kSecond, true, Calendar(9999, 12, 31, 23, 59, 59), 5},
      {2958465.99999999, false, {}, 0},  // rounds to the year 10000
      {2958466.0, false, {}, 0},
      {-657434.0, true, Calendar(100, 1, 1), 5},
      {-657435.0, false, {}, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, {}, 0},
  };
  for (const Case& c : cases) {
    SystemTime got{};
    ASSERT_EQ(krel::VariantTimeToSystemTime(c.date, &got), c.ok) << c.date;
    // For a refused date only the return value counts; what the call left in the result is not
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(got.year, c.expected.year) << c.date;
    EXPECT_EQ(got.month, c.expected.month) << c.date;
    EXPECT_EQ(got.day, c.expected.day) << c.date;
    EXPECT_EQ(got.hour, c.expected.hour) << c.date;
    EXPECT_EQ(got.minute, c.expected.minute) << c.date;
    EXPECT_EQ(got.second, c.expected.second) << c.date;
    EXPECT_EQ(got.milliseconds, 0) << c.date;
    EXPECT_EQ(got.dayOfWeek, c.day_of_week) << c.date;
  }
}

// Impossible calendar times are refused and not carried over, so 2023-02-29 does not turn into 1
// March. The first year accepted is 100, matching the lowest date of the opposite conversion.
TEST(SystemTimeToVariantTime, IsTheInverseInWholeSeconds) {
  struct Case {
    SystemTime time;
    bool ok;
    double expected;
  };
  const Case cases[] = {
      {Calendar(1899, 12, 30), true, 0.0},
      {Calendar(1899, 12, 29, 6), true, -1.25},
      {Calendar(2000, 1, 1, 12, 0, 0, 999), true, 36526.5},  // milliseconds not looked at
      {Calendar(2024, 3, 14, 9, 26, 53), true, 45365 + 34013 * kSecond},
      {Calendar(100, 1, 1), true, -657434.0},
      {Calendar(9999, 12, 31, 23, 59, 59), true, 2958465 + 86399 * kSecond},
      {Calendar(99, 12, 31), false, 0},
      {Calendar(2023, 2, 29), false, 0},
      {Calendar(1900, 2, 29), false, 0},  // 1900 is no leap year
      {Calendar(2023, 13, 1), false, 0},
      {Calendar(2023, 1, 0), false, 0},
      {Calendar(2023, 1, 1, 24), false, 0},
  };
  for (const Case& c : cases) {
    // No accepted row expects -99, so a call that returns true without writing its result fails
    // the comparison.
    double got = -99.0;
    ASSERT_EQ(krel::SystemTimeToVariantTime(c.time, &got), c.ok) << c.expected;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(got, c.expected);
    }
  }
  // Every second of a day turns back into itself.
  for (int second = 0; second < 86400; ++second) {
    double date = 0;
    // Splits the running second into clock parts: 34013 gives 9, 26 and 53.
    ASSERT_TRUE(krel::SystemTimeToVariantTime(
        Calendar(2031, 7, 9, second / 3600, second / 60 % 60, second % 60), &date));
    SystemTime back{};
    ASSERT_TRUE(krel::VariantTimeToSystemTime(date, &back));
    // A fraction such as 1/86400 has no exact binary form, so the way back has to round to the
    // nearest second; cutting off could give the second before.
    ASSERT_EQ(back.hour * 3600 + back.minute * 60 + back.second, second);
    // Rounding must not carry the last seconds of the day into the 10th.
    ASSERT_EQ(back.day, 9);
  }
}

// A tick is 100 ns, so a millisecond is 10,000 ticks and a second 10,000,000. Unlike the DATE
// conversion, this one counts the milliseconds.
TEST(SystemTimeToFileTime, CountsTicksSince1601) {
  struct Case {
    SystemTime time;
    bool ok;
    int64_t expected;
  };
  // 1970-01-02 00:00:01.005 lies 86401 seconds and 5 ms after 1970, so it adds 864,010,000,000 and
  // 50,000 ticks. Second 60 and millisecond 1000 are refused and not carried over. The LL suffix
  // makes the products 64 bits wide, which they need.
  const Case cases[] = {
      {Calendar(1601, 1, 1), true, 0},
      {Calendar(1601, 1, 1, 0, 0, 0, 1), true, 10000},
      {Calendar(1970, 1, 1), true, krel::kFileTimeOf1970},
      {Calendar(1970, 1, 2, 0, 0, 1, 5), true, krel::kFileTimeOf1970 + 86401LL * 10000000 + 50000},
      {Calendar(2000, 2, 29), true, krel::kFileTimeOf1970 + 951782400LL * 10000000},
      {Calendar(1600, 12, 31), false, 0},
      {Calendar(30828, 1, 1), false, 0},
      {Calendar(2000, 1, 1, 0, 0, 60), false, 0},
      {Calendar(2000, 1, 1, 0, 0, 0, 1000), false, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 because 0 is the right answer for 1601-01-01, and an unwritten result must not
    // pass for it.
    int64_t ticks = -1;
    ASSERT_EQ(krel::SystemTimeToFileTime(c.time, &ticks), c.ok) << c.time.year;
    if (c.ok) {
      EXPECT_EQ(ticks, c.expected) << c.time.year;
    }
  }
}

TEST(TimeExports, CallTheConversionsAndGiveTheCurrentTime) {
  double date = -1;
  XUSTS2DATE(_XUSTS{86400, 500000}, &date);
  EXPECT_DOUBLE_EQ(date, kDate1970 + 1 + 0.5 * kSecond);
  // Starts with values the call is not expected to give, so a field left unwritten shows.
  _XUSTS stamp{7, 7};
  DATE2XUSTS(date, &stamp);
  EXPECT_EQ(stamp.Seconds, 86400);
  EXPECT_EQ(stamp.Microseconds, 500000);
  // The stamp still holds {86400, 500000} from the call before, so the zeros expected below can
  // only be there if this call writes them.
  DATE2XUSTS(-3.0, &stamp);
  EXPECT_EQ(stamp.Seconds, 0) << "an early return must leave zeros";
  EXPECT_EQ(stamp.Microseconds, 0);
  // No place for the result: nothing happens.
  XUSTS2DATE(_XUSTS{1, 0}, nullptr);
  DATE2XUSTS(kDate1970 + 1, nullptr);

  // GetCurrentDateTime reads the realtime clock; std::time reads a coarser
  // one that may lag it, so the bounds come from the clock the call reads.
  const std::time_t before = WholeSecondsOf(krel::platform::UtcNow());
  const double now = GetCurrentDateTime();
  const std::time_t after = WholeSecondsOf(krel::platform::UtcNow());
  const double seconds = (now - kDate1970) * 86400.0;
  // The two readings enclose the call, so its second must lie between them. The 0.001 takes up the
  // rounding of days times 86400.
  EXPECT_GE(seconds, static_cast<double>(before) - 0.001);
  EXPECT_LE(seconds, static_cast<double>(after) + 0.001);
  EXPECT_NEAR(seconds, std::round(seconds), 0.001) << "whole seconds";
}

TEST(TimeExports, TheCurrentTimeFollowsTheClockIntoTheNextSecond) {
  // Called back to back, as a subscriber's reads call them: every result is
  // the clock's second at that moment, the ones after the second changed
  // included (a conversion kept from the second before would lag), for the
  // export and for the stamp's cheaper reading of the same second.
  const struct {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so one loop can test both
    // ways of reading the time.
    double (*now)();
  } clocks[] = {{"GetCurrentDateTime", [] { return GetCurrentDateTime(); }},
                {"CurrentStampDate", [] { return krel::CurrentStampDate(); }}};
  for (const auto& clock : clocks) {
    SCOPED_TRACE(clock.what);
    // The steady clock is not moved when the system time is set. The limit makes a time that
    // stands still fail the test and not hang it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int seconds_seen = 0;
    double last = -1.0;
    while (seconds_seen < 2 && std::chrono::steady_clock::now() < give_up) {
      const std::time_t before = WholeSecondsOf(krel::platform::UtcNow());
      const double now = clock.now();
      const std::time_t after = WholeSecondsOf(krel::platform::UtcNow());
      const double seconds = (now - kDate1970) * 86400.0;
      // If the second turns from 100 to 101 and the call still gives 100, then before is 101 and
      // 100 falls below 100.999, so the lag is caught.
      ASSERT_GE(seconds, static_cast<double>(before) - 0.001);
      ASSERT_LE(seconds, static_cast<double>(after) + 0.001);
      // The first result differs from -1.0 and counts as one; the first result of the next second
      // makes two and ends the loop. A clock that works therefore needs about a second at most.
      if (now != last) ++seconds_seen;
      last = now;
    }
    EXPECT_GE(seconds_seen, 2) << "the clock did not reach its next second in 3 s";
  }
}

}  // namespace
