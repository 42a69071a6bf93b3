/*
 * Checks the conversion between wall-clock instants and text or millisecond counts. Formatting
 * depends on the process's time zone, so those tests switch the zone for one call at a time, while
 * the counting functions take a replaceable clock, which lets a test supply fixed instants.
 * Parsing is checked for accepted forms and for the error text of rejected ones.
 */
#include "support/time_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace nuvel::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Switches the process's time zone for one test and restores it afterwards. POSIX zone strings need no
// zone database.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string, because the setenv call that follows may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // The variable is put back first and tzset called afterwards, so that the C library takes up the
  // restored zone.
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set, which is different from an empty TZ: the first is unset
  // again, the second restored as empty.
  std::optional<std::string> previous_;
};

system_clock::time_point at_unix_ms(long long millis) {
  return system_clock::time_point(milliseconds(millis));
}

// POSIX zone strings count hours west of UTC, so their sign is the reverse of the printed offset:
// JST-9 gives +09:00. NST3:30 moves 00:30 back by three and a half hours to 21:00 on the day
// before, which here also changes the month.
TEST(FormatLocalTimestamp, WritesLocalTimeWithMillisecondsAndOffset) {
  // 2026-03-01T00:30:05.123Z
  const auto instant = at_unix_ms(1772325005123LL);
  const struct {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"JST-9", "2026-03-01T09:30:05.123+09:00"},   {"UTC0", "2026-03-01T00:30:05.123+00:00"},
      {"EST5", "2026-02-28T19:30:05.123-05:00"},    {"IST-5:30", "2026-03-01T06:00:05.123+05:30"},
      {"NST3:30", "2026-02-28T21:00:05.123-03:30"},
  };
  for (const auto& c : cases) {
    // The zone object lives for one round, so each row starts from the original setting.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_local_timestamp(instant), c.expected) << c.zone;
  }
}

TEST(FormatLocalTimestamp, PadsMillisecondsAndTruncatesTowardsThePast) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(format_local_timestamp(at_unix_ms(7)), "1970-01-01T00:00:00.007+00:00");
  // One millisecond before the epoch belongs to the last second of 1969. Rounding towards zero
  // would lose that and give a wrong second or fraction.
  EXPECT_EQ(format_local_timestamp(at_unix_ms(-1)), "1969-12-31T23:59:59.999+00:00");
  // 1999 ms plus 999 microseconds is just short of two seconds and still prints .999, so nothing
  // is rounded up.
  EXPECT_EQ(format_local_timestamp(at_unix_ms(1999) + std::chrono::microseconds(999)),
            "1970-01-01T00:00:01.999+00:00");
}

// Digits come in groups of three: 120 ms prints as .120 and not .12, 1000 ns needs six digits as
// .000001, and a whole second has no fraction. The nanosecond rows compile where system_clock
// counts in nanoseconds, as a coarser time point does not take them implicitly.
TEST(FormatLocalTimestamp, WithTheFewestExactDigitsWritesNoneThreeSixOrNine) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const auto second = at_unix_ms(1772325005000LL);  // 2026-03-01T00:30:05Z
  const struct {
    const char* zone;
    system_clock::time_point when;
    const char* expected;
  } cases[] = {
      {"UTC0", second, "2026-03-01T00:30:05+00:00"},
      {"UTC0", second + milliseconds(120), "2026-03-01T00:30:05.120+00:00"},
      {"UTC0", second + microseconds(123456), "2026-03-01T00:30:05.123456+00:00"},
      {"UTC0", second + microseconds(1000), "2026-03-01T00:30:05.001+00:00"},
      {"UTC0", second + nanoseconds(123456789), "2026-03-01T00:30:05.123456789+00:00"},
      {"UTC0", second + nanoseconds(1000), "2026-03-01T00:30:05.000001+00:00"},
      {"JST-9", second + milliseconds(5), "2026-03-01T09:30:05.005+09:00"},
      {"NST3:30", second, "2026-02-28T21:00:05-03:30"},
      {"UTC0", system_clock::time_point{} - nanoseconds(1), "1969-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_local_timestamp(c.when, SecondFraction::fewest_exact), c.expected) << c.zone;
  }
}

TEST(NowUnixMs, CountsMillisecondsSinceTheEpochAndZeroBeforeIt) {
  EXPECT_EQ(now_unix_ms([] { return at_unix_ms(1772325005123LL); }), UnixMs128{1772325005123ULL});
  EXPECT_EQ(now_unix_ms([] { return at_unix_ms(0); }), UnixMs128{0});
  EXPECT_EQ(now_unix_ms([] { return at_unix_ms(-5000); }), UnixMs128{0});
  // Without an argument the current time is used, so the result can just be checked against a
  // lower bound.
  EXPECT_GT(now_unix_ms(), UnixMs128{1600000000000ULL});
}

TEST(SaturateU64, KeepsValuesThatFitAndCapsTheRest) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturate_u64(0), 0u);
  EXPECT_EQ(saturate_u64(kMax), kMax);
  // The cast has to come before the addition, since in 64 bits the sum would wrap to 0. Simply
  // narrowing the wide value would give 0 as well, where the cap is expected.
  EXPECT_EQ(saturate_u64(static_cast<UnixMs128>(kMax) + 1), kMax);
  EXPECT_EQ(saturate_u64(static_cast<UnixMs128>(kMax) << 20), kMax);
}

// Instants at or before the epoch, which count as 0 elsewhere, are raised to 1 here. A result of 1
// can therefore also mean the real first millisecond.
TEST(NowUnixMsU64Nonzero, NeverYieldsZero) {
  const struct {
    const char* name;
    WallClock clock;
    std::uint64_t expected;
  } cases[] = {
      {"clock before the epoch reads 1", [] { return at_unix_ms(-86400000LL); }, 1},
      {"clock at the epoch reads 1", [] { return at_unix_ms(0); }, 1},
      {"first millisecond stays 1", [] { return at_unix_ms(1); }, 1},
      {"ordinary time is unchanged", [] { return at_unix_ms(1772325005123LL); }, 1772325005123ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(now_unix_ms_u64_nonzero(c.clock), c.expected) << c.name;
  }
}

TEST(ParseRfc3339, ReadsOffsetsFractionsAndLeapSecondsAndChecksTheCalendar) {
  using std::chrono::microseconds;
  using std::chrono::sys_days;
  // Microseconds since the epoch, or the error's text.
  auto read = [](std::string_view text) -> std::string {
    auto parsed = parse_rfc3339(text);
    if (!parsed) return parsed.error().message;
    return std::to_string(parsed->time_since_epoch().count());
  };
  // Builds the expected count from calendar types instead of the parser, in the same microsecond
  // unit, so the two strings compare directly.
  auto at = [](std::chrono::year_month_day day, std::chrono::microseconds time) {
    return std::to_string((sys_days(day) + time).time_since_epoch().count());
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  using namespace std::chrono_literals;
  const auto march = 2026y / 3 / 1;
  const microseconds clock_time = hours(9) + minutes(30) + seconds(5);
  // An offset is subtracted to reach UTC: 18:30:05+09:00 and 04:00:05-05:30 are both 09:30:05. A
  // fraction of .1234569 is cut to 123456 microseconds, not rounded to 123457. The error texts
  // separate input that stops early, a wrong character, a well-formed value outside the calendar
  // or clock, and leftover text.
  const struct {
    const char* name;
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"UTC", "2026-03-01T09:30:05Z", at(march, clock_time)},
      {"lower-case t and z", "2026-03-01t09:30:05z", at(march, clock_time)},
      {"a blank between date and time", "2026-03-01 09:30:05Z", at(march, clock_time)},
      {"a positive offset is east of UTC", "2026-03-01T18:30:05+09:00", at(march, clock_time)},
      {"a negative offset", "2026-03-01T04:00:05-05:30", at(march, clock_time)},
      {"a fraction", "2026-03-01T09:30:05.25Z", at(march, clock_time + microseconds(250000))},
      {"a fraction past microseconds is cut", "2026-03-01T09:30:05.1234569Z",
       at(march, clock_time + microseconds(123456))},
      {"a leap second is the next second", "2016-12-31T23:59:60Z", at(2017y / 1 / 1, microseconds(0))},
      {"29 February of a leap year", "2028-02-29T00:00:00Z", at(2028y / 2 / 29, microseconds(0))},
      {"the first year", "0000-01-01T00:00:00Z", at(0y / 1 / 1, microseconds(0))},
      {"the last second", "9999-12-31T23:59:59Z", at(9999y / 12 / 31, hours(23) + minutes(59) + seconds(59))},
      {"no offset", "2026-03-01T09:30:05", "premature end of input"},
      {"a date alone", "2026-03-01", "premature end of input"},
      {"empty", "", "premature end of input"},
      {"a letter for a digit", "2026-0x-01T09:30:05Z", "input contains invalid characters"},
      {"a fraction without digits", "2026-03-01T09:30:05.Z", "input contains invalid characters"},
      {"31 April", "2026-04-31T00:00:00Z", "input is out of range"},
      {"29 February of a common year", "2026-02-29T00:00:00Z", "input is out of range"},
      {"month 13", "2026-13-01T00:00:00Z", "input is out of range"},
      {"hour 24", "2026-03-01T24:00:00Z", "input is out of range"},
      {"an offset of 24 hours", "2026-03-01T09:30:05+24:00", "input is out of range"},
      {"text after the offset", "2026-03-01T09:30:05Z ", "trailing input"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel::util
