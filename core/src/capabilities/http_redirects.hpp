// The redirect rules of the HTTP client (capabilities/http_client.hpp): which replies are redirects, where
// a Location leads, and what the request keeps on the next hop. Client::send applies them between round
// trips when the request's RedirectPolicy follows redirects. Pure functions; any thread.
//
// The session token must never reach another origin: a redirect within the same origin (scheme, host,
// port) keeps every header; one to another origin drops Authorization, Proxy-Authorization and Cookie; one
// from https to http is refused. 301, 302 and 303 turn the request into a GET without a body (HEAD stays
// HEAD); 307 and 308 repeat it as it was.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>

#include "capabilities/http_client.hpp"

namespace nuvel::http {

// 301, 302, 303, 307 and 308: the statuses that are followed when they carry a Location.
bool is_redirect_status(int status);

// The URL a Location leads to, resolved against the URL that gave it. Errors, of FailureKind::redirect:
// "invalid redirect location <location>: " + the parser's message, "redirect to <url>: " + why it is no
// http(s) URL with a host, "redirect from https to http refused: <url>".
HttpResult<boost::urls::url> redirect_target(const boost::urls::url_view& current, std::string_view location);

// Turns the request of the hop that got a redirect of `status` from `from` into the request of the hop to
// `to`, by the rules above.
void prepare_redirected_hop(int status, const boost::urls::url_view& from, const boost::urls::url_view& to,
                            std::string& method, Headers& headers, std::string& body);

}  // namespace nuvel::http
