// Which web addresses the runtime may open in the user's browser or fetch itself. Opening and fetching
// share the rules on the URL (check_url_safety): http(s) only, a host, no credentials, no ambiguous numeric
// host, no local, single-label or private-network names, no private or non-routable IP address. A fetch is
// held to more: every address it connects to, after the name was resolved, must be a public one
// (is_refused_fetch_address), so that a page the backend names cannot make the user's computer reach its
// own network. IPv6 forms that carry an IPv4 address (IPv4-mapped, IPv4-compatible, NAT64) are judged by
// that IPv4 address.
//
// Threading: pure functions; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::runtime::web {

inline constexpr std::string_view kLogTarget = "nuvel_runtime::agent::web";
inline constexpr std::string_view kPrivateAddressRefusal =
    "refusing to open private or non-routable IP addresses";

// The trimmed text parsed as a browser parses an address and checked by check_url_safety: the normalised
// URL text. Errors: "invalid URL: " + the parser's text, or the rule's text.
Result<std::string> parse_open_url(std::string_view text);

// The rules, in order; the first that fails gives its text.
Result<void> check_url_safety(const boost::urls::url_view_base& url);

// The host of a URL text for log records; "unknown" when it does not parse or has no host.
std::string url_host(std::string_view url);

// The IPv4 address an IPv6 address carries (IPv4-mapped ::ffff:0:0/96, IPv4-compatible ::/96 other than
// :: and ::1, NAT64 64:ff9b::/96), or the address itself.
boost::asio::ip::address unwrap_ipv4(const boost::asio::ip::address& address);

// The ranges that no page may be opened at: for IPv4 0.0.0.0, 10/8, 100.64/10, 127/8, 169.254/16,
// 172.16/12, 192.0.2/24, 192.168/16, 198.51.100/24, 203.0.113/24, 224/4 and 255.255.255.255; for IPv6 ::,
// ::1, fe80::/10, fc00::/7 and ff00::/8.
bool is_refused_open_address(const boost::asio::ip::address& address);

// The ranges no fetch may connect to: those of is_refused_open_address and also all of 0.0.0.0/8 and
// 240.0.0.0/4 (cloud metadata services sit in the link-local, carrier-grade NAT and unique-local ranges).
bool is_refused_fetch_address(const boost::asio::ip::address& address);

}  // namespace nuvel::runtime::web
