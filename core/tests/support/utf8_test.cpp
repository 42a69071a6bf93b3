/*
 * Pins down the UTF-8 helpers with tables of byte strings and expected results: cutting at a
 * character boundary, finding control characters, trimming and blankness, validation and repair.
 * Each table is walked by one loop that prints the row's name on failure, since all its rows share
 * the same assertion. The rows sit in pairs on either side of a limit, so a change that moves a
 * limit by one code point or one byte fails a named row.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::util {
namespace {

struct CutCase {
  const char* name;
  std::string text;
  std::size_t max_bytes;
  std::string expected;
};

TEST(CutAtCharBoundary, KeepsTheLongestPrefixThatSplitsNoSequence) {
  const std::string a4000(4000, 'a');
  const std::string a3999(3999, 'a');
  // With 3999 letters before a two-byte character, a maximum of 4000 would keep only its lead
  // byte, so the cut falls back to 3999; with 3998 letters the character ends exactly at 4000 and
  // stays. The stray-byte row has 8 bytes and a maximum of 6: no lead byte owns those continuation
  // bytes, so the result keeps all 6 rather than shrinking to the three letters.
  const CutCase cases[] = {
      {"text of exactly the maximum is kept whole", a4000, 4000, a4000},
      {"shorter text is kept whole", "abc", 4000, "abc"},
      {"ascii is cut at the maximum", "abcdef", 3, "abc"},
      {"two-byte character starting at the last kept byte is dropped", a3999 + "\xC3\xA9" + "x", 4000, a3999},
      {"two-byte character ending at the maximum is kept", a3999.substr(1) + "\xC3\xA9" + "x", 4000,
       a3999.substr(1) + "\xC3\xA9"},
      {"three-byte character split after one byte", "ab\xE2\x82\xAC", 3, "ab"},
      {"three-byte character split after two bytes", "ab\xE2\x82\xAC", 4, "ab"},
      {"four-byte character split after three bytes", "\xF0\x9F\x98\x80z", 3, ""},
      {"four-byte character kept whole", "\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"zero maximum gives the empty text", "abc", 0, ""},
      {"stray continuation bytes are not walked back over", "abc\x80\x80\x80\x80\x80", 6, "abc\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_at_char_boundary(c.text, c.max_bytes), c.expected) << c.name;
  }
}

TEST(ContainsControlChar, FindsC0DeleteAndC1CodePoints) {
  // The NUL row gives its length, because a string built from a plain literal would end at the NUL
  // and test only the letter before it. The Korean row holds continuation bytes such as 0x95 and
  // 0x9C, which lie in the C1 range as numbers: a test of single bytes rather than decoded code
  // points would report them.
  const struct {
    const char* name;
    std::string text;
    bool expected;
  } cases[] = {
      {"plain text", "en-US", false},
      {"empty text", "", false},
      {"NUL", std::string("a\0b", 3), true},
      {"line feed", "a\nb", true},
      {"unit separator U+001F", "a\x1F", true},
      {"blank U+0020 is not a control", "a b", false},
      {"DEL U+007F", "a\x7F", true},
      {"U+0080 encoded", "a\xC2\x80", true},
      {"U+009F encoded", "a\xC2\x9F", true},
      {"U+00A0 is not a control", "a\xC2\xA0", false},
      {"raw byte 0x85 is not U+0085", "a\x85", false},
      {"non-Latin letters", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_control_char(c.text), c.expected) << c.name;
  }
}

TEST(TrimUnicodeWhitespace, RemovesWhiteSpaceCodePointsAtBothEnds) {
  // U+200A and U+200B share their first two bytes and differ only in the last, 0x8A against 0x8B,
  // so the decision needs the whole code point. An invalid byte counts as text: trimming stops at
  // it from both sides.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"ascii blanks and tabs", " \t hello world \r\n", "hello world"},
      {"no-break space U+00A0", "\xC2\xA0x\xC2\xA0", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"line separator U+2028 and narrow no-break U+202F", "\xE2\x80\xA8x\xE2\x80\xAF", "x"},
      {"next line U+0085", "\xC2\x85x", "x"},
      {"en quad U+2000 and hair space U+200A", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"zero width space U+200B is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"inner white space stays", "a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
      {"only white space", " \xE3\x80\x80\t", ""},
      {"invalid byte is kept", " \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.expected) << c.name;
  }
}

TEST(IsBlank, IsTrueOnlyForEmptyOrWhiteSpaceText) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" a "));
  // U+200B alone is not blank, in step with the trimming table, which keeps it.
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesIllFormedSequences) {
  // The overlong rows would decode to ordinary characters if only the bit pattern were read: E0 80
  // AF gives 0x2F, the slash. F4 90 80 80 would give 0x110000, one past the largest code point,
  // which the F4 8F BF BF row accepts.
  const struct {
    const char* name;
    std::string bytes;
    bool expected;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"largest code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "\x80", false},
      {"overlong two-byte NUL", "\xC0\x80", false},
      {"overlong three-byte slash", "\xE0\x80\xAF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated sequence at the end", "ab\xE2\x82", false},
      {"lead byte followed by ascii", "\xC3x", false},
      {"byte 0xFF", "\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.expected) << c.name;
  }
}

TEST(ReplaceInvalidUtf8, ReplacesEachStrayByteAndKeepsWellFormedText) {
  // Replacement is per byte, not per broken sequence: E2 82 before a z becomes two U+FFFD, each
  // written EF BF BD, and the z survives.
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"valid text unchanged", "Report \xC3\xA9t\xC3\xA9.txt", "Report \xC3\xA9t\xC3\xA9.txt"},
      {"one Latin-1 byte", "caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
      {"each byte of a broken sequence", "a\xE2\x82z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"overlong form", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.expected) << c.name;
    // Whatever went in, the output must itself pass the validator.
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.bytes))) << c.name;
  }
}

// Long texts are checked a word of ASCII at a time, so a sequence must be judged the same wherever it
// stands relative to those words.
TEST(IsValidUtf8, JudgesASequenceTheSameAtEveryOffsetOfALongText) {
  const struct {
    const char* name;
    std::string sequence;
    bool expected;
  } cases[] = {
      {"two-byte character", "\xC3\xA9", true},
      {"four-byte character", "\xF0\x9F\x98\x80", true},
      {"byte 0xFF", "\xFF", false},
      {"lone continuation byte", "\x80", false},
      {"lead byte followed by ascii", "\xE2x", false},
  };
  for (const auto& c : cases) {
    // The 25 offsets put the sequence at each position within an eight-byte word at least three
    // times, with enough ASCII after it for whole words to follow.
    for (std::size_t offset = 0; offset <= 24; ++offset) {
      const std::string text = std::string(offset, 'a') + c.sequence + std::string(24, 'b');
      EXPECT_EQ(is_valid_utf8(text), c.expected) << c.name << " at offset " << offset;
    }
    // A sequence cut short by the end of a long text.
    if (c.sequence.size() > 1) {
      // Dropping the last byte leaves a sequence unfinished where the text ends. One-byte
      // sequences are left out, since without their only byte the text would be plain, valid
      // ASCII.
      const std::string text = std::string(30, 'a') + c.sequence.substr(0, c.sequence.size() - 1);
      EXPECT_FALSE(is_valid_utf8(text)) << c.name << " cut at the end";
    }
  }
}

}  // namespace
}  // namespace nuvel::util
