#include "support/time_format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace nuvel::util {

std::chrono::system_clock::time_point system_wall_clock() { return std::chrono::system_clock::now(); }

namespace {

// The fraction of a second after the seconds, with its point; `nanos` is in [0, 1e9).
std::string second_fraction(long long nanos, SecondFraction fraction) {
  if (fraction == SecondFraction::milliseconds) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string format_local_timestamp(std::chrono::system_clock::time_point when, SecondFraction fraction) {
  using namespace std::chrono;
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
  const char sign = offset_minutes < 0 ? '-' : '+';
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     second_fraction(nanos, fraction), sign, magnitude / 60, magnitude % 60);
}

UnixMs128 now_unix_ms(WallClock clock) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(clock().time_since_epoch()).count();
  if (since_epoch < 0) return 0;
  return static_cast<UnixMs128>(since_epoch);
}

std::uint64_t saturate_u64(UnixMs128 value) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return value > kMax ? kMax : static_cast<std::uint64_t>(value);
}

std::uint64_t now_unix_ms_u64_nonzero(WallClock clock) {
  const std::uint64_t millis = saturate_u64(now_unix_ms(clock));
  return millis == 0 ? 1 : millis;
}

}  // namespace nuvel::util
