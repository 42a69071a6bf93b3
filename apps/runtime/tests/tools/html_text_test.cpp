// HTML to text: the main content moved to the front (a `main` element, or the token "main" in a role),
// blocks on lines of their own, hidden elements left out, lines wrapped at 120 columns.
#include "agent/tools/web_read/html_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace nuvel::runtime::web_read {
namespace {

std::string text(const std::string& html) {
  auto converted = html_to_text(html, BodyKind::html);
  EXPECT_TRUE(converted) << converted.error().message;
  return converted ? *converted : std::string();
}

TEST(HtmlTextTest, TheMainContentComesFirst) {
  const struct {
    const char* name;
    const char* html;
    const char* expected;
  } cases[] = {
      {"main element", "<nav>Menu</nav><div><main>Story</main></div><p>After</p>", "Story\n\nMenu\n\nAfter"},
      {"role with two tokens", "<nav>Menu</nav><section role=\"navigation main\">Story</section>", "Story\n\nMenu"},
      {"role token must match whole", "<nav>Menu</nav><section role=\"mainly\">Story</section>", "Menu\n\nStory"},
      {"the first of two", "<p>Top</p><main>One</main><main>Two</main>", "One\n\nTop\n\nTwo"},
      {"source order without one", "<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"hidden elements", "<head><title>T</title><style>p{}</style></head><p>Seen<script>x()</script></p>",
       "Seen"},
      {"inline runs and blanks", "<p>a <b>bold</b>\n  move<i>s</i></p>", "a bold moves"},
      {"list items and breaks", "<ul><li>one</li><li>two</li></ul>x<br>y", "* one\n* two\n\nx\ny"},
      {"entities and non-breaking spaces", "<p>a&nbsp;&amp;&nbsp;b</p>", "a & b"},
      {"preformatted text keeps its lines", "<pre>a  b\n  c</pre>", "a  b\n  c"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.html), c.expected) << c.name;
}

TEST(HtmlTextTest, LinesAreWrappedAt120Columns) {
  std::string words;
  for (int i = 0; i < 200; ++i) words += "w\u00e9rd ";
  const std::string long_word(300, 'x');
  const std::string rendered = text("<p>" + words + "</p><p>" + long_word + "</p>");
  std::istringstream lines(rendered);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::size_t chars = 0;
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    EXPECT_LE(chars, 120u) << line;
  }
  EXPECT_GT(count, 10u);
  EXPECT_NE(rendered.find(std::string(120, 'x') + "\n" + std::string(120, 'x') + "\n" + std::string(60, 'x')),
            std::string::npos);
}

TEST(HtmlTextTest, PlainTextIsKeptAsItIs) {
  auto kept = html_to_text("<p> not html </p>\n", BodyKind::plain_text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "<p> not html </p>\n");
}

}  // namespace
}  // namespace nuvel::runtime::web_read
