// HTML to text: the main content moved to the front (a `main` element, or the token "main" in a role),
// blocks on lines of their own, hidden elements left out, lines wrapped at 120 columns; pages nested far
// deeper than any real one are converted all the same, their text kept.
#include "agent/tools/web_read/html_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stop_token>
#include <string>

namespace nuvel::runtime::web_read {
namespace {

// A failed conversion marks the test as failed and yields an empty string, so a table of cases
// carries on with its next row. The error message is streamed only when the expectation fails, so
// error() is not read on a converted page.
std::string text(const std::string& html) {
  auto converted = html_to_text(html, BodyKind::html);
  EXPECT_TRUE(converted) << converted.error().message;
  return converted ? *converted : std::string();
}

// Each row compares the whole output, so blank lines and order count as much as the words. Only
// the first main element moves: with One and Two both in main elements, One goes ahead of Top
// while Two stays in its source position. A role counts when one of its blank-separated tokens is
// exactly "main", which "mainly" is not.
TEST(HtmlTextTest, TheMainContentComesFirst) {
  const struct {
    const char* name;
    const char* html;
    const char* expected;
  } cases[] = {
      {"main element", "<nav>Menu</nav><div><main>Story</main></div><p>After</p>", "Story\n\nMenu\n\nAfter"},
      {"role with two tokens", "<nav>Menu</nav><section role=\"navigation main\">Story</section>",
       "Story\n\nMenu"},
      {"role token must match whole", "<nav>Menu</nav><section role=\"mainly\">Story</section>",
       "Menu\n\nStory"},
      {"the first of two", "<p>Top</p><main>One</main><main>Two</main>", "One\n\nTop\n\nTwo"},
      {"source order without one", "<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"hidden elements", "<head><title>T</title><style>p{}</style></head><p>Seen<script>x()</script></p>",
       "Seen"},
      {"inline runs and blanks", "<p>a <b>bold</b>\n  move<i>s</i></p>", "a bold moves"},
      {"list items and breaks", "<ul><li>one</li><li>two</li></ul>x<br>y", "* one\n* two\n\nx\ny"},
      {"entities and non-breaking spaces", "<p>a&nbsp;&amp;&nbsp;b</p>", "a & b"},
      {"preformatted text keeps its lines", "<pre>a  b\n  c</pre>", "a  b\n  c"},
      {"the hidden attribute", "<p>Seen</p><div hidden><p>Unseen</p></div><p hidden=\"until-found\">No</p>x",
       "Seen\n\nx"},
      {"a byte-order mark", "\xEF\xBB\xBF<p>Text</p>", "Text"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.html), c.expected) << c.name;
}

TEST(HtmlTextTest, LinesAreWrappedAt120Columns) {
  std::string words;
  // Each word is 4 characters and a space, but 6 bytes in UTF-8, so a limit counted in bytes and
  // one counted in characters break the lines at different places.
  for (int i = 0; i < 200; ++i) words += "w\u00e9rd ";
  const std::string long_word(300, 'x');
  const std::string rendered = text("<p>" + words + "</p><p>" + long_word + "</p>");
  std::istringstream lines(rendered);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of the
    // accented letter count as one column.
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    EXPECT_LE(chars, 120u) << line;
  }
  // 24 words fill 24 * 5 - 1 = 119 columns and a 25th would not fit, so 200 words take 9 lines; a
  // blank line and the 3 pieces of the long word bring the total to 13.
  EXPECT_GT(count, 10u);
  // A word longer than a line has no blank to break at and is cut at the limit: 300 = 120 + 120 +
  // 60.
  EXPECT_NE(rendered.find(std::string(120, 'x') + "\n" + std::string(120, 'x') + "\n" + std::string(60, 'x')),
            std::string::npos);
}

// Tags, outer blanks and the final newline all survive in a plain text body; the byte-order mark
// is the one thing taken off.
TEST(HtmlTextTest, PlainTextIsKeptAsItIs) {
  auto kept = html_to_text("<p> not html </p>\n", BodyKind::plain_text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "<p> not html </p>\n");
  auto marked = html_to_text("\xEF\xBB\xBFplain", BodyKind::plain_text);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, "plain");
}

std::string repeated(std::string_view part, int times) {
  std::string text;
  text.reserve(part.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// Counts matches that do not overlap, as each search resumes after the last match. The word must
// not be empty, or the search would find the same position for ever.
std::size_t count_of(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size()))
    ++count;
  return count;
}

TEST(HtmlTextTest, DeeplyNestedPagesKeepTheirText) {
  const struct {
    const char* name;
    std::string html;
    std::size_t words;
  } cases[] = {
      // About 2 MB of inline elements, never closed.
      {"nested inline elements", repeated("<span><i>", 100000) + "bottom", 1},
      {"unclosed blocks with text", repeated("<div>word ", 40000), 40000},
      {"closed blocks", repeated("<div>word ", 20000) + repeated("</div>", 20000), 20000},
      {"nested tables", repeated("<table><tr><td>word ", 20000), 20000},
      {"formatting reopened after each block", repeated("<div><b class=x>word</div>", 20000), 20000},
      {"items in sections", repeated("<li><section>word ", 20000), 20000},
      {"headings and paragraphs", repeated("<h2><p><em>word ", 20000), 20000},
      {"foreign content", "<svg>" + repeated("<g>word ", 20000) + "</svg><p>bottom</p>", 1},
  };
  for (const auto& c : cases) {
    auto converted = html_to_text(c.html, BodyKind::html);
    // This has to be an ASSERT: the next line dereferences the result, which holds no text after a
    // failure.
    ASSERT_TRUE(converted) << c.name << ": " << converted.error().message;
    // Rows expecting one word look for "bottom", the text at the far end of the nesting or just
    // after it; the others must keep every "word". The svg row therefore checks only the paragraph
    // after the drawing, not the 20000 words inside it.
    EXPECT_EQ(count_of(*converted, c.words == 1 ? "bottom" : "word"), c.words) << c.name;
  }
}

TEST(HtmlTextTest, StructureBelowTheNestingCapIsKept) {
  const std::string html = repeated("<ul><li>item", 200) + repeated("</li></ul>", 200) + "<p>after</p>";
  const std::string rendered = text(html);
  // The newline is part of the pattern, so an item run together with the next one would not be
  // counted. The innermost item matches too, as a blank line follows it.
  EXPECT_EQ(count_of(rendered, "* item\n"), 200u);
  // The closing tags must still take effect after 200 levels: "after" stands as a block of its own
  // and not as part of the last item.
  EXPECT_TRUE(rendered.ends_with("* item\n\nafter")) << rendered.substr(rendered.size() - 40);
}

TEST(HtmlTextTest, TheConversionEndsOnceItsCallHasEnded) {
  std::stop_source ended;
  ended.request_stop();
  // The stop is requested before the call, so the result does not depend on how fast the page is
  // converted.
  auto converted = html_to_text(repeated("<div>word ", 40000), BodyKind::html, ended.get_token());
  ASSERT_FALSE(converted);
  EXPECT_TRUE(converted.error().message.starts_with("could not extract HTML: ")) << converted.error().message;
}

}  // namespace
}  // namespace nuvel::runtime::web_read
