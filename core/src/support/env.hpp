// Reading switches from environment values. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace nuvel::util {

// True when the value, without surrounding white space and with ASCII letters lower-cased, is exactly
// "1", "on", "yes" or "true"; false for anything else, the empty value included.
bool env_flag_enabled(std::string_view value);

}  // namespace nuvel::util
