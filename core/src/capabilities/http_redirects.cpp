/*
 * Decides, without any state of its own, where a redirect leads, whether it may be taken and what
 * request goes out next. A Location is first resolved to an absolute URL, and that URL is then
 * checked against the one it came from. The check needs to know whether the request is bound to
 * its origin, which is read from its method, headers and body. Since the last step rewrites those
 * same three in place, asking before or after it can give different answers.
 */
#include "capabilities/http_redirects.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdint>

#include "capabilities/http_syntax.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::http {
namespace {

namespace urls = boost::urls;

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

Origin origin_of(const urls::url_view& url) {
  Origin origin{util::to_lower_ascii(url.scheme()), util::to_lower_ascii(url.encoded_host()), 0};
  if (url.has_port() && !url.port().empty()) {
    origin.port = url.port_number();
  } else {
    origin.port = origin.scheme == "https" ? 443 : 80;
  }
  return origin;
}

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpResult<urls::url> redirect_target(const urls::url_view& current, std::string_view location) {
  auto reference = urls::parse_uri_reference(location);
  if (!reference) {
    return failure(FailureKind::redirect,
                   "invalid redirect location " + std::string(location) + ": " + reference.error().message());
  }
  urls::url resolved;
  if (auto result = urls::resolve(current, *reference, resolved); !result) {
    return failure(FailureKind::redirect,
                   "invalid redirect location " + std::string(location) + ": " + result.error().message());
  }
  // Checks the resolved URL, since a relative Location such as "/login" has no scheme or host
  // until then.
  NUVEL_TRY(next, syntax::parse_http_url(resolved.buffer(), FailureKind::redirect, "redirect to"));
  if (util::to_lower_ascii(current.scheme()) == "https" && util::to_lower_ascii(next.scheme()) == "http") {
    return failure(FailureKind::redirect,
                   "redirect from https to http refused: " + std::string(next.buffer()));
  }
  return next;
}

bool keeps_to_its_origin(const Request& request) {
  const bool credentials = std::any_of(request.headers.begin(), request.headers.end(), [](const Header& h) {
    return util::equals_ignoring_ascii_case(h.name, "authorization") ||
           util::equals_ignoring_ascii_case(h.name, "proxy-authorization") ||
           util::equals_ignoring_ascii_case(h.name, "cookie");
  });
  // The method is compared by exact case, so "get" is held to its origin too.
  return credentials || !request.body.empty() || (request.method != "GET" && request.method != "HEAD");
}

HttpResult<void> check_redirect_hop(const urls::url_view& from, const urls::url_view& to,
                                    bool same_origin_only) {
  if (to.has_userinfo()) {
    // The message shows a stripped copy, which keeps the password out of it.
    urls::url shown(to);
    shown.remove_userinfo();
    return failure(FailureKind::redirect,
                   "redirect to a URL with a user name or password refused: " + std::string(shown.buffer()));
  }
  if (!same_origin_only) return {};
  const Origin target = origin_of(to);
  if (target == origin_of(from)) return {};
  return failure(FailureKind::redirect, "redirect to another origin refused: " + target.scheme + "://" +
                                            target.host + ":" + std::to_string(target.port) +
                                            " (the request carries credentials or a body)");
}

void prepare_redirected_hop(int status, std::string& method, Headers& headers, std::string& body) {
  if (status == 301 || status == 302 || status == 303) {
    if (method != "GET" && method != "HEAD") method = "GET";
    body.clear();
    // These headers describe the body just dropped; a leftover Content-Length would announce bytes
    // that never come. Others, Authorization included, stay.
    remove_headers(headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
  }
}

}  // namespace nuvel::http
