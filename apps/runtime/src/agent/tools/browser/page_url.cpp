#include "agent/tools/browser/page_url.hpp"

#include <boost/url/parse.hpp>

#include "agent/transport/web/url_safety.hpp"

namespace nuvel::runtime::browser {

Result<void> check_open_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(parsed.error().message());
  return web::check_url_safety(*parsed);
}

Result<void> check_page_url(std::string_view url) {
  if (url == "about:blank") return {};
  return check_open_url(url);
}

}  // namespace nuvel::runtime::browser
