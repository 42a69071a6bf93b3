/*
 * Decides which backend address the program may use and returns it in one normal form.
 * backend_base_url takes the override from the environment or else the built-in endpoint, and both
 * go through validate_backend_url. There the text is put into ASCII, parsed and then held against
 * the rules on credentials, scheme, host and allow list in that order, and the first broken rule
 * gives the error. written_back_url runs last, on an address that has passed. parse_web_url offers
 * the same parser without those rules.
 */
#include "features/identity/backend_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <cstdlib>
#include <cstring>

#include "support/utf8.hpp"

namespace nuvel::auth {
namespace {

namespace urls = boost::urls;

// The deployment's backend hosts. The default host is listed on its own and matches only itself; the
// release domains cover the hosted services and their subdomains.
constexpr std::string_view kDefaultHost = "api.nuvel.app";
constexpr std::string_view kDefaultEndpoint = "https://api.nuvel.app/";
constexpr std::array<std::string_view, 5> kReleaseDomains = {
    "nuvel.cloud", "nuvel.io", "nuvel.ai", "nuvelapi.com", "nuvel-cdn.net",
};

#ifdef NUVEL_DEV_HOSTS
constexpr bool kLoopbackHostsListed = true;
#else
constexpr bool kLoopbackHostsListed = false;
#endif

constexpr std::array<std::string_view, 4> kLocalHostNames = {"localhost", "127.0.0.1", "[::1]", "::1"};

std::string error_text(std::string_view rest) {
  return std::string(kBackendOverrideVariable) + std::string(rest);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_local_host_name(std::string_view lower_host) {
  return std::find(kLocalHostNames.begin(), kLocalHostNames.end(), lower_host) != kLocalHostNames.end();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_percent_encoded(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    // The cast keeps the shift and the table index from going negative where char is signed. Byte
    // 0xE9 becomes "%E9"; ASCII is copied as it stands, so an existing "%20" is not encoded twice.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

// The URL parser reads RFC 3986 text, which is ASCII only. An address typed by a person may hold an
// international host name or non-ASCII path characters, so those are put into their ASCII forms first, as
// a browser would: the host through IDNA (which also lower-cases it), everything else percent-encoded.
Result<std::string> to_ascii_form(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  const std::size_t colon = text.find(':');
  const bool has_authority = colon != std::string_view::npos && text.substr(colon + 1, 2) == "//";
  if (!has_authority) {
    append_percent_encoded(out, text);
    return out;
  }
  const std::size_t authority_begin = colon + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority_begin), text.size());
  const std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  const std::size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
  std::size_t host_end = authority.size();
  // The colons inside a bracketed IPv6 address do not start a port, so for "[::1]:81" the host
  // piece runs to the end of the authority and takes the port along.
  if (authority.substr(host_begin, 1) != "[")
    host_end = std::min(authority.find(':', host_begin), authority.size());
  const std::string_view host = authority.substr(host_begin, host_end - host_begin);

  append_percent_encoded(out, text.substr(0, authority_begin + host_begin));
  if (is_ascii(host)) {
    out.append(host);
  } else {
    const std::string host_text(host);
    char* ascii = nullptr;
    // On success the library allocates the result, which is released with idn2_free once it has
    // been copied.
    if (idn2_to_ascii_8z(host_text.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
      return fail("invalid international domain name");
    }
    out.append(ascii);
    idn2_free(ascii);
  }
  append_percent_encoded(out, text.substr(authority_begin + host_end));
  return out;
}

Result<urls::url> parse_base_url(std::string_view text) {
  NUVEL_TRY(ascii, to_ascii_form(text));
  auto parsed = urls::parse_uri(ascii);
  if (!parsed) {
    if (urls::parse_relative_ref(ascii)) return fail("relative URL without a base");
    return fail(parsed.error().message());
  }
  // The parse result only refers to the characters of `ascii`, which end with this function, so
  // the address is copied into an object that owns its text.
  urls::url url = *parsed;
  if (url.has_port()) {
    std::string_view port = url.port();
    // Leading zeros are dropped before the length is judged, so "00443" counts as "443". With five
    // digits left on both sides, comparing as text gives the numeric order: "70000" is above
    // "65535" and is refused.
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (!digits || port.size() > 5 || (port.size() == 5 && port > "65535"))
      return fail("invalid port number");
  }
  // With an authority the path must be empty or begin with "/"; the parser lets a port of letters through
  // by reading it as a path, which the check above cannot see.
  if (url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/') {
    return fail("invalid port number");
  }
  return url;
}

bool on_allow_list(std::string_view host, bool allow_loopback, const BackendHostAllowList& list) {
  if (host == list.default_host) return true;
  for (std::string_view domain : list.release_domains) {
    if (host == domain) return true;
    // The character before the suffix must be a dot. For "eu.nuvel.io" (11 characters) and
    // "nuvel.io" (8) that is index 2, a dot, so it matches; "notnuvel.io" has a "t" there and does
    // not.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return (list.loopback_hosts || allow_loopback) && is_local_host_name(host);
}

}  // namespace

const BackendHostAllowList& release_allow_list() {
  static const BackendHostAllowList list{kDefaultHost, kReleaseDomains, kLoopbackHostsListed};
  return list;
}

std::string_view default_backend_endpoint() { return kDefaultEndpoint; }

Result<std::string> validate_backend_url(std::string_view candidate, bool allow_loopback,
                                         const BackendHostAllowList& allow_list) {
  const std::string_view trimmed = util::trim_unicode_whitespace(candidate);
  if (trimmed.empty()) return fail(error_text(" is invalid: value is blank"));
  if (util::contains_control_char(candidate)) return fail(error_text(" must not contain control characters"));

  auto parsed = parse_base_url(trimmed);
  if (!parsed) return fail(error_text(" is invalid: ") + parsed.error().message);
  urls::url url = std::move(*parsed);

  if (!url.user().empty() || !url.password().empty())
    return fail(error_text(" must not include credentials"));

  // The IPv6 host is rewritten in its short form before the comparisons, so "[0:0:0:0:0:0:0:1]"
  // becomes "[::1]" and is found among the local host names.
  if (url.host_type() == urls::host_type::ipv6) url.set_host_ipv6(url.host_ipv6_address());
  const std::string scheme = ascii_lower(url.scheme());
  const std::string host = ascii_lower(url.encoded_host());
  if (scheme != "https" && !(scheme == "http" && is_local_host_name(host))) {
    return fail(error_text(" must use HTTPS unless it points to localhost"));
  }
  if (!url.has_authority() || host.empty()) return fail(error_text(" must include a host"));

  // Only the compared view loses its trailing dots, so "api.nuvel.app." matches the default host;
  // `url` itself is not changed.
  std::string_view normalised_host = host;
  while (normalised_host.ends_with('.')) normalised_host.remove_suffix(1);
  if (!on_allow_list(normalised_host, allow_loopback, allow_list)) {
    return fail(error_text(" host ") + std::string(normalised_host) + " is not in the release allowlist");
  }

  return written_back_url(std::move(url));
}

Result<boost::urls::url> parse_web_url(std::string_view text) { return parse_base_url(text); }

std::string written_back_url(boost::urls::url url) {
  // An empty user information part, a default port and an empty path carry no meaning and are dropped or
  // written as the parser of the other programs writes them.
  if (url.has_userinfo() && url.user().empty() && url.password().empty()) url.remove_userinfo();
  if (url.host_type() == urls::host_type::ipv6) url.set_host_ipv6(url.host_ipv6_address());
  url.normalize_scheme();
  url.normalize_authority();
  const std::string scheme = ascii_lower(url.scheme());
  if (url.has_port()) {
    const std::uint16_t port = url.port_number();
    if (url.port().empty() || (scheme == "https" && port == 443) || (scheme == "http" && port == 80)) {
      url.remove_port();
    }
  }
  if (url.has_authority() && url.encoded_path().empty()) url.set_path_absolute(true);
  return std::string(url.buffer());
}

Result<std::string> validate_backend_override(std::string_view candidate, bool allow_loopback) {
  return validate_backend_url(candidate, allow_loopback, release_allow_list());
}

Result<std::string> backend_base_url() {
  const char* value = std::getenv(std::string(kBackendOverrideVariable).c_str());
  // A value that is not valid UTF-8 counts as unset and the default is used. An empty value counts
  // as set and fails as blank.
  if (value != nullptr && util::is_valid_utf8(value)) return validate_backend_override(value, false);
  return validate_backend_override(kDefaultEndpoint, false);
}

}  // namespace nuvel::auth
