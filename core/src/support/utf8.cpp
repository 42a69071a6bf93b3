/*
 * Decodes, encodes, measures, cuts and cleans UTF-8 text that may be malformed. decode_utf8_at is
 * the base of nearly all of it: it yields a code point with its length, or no code point with
 * length 1, so a loop that adds the length always moves forward and picks up again at the next
 * byte. Counting, trimming and replacing therefore treat each undecodable byte as one character.
 * The functions returning a string_view point into the caller's text, which must outlive the
 * result.
 */
#include "support/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace nuvel::util {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length a lead byte announces, or 0 for a byte that cannot begin a sequence.
std::size_t announced_length(unsigned char byte) {
  if (byte < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and 0xF5
  // upwards because they would encode values above U+10FFFF.
  if (byte >= 0xC2 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  return 0;
}

}  // namespace

// `pos` must be less than text.size(), as the lead byte is read unchecked.
Utf8Decoded decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = announced_length(lead);
  if (length == 1) return {lead, 1};
  if (length == 0 || text.size() - pos < length) return {std::nullopt, 1};

  // The shift leaves just the payload bits of the lead byte. For E2 82 AC the length is 3, the
  // mask is 0x0F and the value starts at 2; the next bytes make it 0x82 and then 0x20AC.
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) return {std::nullopt, 1};
    value = (value << 6) | (byte & 0x3F);
  }
  // Length 2 needs no overlong test, since announced_length already refuses the leads that could
  // produce one. E0 80 80, which would decode to 0, is caught here.
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) return {std::nullopt, 1};
  return {value, length};
}

// Encodes whatever value it is given, without checking for surrogates or for values above
// U+10FFFF; that is up to the caller.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code points with the White_Space property of the Unicode Character Database.
bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_at(text, pos).length;
  return count;
}

// Cuts by characters, not bytes, and never inside a well-formed sequence. A text with fewer
// characters comes back whole.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < max_chars; ++chars)
    pos += decode_utf8_at(text, pos).length;
  return text.substr(0, pos);
}

// Returns at most max_bytes bytes, giving up to three fewer when the limit falls inside a
// sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  if (!is_continuation(static_cast<unsigned char>(text[max_bytes]))) return text.substr(0, max_bytes);
  // The byte after the cut continues a sequence: find where that sequence began, at most three bytes back.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const auto byte = static_cast<unsigned char>(text[max_bytes - back]);
    if (is_continuation(byte)) continue;
    // With "a" then E2 82 AC and a limit of 3, the lead is found 2 bytes back and announces 3, so
    // the sequence crosses the cut and only "a" is kept. With a limit of 4 and a stray
    // continuation byte after it, the lead is 4 back, beyond the search, and the cut stays.
    const bool sequence_crosses_cut = announced_length(byte) > back;
    return text.substr(0, sequence_crosses_cut ? max_bytes - back : max_bytes);
  }
  // Reached when no lead lies within three bytes before the cut, or when the limit is 0. No
  // sequence can then span the cut, so it stays where it is.
  return text.substr(0, max_bytes);
}

bool contains_control_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded decoded = decode_utf8_at(text, pos);
    // Undecodable bytes are passed over: a lone 0x85 does not count as a control character, while
    // C2 85, which decodes to U+0085, does.
    if (decoded.code_point) {
      if (is_control_char(*decoded.code_point)) return true;
    }
    pos += decoded.length;
  }
  return false;
}

// One forward pass notes where the first kept character starts and where the last one ends, so
// whitespace between them survives. An undecodable byte counts as content and is not trimmed.
// `first` equal to text.size() means nothing has been kept yet.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Decoded decoded = decode_utf8_at(text, pos);
    if (!decoded.code_point || !is_unicode_whitespace(*decoded.code_point)) {
      if (first == text.size()) first = pos;
      end = pos + decoded.length;
    }
    pos += decoded.length;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, end - first);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

bool is_valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t pos = 0; pos < bytes.size();) {
    // ASCII, most of every protocol line and document, is checked eight bytes at a time, and one byte at a
    // time without decoding in short texts.
    if (bytes.size() - pos >= sizeof(std::uint64_t)) {
      // memcpy reads the word at any alignment. The test asks only whether some byte has its top
      // bit set, so byte order does not matter.
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Decoded decoded = decode_utf8_at(bytes, pos);
    if (!decoded.code_point) return false;
    pos += decoded.length;
  }
  return true;
}

// max_chars limits the characters written, not the bytes: a replaced byte counts as one character
// but takes three bytes, so the result can outgrow the reserved size.
std::string replace_control_chars(std::string_view text, std::size_t max_chars) {
  static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), max_chars));
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // A rough length only: continuation bytes and impossible leads also get one, and substr
    // shortens a sequence cut off by the end of the text. is_valid_utf8 refuses all of these, so
    // past that check the length is exact and sequence[1] exists for length 2.
    const std::size_t announced = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view sequence = text.substr(pos, announced);
    if (!is_valid_utf8(sequence)) {
      out.append(kReplacementCharacter);
      pos += 1;
      continue;
    }
    // The control characters are U+0000 to U+001F and U+007F (one byte) and U+0080 to U+009F (0xC2 then
    // 0x80 to 0x9F).
    const bool control = (announced == 1 && (lead < 0x20 || lead == 0x7F)) ||
                         (announced == 2 && lead == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F);
    if (control) {
      out.push_back(' ');
    } else {
      out.append(sequence);
    }
    pos += announced;
  }
  return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Each replaced byte grows to three, so the 8 spare bytes cover four replacements before the
  // string has to grow.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Decoded decoded = decode_utf8_at(bytes, pos);
    if (decoded.code_point)
      out.append(bytes.substr(pos, decoded.length));
    else
      out.append("\xEF\xBF\xBD");
    // The length is 1 after a failure, so a broken sequence yields one replacement per byte: E2 82
    // at the end of the text becomes two.
    pos += decoded.length;
  }
  return out;
}

}  // namespace nuvel::util
