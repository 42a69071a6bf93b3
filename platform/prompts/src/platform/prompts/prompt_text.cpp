#include "platform/prompts/prompt_text.hpp"

#include "support/utf8.hpp"

namespace nuvel::platform::prompts {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kBreakOpportunity = "\xE2\x80\x8B";  // U+200B ZERO WIDTH SPACE
constexpr char32_t kControlPictures = 0x2400;
constexpr char32_t kDeletePicture = 0x2421;

// The characters past the controls that would break the line, reorder the text around them or show
// nothing at all.
bool shown_as_code_point(char32_t c) {
  if (c >= 0x80 && c <= 0x9F) return true;                     // C1 controls, U+0085 NEXT LINE among them
  if (c == 0x2028 || c == 0x2029) return true;                 // line and paragraph separators
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;  // direction marks
  if (c >= 0x202A && c <= 0x202E) return true;                 // embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return true;                 // isolates
  if (c == 0x180E || c == 0x200B || c == 0xFEFF) return true;  // invisible separators, byte-order mark
  if (c >= 0x2060 && c <= 0x2064) return true;                 // word joiner, invisible operators
  if (c >= 0x206A && c <= 0x206F) return true;                 // deprecated format characters
  return c >= 0xFFF9 && c <= 0xFFFB;                           // interlinear annotations hide text
}

std::string code_point_text(char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  for (char32_t rest = c; rest != 0 || digits.size() < 4; rest >>= 4)
    digits.insert(digits.begin(), kHex[rest & 0xF]);
  return "<U+" + digits + ">";
}

// What the question shows for the character (or ill-formed byte) `bytes`.
std::string stand_in(const util::Utf8Decoded& decoded, std::string_view bytes) {
  if (!decoded.code_point) return std::string(kReplacementCharacter);
  const char32_t c = *decoded.code_point;
  std::string shown;
  if (c < 0x20) {
    util::append_utf8(shown, kControlPictures + c);
  } else if (c == 0x7F) {
    util::append_utf8(shown, kDeletePicture);
  } else if (shown_as_code_point(c)) {
    shown = code_point_text(c);
  } else {
    shown = std::string(bytes);
  }
  return shown;
}

// Where the box may wrap the line: after a space and after a path's "/".
bool opens_a_break(const util::Utf8Decoded& decoded) {
  return decoded.code_point && (*decoded.code_point == U' ' || *decoded.code_point == U'/');
}

std::string with_cut_note(std::string shown, std::string_view whole) {
  return shown + "\xE2\x80\xA6 (shortened from " + std::to_string(util::count_chars(whole)) + " characters)";
}

}  // namespace

std::string safe_outside_text(std::string_view text, std::size_t max_chars) {
  std::string shown;
  std::size_t shown_chars = 0;
  std::size_t unbroken_chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Utf8Decoded decoded = util::decode_utf8_at(text, pos);
    const std::string piece = stand_in(decoded, text.substr(pos, decoded.length));
    const std::size_t piece_chars = util::count_chars(piece);
    if (shown_chars + piece_chars > max_chars) return with_cut_note(std::move(shown), text);
    if (unbroken_chars + piece_chars > kMaxUnbrokenChars) {
      shown.append(kBreakOpportunity);
      unbroken_chars = 0;
    }
    shown.append(piece);
    shown_chars += piece_chars;
    unbroken_chars = opens_a_break(decoded) ? 0 : unbroken_chars + piece_chars;
    pos += decoded.length;
  }
  return shown;
}

PromptText& PromptText::add(Wording own) {
  pieces_.push_back({std::string(own.text()), false});
  return *this;
}

PromptText& PromptText::add_outside(std::string_view text) {
  pieces_.push_back({std::string(text), true});
  return *this;
}

std::string PromptText::shown() const {
  std::string text;
  for (const Piece& piece : pieces_) text.append(piece.outside ? safe_outside_text(piece.text) : piece.text);
  return text;
}

}  // namespace nuvel::platform::prompts
