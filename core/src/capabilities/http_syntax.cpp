/*
 * Trims and tests small pieces of HTTP text in place, and turns text into an http or https URL or
 * into a failure that quotes it.
 */
#include "capabilities/http_syntax.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string>

#include "support/unicode_case.hpp"

namespace nuvel::http::syntax {

namespace urls = boost::urls;

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // CR and LF are cut only at the end; one at the front stays, and is_token would refuse it.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // all_of is true for empty text, so emptiness needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

HttpResult<urls::url> parse_http_url(std::string_view text, FailureKind kind, std::string_view what) {
  const std::string prefix = std::string(what) + " " + std::string(text) + ": ";
  auto parsed = urls::parse_uri(text);
  if (!parsed) return failure(kind, prefix + parsed.error().message());
  const std::string scheme = util::to_lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return failure(kind, prefix + "scheme " + scheme + " is not http or https");
  if (parsed->encoded_host().empty()) return failure(kind, prefix + "no host");
  // parsed only views the caller's text; the returned copy owns its characters and can outlive it.
  return urls::url(*parsed);
}

}  // namespace nuvel::http::syntax
