#include "agent/tools/browser/page_url.hpp"

#include "agent/transport/web/url_safety.hpp"
#include "capabilities/web_url.hpp"

namespace nuvel::runtime::browser {

Result<void> check_open_url(std::string_view url) {
  // Read as the browser reads it, as page opening does: a fragment, a space or an international name is
  // part of an address the browser shows.
  auto parsed = web_url::parse_web_url(url);
  if (!parsed) return fail(parsed.error().message);
  return web::check_url_safety(*parsed);
}

Result<void> check_page_url(std::string_view url) {
  if (url == "about:blank") return {};
  return check_open_url(url);
}

}  // namespace nuvel::runtime::browser
