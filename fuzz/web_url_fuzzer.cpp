// The web address readers on any bytes: the browser-style parser's normalised form reads back to itself and
// is a valid RFC 3986 URL; an address the page-opening rules accept is one the browser may navigate to, and
// the browser's check of an observed page accepts exactly those and "about:blank".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tools/browser/page_url.hpp"
#include "agent/transport/web/url_safety.hpp"
#include "agent/tools/web_read/web_read.hpp"
#include "capabilities/web_url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web_url = nuvel::web_url;
  namespace browser = nuvel::runtime::browser;
  const std::string_view text = nuvel::fuzz::as_text(data, size);

  if (auto parsed = web_url::parse_web_url(text)) {
    const std::string normalised = web_url::text_of(*parsed);
    auto again = web_url::parse_web_url(normalised);
    NUVEL_FUZZ_EXPECT(again);
    NUVEL_FUZZ_EXPECT(web_url::text_of(*again) == normalised);
    NUVEL_FUZZ_EXPECT(web_url::parse_absolute(normalised));
  } else {
    NUVEL_FUZZ_EXPECT(!parsed.error().message.empty());
  }
  (void)web_url::parse_absolute(text);  // crashes only: the strict reader has no normal form to check

  if (auto opened = nuvel::runtime::web::parse_open_url(text)) {
    NUVEL_FUZZ_EXPECT(browser::check_open_url(*opened));
    auto again = nuvel::runtime::web::parse_open_url(*opened);
    NUVEL_FUZZ_EXPECT(again);
    NUVEL_FUZZ_EXPECT(*again == *opened);
  }
  const bool may_open = static_cast<bool>(browser::check_open_url(text));
  NUVEL_FUZZ_EXPECT(static_cast<bool>(browser::check_page_url(text)) == (may_open || text == "about:blank"));

  if (auto argument = nuvel::runtime::web_read::validate_url_argument(text)) {
    auto again = nuvel::runtime::web_read::validate_url_argument(*argument);
    NUVEL_FUZZ_EXPECT(again);
    NUVEL_FUZZ_EXPECT(*again == *argument);
  }
  return 0;
}
