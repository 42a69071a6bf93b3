// Wall-clock helpers: the local timestamp text of log lines and Unix milliseconds for records.
// Every function may be called from any thread; none blocks. The clock is injectable so that tests can
// place it before the epoch or far in the future.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::util {

// Milliseconds as a 128-bit unsigned count, wide enough for any clock reading.
__extension__ typedef unsigned __int128 UnixMs128;

// A source of wall-clock readings; a captureless lambda converts to it.
using WallClock = std::chrono::system_clock::time_point (*)();

// The system's wall clock.
std::chrono::system_clock::time_point system_wall_clock();

// The digits of a local timestamp's second fraction.
enum class SecondFraction {
  milliseconds,  // always three, truncated towards the past: log lines
  fewest_exact,  // none, three, six or nine, the fewest that hold the value exactly: the chat history
};

// The time in the local zone in RFC 3339 with a numeric offset ("+00:00", never "Z"), the offset being the
// zone's offset at that instant: with milliseconds "%Y-%m-%dT%H:%M:%S%.3f%:z", e.g.
// 2026-03-01T09:30:05.123+09:00; with the fewest exact digits 2026-03-01T09:30:05+09:00 for a whole second.
std::string format_local_timestamp(std::chrono::system_clock::time_point when,
                                   SecondFraction fraction = SecondFraction::milliseconds);

// Milliseconds since the Unix epoch, 0 when the clock reads a time before the epoch.
UnixMs128 now_unix_ms(WallClock clock = system_wall_clock);

// The value, or the largest unsigned 64-bit value when it does not fit.
std::uint64_t saturate_u64(UnixMs128 value);

// now_unix_ms saturated to 64 bits, for records whose time must not be 0: a clock before the epoch reads
// as 1 rather than 0, so that a wrong clock yields an old timestamp instead of a record that is refused.
std::uint64_t now_unix_ms_u64_nonzero(WallClock clock = system_wall_clock);

// Reads an RFC 3339 date-time with an offset ("2026-03-01T09:30:05.25+09:00", "...Z"): the date and time
// separated by "T", "t" or a blank, "Z" or "z" for UTC, any number of second-fraction digits (kept to the
// microsecond, which keeps every year 0000 to 9999 in range), a leap second 60 read as the next second. The
// calendar date is checked (no 31 April, 29 February only in leap years). Errors say what is wrong ("input
// contains invalid characters", "premature end of input", "input is out of range", "trailing input").
Result<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(std::string_view text);

}  // namespace nuvel::util
