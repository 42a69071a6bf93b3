/*
 * Judges a URL by its text before a page may be opened: http or https only, no credentials, and a
 * host that passes the name and address rules. The two entry points differ only in about:blank,
 * and otherwise both end in check_url_safety, which trims and lowers the host first because the
 * later tests compare plain lower-case text. No name is looked up, so the address ranges apply
 * only to hosts written as IP literals.
 */
#include "agent/browser/page_url.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>
#include <vector>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::browser {
namespace {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

constexpr std::array<std::string_view, 6> kPrivateNameSuffixes = {".local", ".localdomain", ".lan",
                                                                  ".home",  ".internal",    ".corp"};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_leading_zero(std::string_view label) { return label.size() >= 2 && label.front() == '0'; }

bool is_ambiguous_numeric(std::string_view host) {
  std::vector<std::string_view> labels;
  for (std::size_t at = 0;;) {
    const std::size_t dot = host.find('.', at);
    labels.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  const bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
  if (numeric) return labels.size() != 4 || std::any_of(labels.begin(), labels.end(), has_leading_zero);
  return std::any_of(labels.begin(), labels.end(),
                     [](std::string_view label) { return all_digits(label) && has_leading_zero(label); });
}

bool in_v4(const ip::address_v4& address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address.to_uint() & mask) == (network & mask);
}

bool is_private(const ip::address& address) {
  if (address.is_v4()) {
    const ip::address_v4 v4 = address.to_v4();
    const std::uint32_t value = v4.to_uint();
    if (value == 0 || value == 0xFFFFFFFFu) return true;
    struct Range {
      std::uint32_t network;
      int bits;
    };
    constexpr std::array<Range, 10> kRanges = {{{0x0A000000, 8},
                                                {0x64400000, 10},
                                                {0x7F000000, 8},
                                                {0xA9FE0000, 16},
                                                {0xAC100000, 12},
                                                {0xC0000200, 24},
                                                {0xC0A80000, 16},
                                                {0xC6336400, 24},
                                                {0xCB007100, 24},
                                                {0xE0000000, 4}}};
    return std::any_of(kRanges.begin(), kRanges.end(),
                       [&](const Range& r) { return in_v4(v4, r.network, r.bits); });
  }
  const ip::address_v6 v6 = address.to_v6();
  const ip::address_v6::bytes_type b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  return b[0] == 0xFF;                                     // ff00::/8
}

// The rules on a parsed address, the first that fails deciding.
Result<void> check_url_safety(const urls::url_view& url) {
  const std::string scheme = util::to_lower_ascii(url.scheme());
  if (scheme != "http" && scheme != "https") return fail("refusing to open a non-http(s) URL");
  if (!url.has_authority() || url.encoded_host().empty()) return fail("URL must include a host");
  if (!url.user().empty() || !url.password().empty())
    return fail("refusing to open a URL with embedded credentials");
  // A trailing dot only marks a name as fully qualified; left on, "localhost." would not match the
  // comparisons below.
  std::string_view trimmed = util::trim_unicode_whitespace(url.encoded_host());
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  const std::string host = util::to_lower_ascii(trimmed);
  if (host.empty()) return fail("URL must include a host");
  if (is_ambiguous_numeric(host)) return fail("refusing ambiguous numeric IP host forms");
  if (host == "localhost" || host.ends_with(".localhost")) return fail("refusing to open localhost URLs");
  // An IPv6 literal may have no dot, so a colon also exempts a host from the single-label rule.
  if (host.find('.') == std::string::npos && host.find(':') == std::string::npos)
    return fail("refusing to open single-label intranet hosts");
  for (std::string_view suffix : kPrivateNameSuffixes)
    if (host.ends_with(suffix)) return fail("refusing to open private network hostnames");
  // A URL writes "[::1]", while make_address wants "::1".
  std::string_view literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(literal), error);
  // A parse error means the host is no IP literal, so only the name rules above apply to it.
  if (!error && is_private(address)) return fail("refusing to open private or non-routable IP addresses");
  return {};
}

}  // namespace

Result<void> check_open_url(std::string_view url) {
  // The absolute form needs a scheme, so a bare "example.com" fails here with the parser's
  // message.
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return fail(parsed.error().message());
  return check_url_safety(*parsed);
}

Result<void> check_page_url(std::string_view url) {
  // Matched exactly and before parsing, since its scheme would be refused below.
  if (url == "about:blank") return {};
  return check_open_url(url);
}

}  // namespace nuvel::runtime::browser
