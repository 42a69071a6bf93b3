// What the recogniser makes of the decoded token ids of one utterance: the token texts, the transcript
// with its white space tidied, the token times (one encoder frame is 0.08 s) and the timed segments at
// token, word or segment granularity, moved back by the 0.25 s of silence that the recogniser puts in
// front of every utterance.
//
// Threading: pure functions over plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvel::speech_recognizer {

inline constexpr float kFrameSeconds = 0.08f;
// How long the last token of an utterance lasts, having no next token to end it.
inline constexpr float kLastTokenSeconds = 0.05f;
inline constexpr float kSegmentShiftSeconds = 0.25f;

enum class TimestampGranularity { token = 0, word = 1, segment = 2 };

struct TranscriptionSegment {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
};

// One batch row's decoding turned into text, with one time and one text per emitted token.
struct PipelineOutput {
  std::string text;
  std::vector<float> token_times;
  std::vector<std::string> token_texts;
};

struct TimedToken {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  bool blank = false;  // empty or white space only
};

struct WordSpan {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  std::vector<TimedToken> tokens;
};

// The transcript's white space tidied as the expression \A\s|\s\B|(\s)\b with Unicode white space and word
// characters would: white space at the very start, before punctuation, before other white space and at
// the end goes; white space before a word becomes one plain space.
std::string tidy_whitespace(std::string_view text);

// The row's output: the vocabulary text of every id inside the vocabulary (others add no text), the
// concatenation tidied, and every frame index times kFrameSeconds in 32-bit floats.
PipelineOutput build_pipeline_output(std::span<const std::string> vocabulary,
                                     std::span<const std::int32_t> token_ids,
                                     std::span<const std::size_t> frame_indices);

// The tokens grouped into words: blank tokens are skipped, a token that begins with a space (or U+2581)
// opens a new word, and a word's text is its tokens' texts (each without one leading mark or space)
// trimmed; empty words are dropped.
std::vector<WordSpan> group_words(std::span<const TimedToken> tokens);

// The segments of an output at the granularity (absent: token), each start and end moved back by
// kSegmentShiftSeconds and kept at 0 or later.
std::vector<TranscriptionSegment> build_segments(const PipelineOutput& output,
                                                 std::optional<TimestampGranularity> granularity);

}  // namespace nuvel::speech_recognizer
