// Outside text (the backend's ids, names, codes, messages and close reasons, anything a peer chose) made
// safe to put into a log line: every control character is written as a visible escape, so a line feed in
// a value cannot start a forged line, and an overlong value is cut. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvel::logging {

// The most bytes of outside text that one value brings into a log line, escapes included.
inline constexpr std::size_t kMaxLoggedTextBytes = 512;

// `text` with "\" written "\\", line feed, carriage return and tab as "\n", "\r" and "\t", every other
// control character (U+0000 to U+001F, U+007F to U+009F) and every byte that is not well-formed UTF-8 as
// "\xNN" (the bytes in hexadecimal), the rest as it is. When the result would exceed `max_bytes` it is cut
// at a character (or escape) boundary and "...(<n> bytes)" follows, n being the size of the original text.
std::string outside_text(std::string_view text, std::size_t max_bytes = kMaxLoggedTextBytes);

}  // namespace nuvel::logging
