// UTF-8 text helpers shared by the protocol checks, the log and the trace: cutting at a character boundary,
// the control-character test, white-space trimming as Unicode defines white space, and a validity check.
// All functions are pure and may be called from any thread. Lengths are counted in bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nuvel::util {

// The longest prefix of `text` that is at most `max_bytes` long and does not end inside a UTF-8 sequence.
// A text of at most `max_bytes` is returned whole. Bytes that are not part of a well-formed sequence count
// as one character each, so invalid input is never cut further back than three bytes.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// True when the text holds a code point below U+0020 or from U+007F to U+009F. The text is decoded as
// UTF-8; a byte that does not belong to a well-formed sequence is not a control character.
bool contains_control_char(std::string_view text);

// The text without leading and trailing code points that carry the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);
// The same, as a string of its own.
inline std::string trimmed_string(std::string_view text) {
  return std::string(trim_unicode_whitespace(text));
}

// True when the text is empty after trim_unicode_whitespace.
bool is_blank(std::string_view text);

struct Utf8Decoded {
  std::optional<char32_t> code_point;  // absent for a byte that begins no well-formed sequence
  std::size_t length;                  // bytes consumed, at least 1
};

// Decodes the sequence at `pos`; an ill-formed sequence consumes one byte and yields no code point.
Utf8Decoded decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 bytes of a code point (which the caller keeps within U+10FFFF and off the surrogates).
void append_utf8(std::string& out, char32_t code_point);

// Characters here are Unicode scalar values, a byte outside any well-formed sequence counting as one.
// How many characters the text holds.
std::size_t count_chars(std::string_view text);
// The text's first `max_chars` characters (the whole text when it has no more).
std::string_view first_chars(std::string_view text, std::size_t max_chars);
// Whether the code point carries the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Whether the code point is a control character: below U+0020, or from U+007F to U+009F.
bool is_control_char(char32_t c);

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text's first `max_chars` characters with every control character (U+0000 to U+001F, U+007F to
// U+009F) replaced by a blank. A byte that is not part of well-formed UTF-8 counts as one character and
// becomes U+FFFD, so the result is always valid UTF-8.
std::string replace_control_chars(std::string_view text, std::size_t max_chars);

// The bytes as text: each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace nuvel::util
