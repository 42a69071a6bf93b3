/*
 * Decides from a URL's text or an IP address whether the runtime may open or fetch it.
 * parse_open_url trims and parses, then check_url_safety applies the scheme, host, credential and
 * name rules before it tests a literal address. Address tests first unwrap an embedded IPv4
 * address, then use the IPv4 tables or the IPv6 prefixes. No name is resolved here, so a host name
 * that passes has been judged by its spelling alone.
 */
#include "agent/transport/web/url_safety.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "capabilities/web_url.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::web {
namespace {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;

// The leading dot makes the match start at a label boundary: "printer.lan" is caught, "my.wlan" is
// not.
constexpr std::array<std::string_view, 6> kPrivateNameSuffixes = {".local", ".localdomain", ".lan",
                                                                   ".home",  ".internal",    ".corp"};

struct Ipv4Range {
  std::uint32_t base;
  unsigned prefix;
};

// Puts the first octet in the top byte, the same order as address_v4::to_uint: v4(10, 0, 0, 0) is
// 0x0A000000. Each argument must be at most 255, or its bits spill into the octet before it.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

constexpr std::array<Ipv4Range, 12> kRefusedOpenRanges = {{
    {v4(0, 0, 0, 0), 32},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},
    {v4(255, 255, 255, 255), 32},
}};

constexpr std::array<Ipv4Range, 2> kRefusedFetchRanges = {{
    {v4(0, 0, 0, 0), 8},
    {v4(240, 0, 0, 0), 4},
}};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

template <std::size_t N>
bool in_any(std::uint32_t address, const std::array<Ipv4Range, N>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Ipv4Range& r) { return in_range(address, r); });
}

bool is_refused_open_v6(const ip::address_v6& address) {
  const ip::address_v6::bytes_type bytes = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) return true;
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((bytes[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
  return bytes[0] == 0xFF;                                         // ff00::/8
}

bool all_digits(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_leading_zero(std::string_view label) { return label.size() >= 2 && label.front() == '0'; }

// Numeric host forms that different parsers read as different addresses.
bool is_ambiguous_numeric(std::string_view host) {
  const std::vector<std::string_view> labels = web_url::host_labels(host);
  const bool digits_and_dots =
      std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (digits_and_dots) {
    if (labels.size() != 4) return true;
    return std::any_of(labels.begin(), labels.end(), has_leading_zero);
  }
  return std::any_of(labels.begin(), labels.end(),
                     [](std::string_view label) { return all_digits(label) && has_leading_zero(label); });
}

}  // namespace

Result<std::string> parse_open_url(std::string_view text) {
  auto parsed = web_url::parse_web_url(util::trim_unicode_whitespace(text));
  if (!parsed) return fail("invalid URL: " + parsed.error().message);
  if (auto safe = check_url_safety(*parsed); !safe) return safe.error();
  return web_url::text_of(*parsed);
}

Result<void> check_url_safety(const urls::url_view_base& url) {
  const std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") return fail("refusing to open a non-http(s) URL");
  if (!url.has_authority() || url.encoded_host().empty()) return fail("URL must include a host");
  if (!url.user().empty() || !url.password().empty())
    return fail("refusing to open a URL with embedded credentials");

  // Trailing dots go first because "localhost." names the same host as "localhost", yet would miss
  // the name rules and, having a dot, the single-label rule too.
  std::string_view trimmed = util::trim_unicode_whitespace(url.encoded_host());
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  const std::string host = util::to_lower_ascii(trimmed);
  // Tested again because a host made only of dots is not empty until they are stripped.
  if (host.empty()) return fail("URL must include a host");

  if (is_ambiguous_numeric(host)) return fail("refusing ambiguous numeric IP host forms");
  if (host == "localhost" || host.ends_with(".localhost")) return fail("refusing to open localhost URLs");
  // The colon test exempts IPv6 literals, which usually contain no dot.
  if (host.find('.') == std::string::npos && host.find(':') == std::string::npos)
    return fail("refusing to open single-label intranet hosts");
  for (std::string_view suffix : kPrivateNameSuffixes)
    if (host.ends_with(suffix)) return fail("refusing to open private network hostnames");

  std::string_view literal = host;
  // The URL keeps an IPv6 literal in brackets, which make_address does not accept.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal.remove_prefix(1);
    literal.remove_suffix(1);
  }
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(literal), error);
  // A parse error is the normal case of a host name and lets it pass; for fetches, the address
  // check set by guard_fetch judges what the name resolves to.
  if (!error && is_refused_open_address(address)) return fail(std::string(kPrivateAddressRefusal));
  return {};
}

std::string url_host(std::string_view url) {
  auto parsed = web_url::parse_web_url(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "unknown";
  return std::string(parsed->encoded_host());
}

ip::address unwrap_ipv4(const ip::address& address) {
  if (!address.is_v6()) return address;
  const ip::address_v6 v6 = address.to_v6();
  const ip::address_v6::bytes_type b = v6.to_bytes();
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; });
  const bool mapped = first_ten_zero && b[10] == 0xFF && b[11] == 0xFF;
  const bool compatible = first_ten_zero && b[10] == 0 && b[11] == 0 && !v6.is_unspecified() && !v6.is_loopback();
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](unsigned char x) { return x == 0; });
  if (!mapped && !compatible && !nat64) return address;
  // The last four bytes hold the IPv4 address in all three forms: 64:ff9b::c0a8:101 gives
  // 192.168.1.1.
  return ip::address_v4(ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

bool is_refused_open_address(const ip::address& address) {
  const ip::address unwrapped = unwrap_ipv4(address);
  if (unwrapped.is_v4()) return in_any(unwrapped.to_v4().to_uint(), kRefusedOpenRanges);
  return is_refused_open_v6(unwrapped.to_v6());
}

bool is_refused_fetch_address(const ip::address& address) {
  if (is_refused_open_address(address)) return true;
  const ip::address unwrapped = unwrap_ipv4(address);
  return unwrapped.is_v4() && in_any(unwrapped.to_v4().to_uint(), kRefusedFetchRanges);
}

}  // namespace nuvel::runtime::web
