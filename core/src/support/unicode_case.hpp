// Lower-casing of UTF-8 text, for the case-insensitive comparisons of device names, modes and languages
// (Unicode), and of protocol words such as schemes, header names and host names (ASCII only). Pure; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace nuvel::util {

// Each code point mapped to its simple lower-case form (full Unicode tables of the C.UTF-8 locale, used
// through a private locale object so the process locale is never touched). Bytes that are not well-formed
// UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view text);

// Only A-Z mapped to a-z.
std::string to_lower_ascii(std::string_view text);
constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal once A-Z are mapped to a-z (header names, URL schemes, host names).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether the code point is a Unicode letter or number (the same tables).
bool is_alphanumeric(char32_t code_point);

}  // namespace nuvel::util
