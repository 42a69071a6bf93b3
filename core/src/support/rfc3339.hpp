// The RFC 3339 date-time rule of the backend's and the catalogs' timestamps: "YYYY-MM-DD", the letter T (in
// either case) or a space, "hh:mm:ss", optional fractional seconds, then "Z" (either case) or a numeric
// offset "+hh:mm" / "-hh:mm". The date must exist in the calendar; a leap second (60) is accepted as the
// RFC allows: the rule of parse_rfc3339 (time_format.hpp), which this asks. Pure; any thread.
#pragma once

#include <string_view>

namespace nuvel::util {

bool is_rfc3339_date_time(std::string_view text);

}  // namespace nuvel::util
