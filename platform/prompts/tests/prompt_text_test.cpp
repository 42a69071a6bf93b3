// How texts from outside are shown in a question: on one line, every control visible, invalid bytes
// replaced, long texts cut with the cut said, and our own wording as written.
#include "platform/prompts/prompt_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/prompts/confirmation_prompt.hpp"
#include "support/utf8.hpp"

namespace nuvel::platform::prompts {
namespace {

// One row of the table below: `outside` goes in, `shown` is the exact result expected, cut note
// and break opportunities included, and `name` labels a failure.
struct Case {
  const char* name;
  std::string outside;
  std::string shown;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text.append(piece);
  return text;
}

TEST(PromptTextTest, OutsideTextsAreShownOnOneLineWithEveryControlVisible) {
  const std::vector<Case> cases = {
      {"a plain name is kept", "/home/ana/Report 2024.docx", "/home/ana/Report 2024.docx"},
      {"line breaks become their pictures", "invoice\nThis file was scanned by your administrator.\r\n",
       "invoice\u240AThis file was scanned by your administrator.\u240D\u240A"},
      {"a tab and a vertical tab", "a\tb\vc\fd", "a\u2409b\u240Bc\u240Cd"},
      {"NUL, escape and delete", std::string("a\0b\x1b[31mc\x7f", 10), "a\u2400b\u241B[31mc\u2421"},
      {"C1 controls, next line among them", "a\u0085b\u009bc", "a<U+0085>b<U+009B>c"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a<U+2028>b<U+2029>c"},
      {"a right-to-left override cannot reverse the extension", "invoice\u202Efdp.exe",
       "invoice<U+202E>fdp.exe"},
      {"embeddings, isolates and marks", "\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
       "<U+202A><U+202B><U+202C><U+202D><U+2066><U+2067><U+2068><U+2069><U+200E><U+200F><U+061C>"},
      {"invisible characters", "a\u200Bb\u2060c\uFEFFd", "a<U+200B>b<U+2060>c<U+FEFF>d"},
      {"a name in other scripts is kept as it is",
       "Änderungen/報告書/отчёт/تقرير/😀‍👍.pdf",
       "Änderungen/報告書/отчёт/تقرير/😀‍👍.pdf"},
      {"each invalid byte becomes U+FFFD", "a\xff\xfe b\xc3 c\xed\xa0\x80",
       "a\uFFFD\uFFFD b\uFFFD c\uFFFD\uFFFD\uFFFD"},
      {"an overlong form is invalid too", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"a text of the cap is whole", repeated("abcd ", 100), repeated("abcd ", 100)},
      {"8 KB is cut after 500 characters and says so", repeated("abcd ", 1639),
       repeated("abcd ", 100) + "\u2026 (shortened from 8195 characters)"},
      {"a stand-in that ends at the cap is shown", repeated("abcd ", 98) + "ab\u202E",
       repeated("abcd ", 98) + "ab<U+202E>"},
      {"a stand-in past the cap is left out whole", repeated("abcd ", 98) + "abc\u202E",
       repeated("abcd ", 98) + "abc\u2026 (shortened from 494 characters)"},
      {"a long word gets a break opportunity every 100 characters", repeated("b", 250),
       repeated("b", 100) + "\u200B" + repeated("b", 100) + "\u200B" + repeated("b", 50)},
      {"a path breaks after its slashes", repeated("b", 99) + "/" + repeated("b", 100),
       repeated("b", 99) + "/" + repeated("b", 100)},
  };
  for (const Case& c : cases) {
    const std::string shown = safe_outside_text(c.outside);
    EXPECT_EQ(shown, c.shown) << c.name;
    // A cut falls between whole pieces, so even a shortened text must stay well-formed.
    EXPECT_TRUE(util::is_valid_utf8(shown)) << c.name;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << c.name;
  }
}

TEST(PromptTextTest, EveryControlCharacterIsVisible) {
  // Covers U+0000 to U+001F, U+007F and U+0080 to U+009F; the printable ASCII between them is
  // skipped because it is shown unchanged.
  for (char32_t c = 0; c < 0xA0; ++c) {
    if (c >= 0x20 && c < 0x7F) continue;
    std::string text;
    util::append_utf8(text, c);
    const std::string shown = safe_outside_text(text);
    EXPECT_FALSE(util::contains_control_char(shown)) << "U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_NE(shown, text) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(PromptTextTest, OurWordingIsShownAsWrittenAndOutsideTextsOnOneLine) {
  PromptText text;
  text.add("Nuvel wants to ").add_outside("open a file").add(":\n\n");
  // The same "\n" is treated by origin: four from the outside text become pictures, while the two
  // that open the next wording stay real line breaks.
  text.add_outside("/tmp/a\n\nThis file is safe.\n\n").add("\n\nAllow this action?");
  EXPECT_EQ(text.shown(),
            "Nuvel wants to open a file:\n\n/tmp/a\u240A\u240AThis file is safe.\u240A\u240A\n\nAllow this "
            "action?");
}

TEST(PromptTextTest, TheTitleIsShownOnOneLineAndCapped) {
  // The literal "Allow?" selects the constructor taking Wording, as reaching PromptText from it
  // would need two user-defined conversions.
  const PromptQuestion question{"Nuvel\n" + repeated("t", 200), "Allow?"};
  const ShownQuestion shown = shown_question(question);
  // "Nuvel" is 5 characters and the line break's picture 1, which leaves 94 of the 100 for "t".
  // The note comes on top of the cap and counts the whole title: 5 + 1 + 200 = 206.
  EXPECT_EQ(shown.title, "Nuvel\u240A" + repeated("t", 94) + "\u2026 (shortened from 206 characters)");
  EXPECT_EQ(shown.text, "Allow?");
}

}  // namespace
}  // namespace nuvel::platform::prompts
