// The redirect rules of the HTTP client (capabilities/http_client.hpp): which replies are redirects, where
// a Location leads, and what the request keeps on the next hop. Client::send applies them between round
// trips when the request's RedirectPolicy follows redirects. Pure functions; any thread.
//
// Credentials and bodies never leave the origin they were meant for. A request that carries credentials
// (Authorization, Proxy-Authorization, Cookie), a body, or a method other than GET and HEAD follows a
// redirect only within its origin (scheme, host, port): one to another origin is an error, since following
// it would hand the password, the token or the action to a server the caller never chose, and take that
// server's answer for the reply (a sign-in whose 307 led elsewhere would accept the other server's token).
// A plain GET or HEAD may follow a redirect anywhere. A redirect target with a user name or password is
// refused for every request (curl would send it as credentials of its own), and so is one from https to
// http. 301, 302 and 303 turn the request into a GET without a body (HEAD stays HEAD); 307 and 308 repeat
// it as it was.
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

// Whether a redirect of `request` may lead only to its own origin: it carries credentials, a body or a
// method other than GET and HEAD.
bool keeps_to_its_origin(const Request& request);

// The rules a redirect from `from` to `to` must pass besides redirect_target's. Errors, of
// FailureKind::redirect: "redirect to a URL with a user name or password refused: <url without them>",
// "redirect to another origin refused: <scheme>://<host>:<port> (the request carries credentials or a
// body)" when `same_origin_only`.
HttpResult<void> check_redirect_hop(const boost::urls::url_view& from, const boost::urls::url_view& to,
                                    bool same_origin_only);

// Turns the request of the hop that got a redirect of `status` into the request of the next hop, by the
// rules above.
void prepare_redirected_hop(int status, std::string& method, Headers& headers, std::string& body);

}  // namespace nuvel::http
