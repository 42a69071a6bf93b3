// The byte classes and the document error texts of the JSON grammar, in one place for the text reader, the
// writer and the codecs of the JSON engine (support/json.hpp), so that the bytes the reader stops at are the
// bytes the writer escapes and every part reports a broken document in the same words.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace nuvel::json::syntax {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";

constexpr bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bytes that end a run of plain string bytes: the quote, the backslash and the control characters,
// which are also exactly the bytes the writer escapes.
inline constexpr std::array<bool, 256> kEndsStringRun = [] {
  std::array<bool, 256> ends{};
  for (int c = 0; c < 0x20; ++c) ends[static_cast<std::size_t>(c)] = true;
  ends['"'] = true;
  ends['\\'] = true;
  return ends;
}();

}  // namespace nuvel::json::syntax
