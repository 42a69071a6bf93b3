// Parsing of the absolute URLs the programs take from outside: the backend address of a setting or an
// environment variable, and the web addresses that the assistant's tools open, fetch or are given back.
//
// parse_absolute is the strict reader: RFC 3986 syntax after an international host name has been put into
// its ASCII form (IDNA 2008, non-transitional, through libidn2) and other non-ASCII characters have been
// percent-encoded. parse_web_url reads an address the way a browser's address parser does for http and
// https (the WHATWG URL rules, within what an RFC 3986 URL object can hold) and returns it normalised.
//
// Threading: pure functions; any thread.
#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::web_url {

// The text as an RFC 3986 absolute URI; the port, when given, must be a number of at most 65535. Errors:
// "relative URL without a base", "invalid international domain name", "invalid port number", or the URL
// parser's own text ("leftover", ...).
Result<boost::urls::url> parse_absolute(std::string_view text);

// An absolute URL read as a browser reads an address, returned normalised. For http and https:
//   - leading and trailing C0 controls and spaces are removed, tabs and line breaks anywhere are dropped;
//   - backslashes count as slashes before the query, and "http:host" or "http:///host" name the host;
//   - the host is percent-decoded, mapped to its ASCII form (lower case, IDNA for international names),
//     refused when it holds a character no host name may hold, and read as an IPv4 address when its last
//     label is a number, in any of the forms browsers accept (127.1, 0x7f.0.0.1, 2130706433), which is
//     then written in dotted decimal; an IPv6 address is written in its canonical form;
//   - characters an RFC 3986 URL cannot hold in the path, query or fragment are percent-encoded;
//   - the scheme is lower-cased, an empty user information part and an empty password are dropped, a
//     default port or an empty one is dropped, dot segments are removed and an empty path becomes "/".
// Other schemes are parsed by parse_absolute and their scheme lower-cased. Errors: those of
// parse_absolute, "invalid host", "invalid IPv4 address".
Result<boost::urls::url> parse_web_url(std::string_view text);

// The host's labels: the pieces between its dots, empty ones included ("a..b." gives a, "", b, "").
std::vector<std::string_view> host_labels(std::string_view host);

// The serialised form of a parsed URL.
inline std::string text_of(const boost::urls::url_view_base& url) { return std::string(url.buffer()); }

}  // namespace nuvel::web_url
