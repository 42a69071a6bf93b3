// Pieces of HTTP syntax that the HTTP client (capabilities/http_client.hpp), its redirect rules and its
// multipart forms share: optional white space, tokens and the absolute http(s) URLs a request may name.
// Pure functions; any thread.
#pragma once

#include <boost/url/url.hpp>
#include <string_view>

#include "capabilities/http_client.hpp"

namespace nuvel::http::syntax {

// `text` without the spaces and tabs around it (and a line's CR LF at its end).
std::string_view trim_ows(std::string_view text);

// RFC 9110 token characters, at least one: what a method, a header name or a media type part consists of.
bool is_token(std::string_view text);

// An absolute http or https URL with a host. Errors, of `kind`: `what` + " " + the text + ": " + the
// parser's message, ": scheme <scheme> is not http or https" or ": no host".
HttpResult<boost::urls::url> parse_http_url(std::string_view text, FailureKind kind, std::string_view what);

}  // namespace nuvel::http::syntax
