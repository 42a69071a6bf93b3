/*
 * Checks how text from outside is made fit for a single log line: control characters and malformed
 * bytes become visible escapes, and overlong text is cut with a note of its original size. The
 * size limit counts the escaped output including that note.
 */
#include "support/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::logging {
namespace {

TEST(OutsideText, ControlCharactersBecomeVisibleEscapes) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text stays", "call-1 web_read", "call-1 web_read"},
      {"a line feed cannot start a forged line", "x\n2026-01-01T00:00:00.000+00:00 ERROR forged",
       "x\\n2026-01-01T00:00:00.000+00:00 ERROR forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"a backslash is doubled, so escapes stay unambiguous", "a\\nb", "a\\\\nb"},
      {"other C0 characters and DEL", std::string("\x00\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"C1 controls by their bytes", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
      {"other text as it is", "caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_text(c.text), c.expected) << c.name;
}

TEST(OutsideText, OverlongValuesAreCutAtACharacterBoundaryWithTheirSize) {
  EXPECT_EQ(outside_text(std::string(kMaxLoggedTextBytes, 'a')), std::string(kMaxLoggedTextBytes, 'a'));
  const std::string cut = outside_text(std::string(kMaxLoggedTextBytes + 1, 'a'));
  EXPECT_LE(cut.size(), kMaxLoggedTextBytes);
  // The note "...(513 bytes)" takes 14 bytes, so 498 letters remain and the result fills the limit
  // of 512 exactly.
  EXPECT_EQ(cut, std::string(kMaxLoggedTextBytes - 14, 'a') + "...(513 bytes)");

  // Neither a character nor an escape is split.
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";
  // Twenty bytes exceed 16, and the note takes 13. Of the 3 bytes left, one two-byte character
  // fits and half of the next is not written.
  EXPECT_EQ(outside_text(accents, 16), "\xc3\xa9...(20 bytes)");
  // The note leaves 19 - 13 = 6 bytes. The letter and two escapes use 5, and a third escape would
  // need 7, so the result ends at 18 bytes.
  EXPECT_EQ(outside_text("a" + std::string(20, '\n'), 19), "a\\n\\n...(21 bytes)");
}

}  // namespace
}  // namespace nuvel::logging
