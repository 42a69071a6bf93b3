/*
 * Checks how recognized tokens become readable text and timed pieces. The first tests cover
 * whitespace clean-up, then the step that turns token ids and frame numbers into texts and times.
 * The later ones feed hand-made texts and times through the grouping by token, word and segment.
 * Expected times follow one rule: a piece ends where the next token starts, the last token gets
 * 0.05 s, and 0.25 s is then taken off both ends.
 */
#include "speech_recognizer/token_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvel::speech_recognizer {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;

// The name becomes the suffix of the generated test's name, so it may hold only letters, digits
// and underscores and must be unique in the list.
struct TidyCase {
  const char* name;
  std::string in;
  std::string out;
};

class TidyWhitespace : public ::testing::TestWithParam<TidyCase> {};

TEST_P(TidyWhitespace, KeepsOneSpaceBeforeWordsOnly) {
  EXPECT_EQ(tidy_whitespace(GetParam().in), GetParam().out);
}

// A whitespace character survives, as a plain space, only when a word character follows it
// directly and it is not the first character of the text. In "a  b" the first space is followed by
// a space and goes, while the second is followed by b and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, TidyWhitespace,
    ::testing::Values(TidyCase{"leading_space_goes", " Hello", "Hello"},
                      TidyCase{"space_before_punctuation_goes", "Hello , world .", "Hello, world."},
                      TidyCase{"two_spaces_before_a_word_become_one", "a  b", "a b"},
                      TidyCase{"space_at_the_end_goes", "a ", "a"},
                      TidyCase{"tab_before_a_word_becomes_a_space", "a\tb", "a b"},
                      TidyCase{"only_the_first_of_two_leading_spaces_is_the_start", "  a", " a"},
                      TidyCase{"unicode_space_and_letters", "\u00e9t\u00e9\u3000\u00e0",
                               "\u00e9t\u00e9 \u00e0"},
                      TidyCase{"digits_and_underscore_are_word_characters", "x 1 _", "x 1 _"},
                      TidyCase{"a_combining_mark_is_a_word_character", "a \u0301", "a \u0301"},
                      TidyCase{"no_break_space_before_a_quote_goes", "a\u00a0\"", "a\""},
                      TidyCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

// The joined text " Hello, world." loses its leading space in the tidy step, while the token texts
// keep theirs. Ids 9 and -1 fall outside the four entries, so there are four texts but six times.
TEST(PipelineOutput, JoinsTokenTextsAndTimesTheirFrames) {
  const std::vector<std::string> vocabulary = {" Hello", ",", " world", "."};
  const std::vector<std::int32_t> ids = {0, 1, 2, 3, 9, -1};
  const std::vector<std::size_t> frames = {0, 25, 26, 26, 27, 28};
  const PipelineOutput out = build_pipeline_output(vocabulary, ids, frames);
  EXPECT_EQ(out.text, "Hello, world.");
  // Ids outside the vocabulary add no text; their times stay.
  EXPECT_THAT(out.token_texts, ElementsAre(" Hello", ",", " world", "."));
  ASSERT_EQ(out.token_times.size(), 6u);
  // Exact comparison works because the expected values come from the same single-precision
  // product, frame times 0.08: frame 25 gives 2.0 and frame 26 gives 26 * 0.08.
  EXPECT_EQ(out.token_times[0], 0.0f);
  EXPECT_EQ(out.token_times[1], 2.0f);
  EXPECT_EQ(out.token_times[2], 26.0f * 0.08f);
}

TEST(PipelineOutput, NoTokensGiveNothingAtAnyGranularity) {
  const PipelineOutput out = build_pipeline_output({}, {}, {});
  EXPECT_EQ(out.text, "");
  for (auto g : {TimestampGranularity::token, TimestampGranularity::word, TimestampGranularity::segment})
    EXPECT_THAT(build_segments(out, g), IsEmpty());
  EXPECT_THAT(build_segments(out, std::nullopt), IsEmpty());
}

// Leaves the joined text unset: the segment tests expect their results from the token texts and
// times alone.
PipelineOutput output_of(std::vector<std::string> texts, std::vector<float> times) {
  PipelineOutput out;
  out.token_texts = std::move(texts);
  out.token_times = std::move(times);
  return out;
}

// The first two tokens share frame 10, so the first has no length: 0.8 - 0.25 = 0.55 at both ends.
// The last starts at 1.12 and has no successor, so it ends at 1.12 + 0.05 - 0.25 = 0.92. No
// granularity given means token granularity.
TEST(Segments, TokenGranularityEndsAtTheNextTokenAndShiftsBack) {
  const auto out = output_of({" a", "b", " c"}, {10 * 0.08f, 10 * 0.08f, 14 * 0.08f});
  const auto segments = build_segments(out, std::nullopt);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, " a");
  EXPECT_THAT(segments[0].start, FloatEq(0.55f));
  EXPECT_THAT(segments[0].end, FloatEq(0.55f));
  EXPECT_THAT(segments[1].start, FloatEq(0.55f));
  EXPECT_THAT(segments[1].end, FloatEq(0.87f));
  EXPECT_THAT(segments[2].start, FloatEq(0.87f));
  EXPECT_THAT(segments[2].end, FloatEq(0.92f));
  EXPECT_EQ(build_segments(out, TimestampGranularity::token), segments);
}

// Frame 2 is 0.16 s, which would give a start of -0.09 after the shift; negative times are raised
// to zero.
TEST(Segments, TimesBeforeTheLeadingSilenceStayAtZero) {
  const auto segments = build_segments(output_of({" a"}, {2 * 0.08f}), TimestampGranularity::token);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, 0.0f);
  EXPECT_EQ(segments[0].end, 0.0f);  // 0.21 - 0.25
}

TEST(Segments, WordGranularityGluesTokensWithoutLeadingSpace) {
  // re + cord make one word, " " alone is dropped without splitting, and "ing" with a space starts anew.
  const auto out = output_of({"first", " re", " ", "cord", " ing"}, {1.0f, 1.08f, 1.16f, 1.24f, 1.32f});
  const auto segments = build_segments(out, TimestampGranularity::word);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "first");
  EXPECT_EQ(segments[1].text, "record");
  // The word starts with " re" at 1.08 and ends with "cord", whose end is the start of " ing" at
  // 1.32. The space token between them changes neither.
  EXPECT_THAT(segments[1].start, FloatEq(1.08f - 0.25f));
  EXPECT_THAT(segments[1].end, FloatEq(1.32f - 0.25f));
  EXPECT_EQ(segments[2].text, "ing");
  EXPECT_THAT(segments[2].end, FloatEq(1.37f - 0.25f));
}

// A mark inside a word closes the segment too: " 3.5" ends "Fine 3.5", which leaves "ok" on its
// own. That last piece has no mark and is closed by the end of the input, at 1.6 + 0.05 before the
// shift.
TEST(Segments, SegmentGranularityClosesAtSentenceMarksAndAtTheEnd) {
  const auto out = output_of({" Hi.", " How", " are", " you?", " Fine", " 3.5", " ok"},
                             {1.0f, 1.1f, 1.2f, 1.3f, 1.4f, 1.5f, 1.6f});
  const auto segments = build_segments(out, TimestampGranularity::segment);
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].text, "Hi.");
  EXPECT_EQ(segments[1].text, "How are you?");
  EXPECT_THAT(segments[1].start, FloatEq(1.1f - 0.25f));
  EXPECT_THAT(segments[1].end, FloatEq(1.4f - 0.25f));
  EXPECT_EQ(segments[2].text, "Fine 3.5");
  EXPECT_EQ(segments[3].text, "ok");
  EXPECT_THAT(segments[3].end, FloatEq(1.65f - 0.25f));
}

// The token of spaces alone joins no word, so "undo" holds two tokens and the next word starts at
// 0.3, not at 0.2.
TEST(GroupWords, MarkOrSpaceOpensAWordAndIsTakenOff) {
  const std::vector<TimedToken> tokens = {{"\u2581un", 0.0f, 0.1f, false},
                                          {"do", 0.1f, 0.2f, false},
                                          {"  ", 0.2f, 0.3f, true},
                                          {" \u2581x", 0.3f, 0.4f, false}};
  const auto words = group_words(tokens);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "undo");
  EXPECT_EQ(words[0].tokens.size(), 2u);
  // Only one leading space comes off; the mark after it stays part of the text.
  EXPECT_EQ(words[1].text, "\u2581x");
  EXPECT_EQ(words[1].start, 0.3f);
}

}  // namespace
}  // namespace nuvel::speech_recognizer
