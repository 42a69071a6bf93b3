// HTML to text on any bytes, pages nested far deeper than the nesting cap among them: the conversion always
// gives text, valid UTF-8 on lines of at most the wrap width, and a plain-text body comes back as it was
// less a leading byte-order mark.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/tools/web_read/html_text.hpp"
#include "fuzz_support.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web_read = nuvel::runtime::web_read;
  std::string_view text = nuvel::fuzz::as_text(data, size);

  auto converted = web_read::html_to_text(text, web_read::BodyKind::html);
  NUVEL_FUZZ_EXPECT(converted);
  NUVEL_FUZZ_EXPECT(nuvel::util::is_valid_utf8(*converted));
  std::string_view rest = *converted;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    NUVEL_FUZZ_EXPECT(nuvel::util::count_chars(rest.substr(0, end)) <= web_read::kWrapColumns);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  auto plain = web_read::html_to_text(text, web_read::BodyKind::plain_text);
  NUVEL_FUZZ_EXPECT(plain);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  NUVEL_FUZZ_EXPECT(*plain == text);
  return 0;
}
