/*
 * Checks how vocabulary text, one "text id" pair per line, becomes a list of token texts indexed
 * by id plus an optional blank id. Lines that cannot be read are skipped, whereas an id above the
 * limit or text that is not UTF-8 fails the whole parse. The last test runs the same format
 * through a file on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "speech_recognizer/tokens.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::speech_recognizer {
namespace {

using ::testing::ElementsAre;

// An empty blank means that no line of the text names the blank token.
struct LineCase {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
  std::optional<std::uint64_t> blank;
};

class VocabularyLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(VocabularyLines, ParseAsTheFileFormatSays) {
  const LineCase& c = GetParam();
  auto vocabulary = parse_vocabulary(c.text);
  // Stops the case here on failure, since the lines below dereference the result.
  ASSERT_TRUE(vocabulary) << vocabulary.error().message;
  EXPECT_EQ(vocabulary->tokens, c.tokens);
  EXPECT_EQ(vocabulary->blank_id, c.blank);
}

// The list is as long as the highest id plus one, with empty texts in the gaps: "a 0" and "b 5"
// give six entries. An id of 2^64 does not fit in 64 bits and counts as unreadable, so its line is
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, VocabularyLines,
    ::testing::Values(
        LineCase{"blank_line_names_the_blank", "<blk> 2\n", {"", "", "<blk>"}, 2},
        LineCase{"word_mark_becomes_a_space", "\u2581the 1\n", {"", " the"}, std::nullopt},
        LineCase{"text_splits_at_the_last_space", "a b 0\n", {"a b"}, std::nullopt},
        LineCase{"plus_sign_is_allowed", "x +1\n", {"", "x"}, std::nullopt},
        LineCase{"unreadable_ids_and_lines_without_space_are_skipped",
                 "x -5\nx\nx \nx y\ny 0\n",
                 {"y"},
                 std::nullopt},
        LineCase{
            "crlf_and_trailing_spaces_are_part_of_the_break", "a 0\r\nb 1  \r\n", {"a", "b"}, std::nullopt},
        LineCase{"gaps_are_empty_texts", "a 0\nb 5\n", {"a", "", "", "", "", "b"}, std::nullopt},
        LineCase{
            "later_line_wins_for_text_and_blank", "a 0\nb 0\n<blk> 1\n<blk> 2\n", {"b", "<blk>", "<blk>"}, 2},
        LineCase{"id_past_64_bits_is_skipped", "x 18446744073709551616\ny 0", {"y"}, std::nullopt},
        LineCase{"last_line_without_line_feed", "a 0\nb 1", {"a", "b"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// One line with id 8192 gives 8193 entries, all but the last of them empty.
TEST(Vocabulary, TheRealBlankIdIsKept) {
  auto vocabulary = parse_vocabulary("<blk> 8192\n");
  ASSERT_TRUE(vocabulary);
  EXPECT_EQ(vocabulary->blank_id, 8192u);
  EXPECT_EQ(vocabulary->tokens.size(), 8193u);
}

// The highest accepted id is one below the entry limit, so 1048575 fills the list exactly.
// 4294967296 is 2^32: it can be read as a 64-bit number, so it is refused by the bound and not
// skipped, and the good line before it does not save the parse.
TEST(Vocabulary, RefusesAnIdPastTheBoundInsteadOfGrowingTheList) {
  auto at_limit = parse_vocabulary("x 1048575\n");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->tokens.size(), kMaxVocabularyTokens);

  auto past = parse_vocabulary("a 0\nx 4294967296\n");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "vocabulary token id 4294967296 is above the limit of 1048575");
}

TEST(Vocabulary, RefusesTextThatIsNotUtf8) {
  // The byte 0xff occurs nowhere in UTF-8. The space after it also ends the hex escape, so the 0
  // stays a separate character.
  auto vocabulary = parse_vocabulary("a\xff 0\n");
  ASSERT_FALSE(vocabulary);
  EXPECT_EQ(vocabulary.error().message, "vocabulary is not valid UTF-8");
}

TEST(Vocabulary, LoadsAFileAndReportsAMissingOne) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(*dir / "vocab.txt") << "\u2581Hi 0\n<blk> 1\n";
  auto loaded = load_vocabulary(*dir / "vocab.txt");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_THAT(loaded->tokens, ElementsAre(" Hi", "<blk>"));

  auto missing = load_vocabulary(*dir / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace nuvel::speech_recognizer
