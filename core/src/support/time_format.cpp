#include "support/time_format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace nuvel::util {

std::chrono::system_clock::time_point system_wall_clock() { return std::chrono::system_clock::now(); }

std::string format_local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto whole_seconds = floor<seconds>(when);
  const auto millis = duration_cast<milliseconds>(when - whole_seconds).count();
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
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, sign,
                     magnitude / 60, magnitude % 60);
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
