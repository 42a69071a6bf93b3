#include "support/rfc3339.hpp"

#include "support/time_format.hpp"

namespace nuvel::util {

// The one reader of the format decides; this asks only whether it reads.
bool is_rfc3339_date_time(std::string_view text) { return parse_rfc3339(text).has_value(); }

}  // namespace nuvel::util
