/*
 * Turns decoded token ids into a transcript and timed segments. build_pipeline_output looks up and
 * joins the token texts and converts frame indices to seconds. build_segments then pairs texts
 * with times by position and, for words and sentences, sends them through group_words, which
 * relies on the leading spaces that the token texts still carry. The shift for the leading silence
 * comes last, so the grouping works on unshifted times. No state is kept between calls.
 */
#include "speech_recognizer/token_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "speech_recognizer/tokens.hpp"
#include "support/utf8.hpp"

namespace nuvel::speech_recognizer {
namespace {

// One decoded step of a text: the byte range it came from, and no value where the bytes form no
// code point.
struct CodePoint {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::optional<char32_t> value;
};

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> points;
  // Each step must advance by at least one byte, for malformed input too, or the loop would not
  // end.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = util::decode_utf8_at(text, pos);
    points.push_back({pos, decoded.length, decoded.code_point});
    pos += decoded.length;
  }
  return points;
}

bool is_white_space(const CodePoint& point) {
  return point.value && u_isUWhiteSpace(static_cast<UChar32>(*point.value));
}

// A word character as Unicode regular expressions define \w: alphabetic, a mark, a decimal digit, a
// connector punctuation or a joiner.
bool is_word_char(const CodePoint& point) {
  // Malformed bytes are no word character, so white space in front of them is dropped.
  if (!point.value) return false;
  const auto c = static_cast<UChar32>(*point.value);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// 0.29 s becomes 0.04 s, while 0.16 s would be negative and becomes 0.
float shifted(float seconds) { return std::max(seconds - kSegmentShiftSeconds, 0.0f); }

std::vector<TimedToken> timed_tokens(const PipelineOutput& output, std::size_t count) {
  std::vector<TimedToken> tokens;
  tokens.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const float start = output.token_times[k];
    // The test is against all times, not count, so a time beyond the last text still ends that
    // text's token.
    const float end =
        k + 1 < output.token_times.size() ? output.token_times[k + 1] : start + kLastTokenSeconds;
    tokens.push_back({output.token_texts[k], start, end, util::is_blank(output.token_texts[k])});
  }
  return tokens;
}

// Moves the collected tokens into a finished word and leaves current empty for the next one.
void close_word(std::vector<TimedToken>& current, std::vector<WordSpan>& words) {
  if (current.empty()) return;
  std::string text;
  for (const auto& token : current) {
    std::string_view piece = token.text;
    if (piece.size() >= kWordMark.size() && piece.substr(0, kWordMark.size()) == kWordMark) {
      piece.remove_prefix(kWordMark.size());
    } else if (!piece.empty() && piece.front() == ' ') {
      piece.remove_prefix(1);
    }
    text += piece;
  }
  const std::string_view trimmed = util::trim_unicode_whitespace(text);
  if (!trimmed.empty()) {
    // Both times are read before current is moved from.
    const float start = current.front().start;
    const float end = current.back().end;
    words.push_back({std::string(trimmed), start, end, std::move(current)});
  }
  // Needed after the move, which leaves the vector unspecified, and for a dropped word, whose
  // tokens must not leak into the next.
  current.clear();
}

}  // namespace

std::string tidy_whitespace(std::string_view text) {
  // Every match of the expression is one white-space character, so the matches never overlap and each
  // character can be judged on its own: the first alternative takes white space at the start, and of the
  // other two the third wins when a word character follows (a boundary), the second otherwise.
  const std::vector<CodePoint> points = decode(text);
  std::string out;
  // Enough for any result, as a white-space character yields at most one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const CodePoint& point = points[i];
    if (!is_white_space(point)) {
      out.append(text.substr(point.offset, point.length));
      continue;
    }
    if (i == 0) continue;
    // "Hello , world" becomes "Hello, world". Only the first character counts as the start, so two
    // leading spaces before a word leave one.
    if (i + 1 < points.size() && is_word_char(points[i + 1])) out.push_back(' ');
  }
  return out;
}

PipelineOutput build_pipeline_output(std::span<const std::string> vocabulary,
                                     std::span<const std::int32_t> token_ids,
                                     std::span<const std::size_t> frame_indices) {
  PipelineOutput output;
  std::string joined;
  for (const std::int32_t id : token_ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= vocabulary.size()) continue;
    output.token_texts.push_back(vocabulary[static_cast<std::size_t>(id)]);
    joined += output.token_texts.back();
  }
  // Tidied after joining, because whether a space stays depends on the next character, which may
  // belong to the next token.
  output.text = tidy_whitespace(joined);
  output.token_times.reserve(frame_indices.size());
  for (const std::size_t frame : frame_indices)
    output.token_times.push_back(static_cast<float>(frame) * kFrameSeconds);
  return output;
}

std::vector<WordSpan> group_words(std::span<const TimedToken> tokens) {
  std::vector<WordSpan> words;
  std::vector<TimedToken> current;
  for (const auto& token : tokens) {
    // A skipped blank does not end the word: " Hello", " ", "," still gives "Hello,".
    if (token.blank) continue;
    const bool opens_word = (!token.text.empty() && token.text.front() == ' ') ||
                            std::string_view(token.text).substr(0, kWordMark.size()) == kWordMark;
    // Closing comes before the push, so the opening token lands in the new word. A first token
    // without a space simply starts one.
    if (opens_word) close_word(current, words);
    current.push_back(token);
  }
  // No opener follows the last word, so it is closed here.
  close_word(current, words);
  return words;
}

std::vector<TranscriptionSegment> build_segments(const PipelineOutput& output,
                                                 std::optional<TimestampGranularity> granularity) {
  const std::size_t count = std::min(output.token_times.size(), output.token_texts.size());
  std::vector<TranscriptionSegment> segments;
  switch (granularity.value_or(TimestampGranularity::token)) {
    case TimestampGranularity::token:
      for (auto& token : timed_tokens(output, count))
        segments.push_back({std::move(token.text), token.start, token.end});
      break;
    case TimestampGranularity::word:
      for (auto& word : group_words(timed_tokens(output, count)))
        segments.push_back({std::move(word.text), word.start, word.end});
      break;
    case TimestampGranularity::segment: {
      // The words hold copies of their tokens, so the temporary token list may go at the end of
      // this statement.
      const std::vector<WordSpan> words = group_words(timed_tokens(output, count));
      std::size_t first = 0;
      for (std::size_t k = 0; k < words.size(); ++k) {
        // The mark may stand anywhere in the word, so "3.5" closes a segment as "world." does. The
        // last word closes whatever is still open.
        const bool closes = words[k].text.find_first_of(".!?") != std::string::npos || k + 1 == words.size();
        if (!closes) continue;
        std::string text;
        for (std::size_t w = first; w <= k; ++w) {
          if (w > first) text.push_back(' ');
          text += words[w].text;
        }
        segments.push_back({std::move(text), words[first].start, words[k].end});
        first = k + 1;
      }
      break;
    }
  }
  for (auto& segment : segments) {
    segment.start = shifted(segment.start);
    segment.end = shifted(segment.end);
  }
  return segments;
}

}  // namespace nuvel::speech_recognizer
