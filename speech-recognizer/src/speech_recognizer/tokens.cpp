/*
 * Reads the vocabulary text into a list of token texts indexed by id. parse_vocabulary checks the
 * encoding once, then takes line after line through trim_end and parse_id, skips what it cannot
 * read and stops with an error only at an id past the limit. load_vocabulary adds the size-capped
 * file read in front.
 */
#include "speech_recognizer/tokens.hpp"

#include <fmt/format.h>

#include "support/file_read.hpp"
#include "support/utf8.hpp"

namespace nuvel::speech_recognizer {
namespace {

// An unsigned decimal with an optional leading "+": nothing for an empty text, any other character and a
// value past 64 bits.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits, and a
    // 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The line without the trailing code points that carry the White_Space property.
std::string_view trim_end(std::string_view line) {
  // Only the end is cut, because leading spaces can belong to the token. The pointer difference
  // needs the trimmed view to lie inside line, so an empty one returns early.
  const std::string_view trimmed = util::trim_unicode_whitespace(line);
  if (trimmed.empty()) return trimmed;
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

std::string replace_word_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, kWordMark.size()) == kWordMark) {
      out.push_back(' ');
      pos += kWordMark.size();
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

}  // namespace

Result<Vocabulary> parse_vocabulary(std::string_view text) {
  if (!util::is_valid_utf8(text)) return fail("vocabulary is not valid UTF-8");
  Vocabulary vocabulary;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be parsed for ever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim_end(line);
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view token = line.substr(0, space);
    const auto id = parse_id(line.substr(space + 1));
    if (!id) continue;
    // Must come before the resize below, which allocates up to the id.
    if (*id >= kMaxVocabularyTokens) {
      return fail(
          fmt::format("vocabulary token id {} is above the limit of {}", *id, kMaxVocabularyTokens - 1));
    }
    if (token == kBlankToken) vocabulary.blank_id = *id;
    if (*id >= vocabulary.tokens.size()) vocabulary.tokens.resize(static_cast<std::size_t>(*id) + 1);
    vocabulary.tokens[static_cast<std::size_t>(*id)] = replace_word_marks(token);
  }
  return vocabulary;
}

Result<Vocabulary> load_vocabulary(const std::filesystem::path& path) {
  NUVEL_TRY(text, util::read_file_capped(path, kMaxVocabularyFileBytes));
  return parse_vocabulary(text);
}

}  // namespace nuvel::speech_recognizer
