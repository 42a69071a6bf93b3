/*
 * Converts between clock readings and text or millisecond counts. Formatting splits an instant
 * into whole seconds and a fraction, lets the C library break the seconds down in the local zone,
 * and appends the fraction and numeric offset. The millisecond readers build on one another: a
 * reading is clamped at the epoch, then saturated to 64 bits, then lifted off zero. Parsing moves
 * one cursor left to right, stops at the first error, and checks the date and time ranges only
 * once the whole text has been read.
 */
#include "support/time_format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace nuvel::util {

std::chrono::system_clock::time_point system_wall_clock() { return std::chrono::system_clock::now(); }

namespace {

// The fraction of a second after the seconds, with its point; `nanos` is in [0, 1e9).
std::string second_fraction(long long nanos, SecondFraction fraction) {
  // Integer division cuts and never rounds up, so 999,999,999 ns gives ".999" and cannot carry
  // into the seconds, which are already fixed.
  if (fraction == SecondFraction::milliseconds) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos == 0) return {};
  // The coarser unit must be tested first, because a multiple of 1,000,000 is also a multiple of
  // 1,000: 500,000,000 ns gives ".500", not ".500000".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string format_local_timestamp(std::chrono::system_clock::time_point when, SecondFraction fraction) {
  using namespace std::chrono;
  // floor rounds towards the past even before the epoch, which keeps the remainder in [0, 1e9) as
  // second_fraction needs. An instant 0.25 s before the epoch becomes second -1 plus 750,000,000
  // ns.
  const auto whole_seconds = floor<seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - whole_seconds).count();
  const std::time_t seconds_since_epoch = system_clock::to_time_t(whole_seconds);

  std::tm local{};
  if (localtime_r(&seconds_since_epoch, &local) == nullptr) {
    // Only a time outside the range of the calendar gets here; show it in UTC rather than not at all.
    gmtime_r(&seconds_since_epoch, &local);
    local.tm_gmtoff = 0;
  }
  const long offset_minutes = local.tm_gmtoff / 60;
  // The sign is taken off before the split into hours and minutes, since / and % on a negative
  // number would put a minus on both parts. An offset of -12,600 s is -210 minutes and prints as
  // "-03:30".
  const char sign = offset_minutes < 0 ? '-' : '+';
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     second_fraction(nanos, fraction), sign, magnitude / 60, magnitude % 60);
}

UnixMs128 now_unix_ms(WallClock clock) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(clock().time_since_epoch()).count();
  // Must come before the cast: a negative count turned into an unsigned 128-bit value would become
  // an enormous time.
  if (since_epoch < 0) return 0;
  return static_cast<UnixMs128>(since_epoch);
}

std::uint64_t saturate_u64(UnixMs128 value) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The comparison is made in 128 bits, before narrowing could drop the high bits.
  return value > kMax ? kMax : static_cast<std::uint64_t>(value);
}

std::uint64_t now_unix_ms_u64_nonzero(WallClock clock) {
  const std::uint64_t millis = saturate_u64(now_unix_ms(clock));
  return millis == 0 ? 1 : millis;
}

namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kRange = "input is out of range";

// A cursor over the text; each reader fails with the text of what went wrong.
struct DateCursor {
  std::string_view text;
  std::size_t at = 0;

  // Reads exactly `count` digits, with no sign or blank allowed, and leaves the cursor after them.
  // Callers ask for at most four, so the int cannot overflow.
  Result<int> digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at >= text.size()) return fail(kShort);
      const char c = text[at];
      if (c < '0' || c > '9') return fail(kInvalid);
      value = value * 10 + (c - '0');
      ++at;
    }
    return value;
  }
  Result<void> expect(char wanted) {
    if (at >= text.size()) return fail(kShort);
    if (text[at] != wanted) return fail(kInvalid);
    ++at;
    return {};
  }
};

bool is_leap_year_of(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be known to lie in 1 to 12, because it indexes the table directly.
int month_days(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year_of(year) ? 29 : kDays[month - 1];
}

}  // namespace

Result<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  DateCursor in{text};
  NUVEL_TRY(year, in.digits(4));
  if (auto dash = in.expect('-'); !dash) return dash.error();
  NUVEL_TRY(month, in.digits(2));
  if (auto dash = in.expect('-'); !dash) return dash.error();
  NUVEL_TRY(day, in.digits(2));
  if (in.at >= text.size()) return fail(kShort);
  const char separator = text[in.at];
  if (separator != 'T' && separator != 't' && separator != ' ') return fail(kInvalid);
  ++in.at;
  NUVEL_TRY(hour, in.digits(2));
  if (auto colon = in.expect(':'); !colon) return colon.error();
  NUVEL_TRY(minute, in.digits(2));
  if (auto colon = in.expect(':'); !colon) return colon.error();
  NUVEL_TRY(second, in.digits(2));
  std::int64_t nanos = 0;
  if (in.at < text.size() && text[in.at] == '.') {
    ++in.at;
    std::size_t count = 0;
    while (in.at < text.size() && text[in.at] >= '0' && text[in.at] <= '9') {
      // Digits past the ninth are consumed but not added, so a fraction of any length reads
      // without overflowing `nanos`.
      if (count < 9) nanos = nanos * 10 + (text[in.at] - '0');
      ++count;
      ++in.at;
    }
    // A point needs at least one digit after it: text ending at the point is too short, while ".Z"
    // holds a wrong character.
    if (count == 0) return in.at >= text.size() ? fail(kShort) : fail(kInvalid);
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 with count 2, and seven more
    // factors of ten make it 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  if (in.at >= text.size()) return fail(kShort);
  int offset_minutes = 0;
  const char zone = text[in.at];
  if (zone == 'Z' || zone == 'z') {
    ++in.at;
  } else if (zone == '+' || zone == '-') {
    ++in.at;
    NUVEL_TRY(offset_hours, in.digits(2));
    if (auto colon = in.expect(':'); !colon) return colon.error();
    NUVEL_TRY(offset_mins, in.digits(2));
    if (offset_hours > 23 || offset_mins > 59) return fail(kRange);
    offset_minutes = (offset_hours * 60 + offset_mins) * (zone == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  if (in.at != text.size()) return fail("trailing input");
  // The order matters: the month is checked before month_days uses it as an index. As this follows
  // the syntax checks, "2026-13-01" alone is reported as a premature end, not as out of range.
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return fail(kRange);
  }
  const auto date =
      sys_days(year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))));
  // Second 60 needs no case of its own, as plain addition carries it: 23:59:60 becomes 00:00:00 of
  // the next day. Digits below a microsecond are cut off.
  const auto local = time_point_cast<microseconds>(date) + hours(hour) + minutes(minute) + seconds(second) +
                     microseconds(nanos / 1000);
  // The offset says how far local time is ahead of UTC, so it is subtracted: 09:30:05+09:00 loses
  // 540 minutes and becomes 00:30:05 UTC.
  return local - minutes(offset_minutes);
}

}  // namespace nuvel::util
