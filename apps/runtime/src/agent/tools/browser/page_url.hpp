// The address rules of the assistant's browser: what "browser_open" may navigate to, and what an observed
// tab or frame may show before its content is read or acted on. Both are the page-opening tools' URL
// safety rules on the parsed address; "about:blank" (a fresh tab) is the one other page allowed to be seen.
// Pure; any thread.
#pragma once

#include <string_view>

#include "support/result.hpp"

namespace nuvel::runtime::browser {

// The text parsed as an absolute URL the way a browser reads an address (the parser's own error text
// otherwise), then the safety rules.
Result<void> check_open_url(std::string_view url);
// "about:blank" passes; any other text as check_open_url.
Result<void> check_page_url(std::string_view url);

}  // namespace nuvel::runtime::browser
