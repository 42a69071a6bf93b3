/*
 * Decides which backend address may be used and builds request URLs on it. A candidate is trimmed,
 * parsed, checked for credentials, scheme and host, and then written back in one normal form by
 * written_back_url. backend_base_url feeds the environment override or the built-in endpoint
 * through those checks, while fallback_backend_base_url only parses and rewrites, for display.
 * api_url joins an API path to a base and does not repeat the host checks, so its callers must
 * pass a base that has been through them.
 */
#include "features/identity/backend_url.hpp"

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <cstdlib>
#include <cstring>

#include "capabilities/web_url.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::identity {
namespace {

namespace urls = boost::urls;

// The deployment's backend hosts. The default host is listed on its own and matches only itself; the
// release domains cover the hosted services and their subdomains.
constexpr std::string_view kDefaultHost = "api.nuvel.app";
// backend_base_url validates this endpoint like an override, so its host has to stay equal to
// kDefaultHost or otherwise be on the allow-list.
constexpr std::string_view kDefaultEndpoint = "https://api.nuvel.app/";
// Entries must be lower case, without a leading or trailing dot: on_allow_list compares them byte
// for byte with a host already brought to that form.
constexpr std::array<std::string_view, 5> kReleaseDomains = {
    "nuvel.cloud", "nuvel.io", "nuvel.ai", "nuvelapi.com", "nuvel-cdn.net",
};

#ifdef NUVEL_DEV_HOSTS
constexpr bool kLoopbackHostsListed = true;
#else
constexpr bool kLoopbackHostsListed = false;
#endif

// The bracketed spelling is the one encoded_host gives for an IPv6 literal.
constexpr std::array<std::string_view, 4> kLocalHostNames = {"localhost", "127.0.0.1", "[::1]", "::1"};

std::string error_text(std::string_view rest) {
  return std::string(kBackendOverrideVariable) + std::string(rest);
}

bool on_allow_list(std::string_view host, bool allow_loopback, const BackendHostAllowList& list) {
  if (host == list.default_host) return true;
  for (std::string_view domain : list.release_domains) {
    if (host == domain) return true;
    // The dot before the suffix keeps lookalike names out. "eu.nuvel.io" matches "nuvel.io", but
    // "notnuvel.io" has 't' at index 11 - 8 - 1 = 2 and is refused. The size test comes first so
    // that this index cannot wrap below zero.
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

bool is_local_host_name(std::string_view lower_host) {
  return std::find(kLocalHostNames.begin(), kLocalHostNames.end(), lower_host) != kLocalHostNames.end();
}

Result<std::string> validate_backend_url(std::string_view candidate, bool allow_loopback,
                                         const BackendHostAllowList& allow_list) {
  const std::string_view trimmed = util::trim_unicode_whitespace(candidate);
  if (trimmed.empty()) return fail(error_text(" is invalid: value is blank"));
  // Looks at the untrimmed candidate, so a control character at either end is an error even if
  // trimming would have removed it.
  if (util::contains_control_char(candidate)) return fail(error_text(" must not contain control characters"));

  auto parsed = web_url::parse_absolute(trimmed);
  if (!parsed) return fail(error_text(" is invalid: ") + parsed.error().message);
  urls::url url = std::move(*parsed);

  if (!url.user().empty() || !url.password().empty())
    return fail(error_text(" must not include credentials"));

  // Brings every spelling of an IPv6 address to one text before names are compared:
  // "[0:0:0:0:0:0:0:1]" becomes "[::1]", the form the local names hold.
  if (url.host_type() == urls::host_type::ipv6) url.set_host_ipv6(url.host_ipv6_address());
  const std::string scheme = util::to_lower_ascii(url.scheme());
  const std::string host = util::to_lower_ascii(url.encoded_host());
  if (scheme != "https" && !(scheme == "http" && is_local_host_name(host))) {
    return fail(error_text(" must use HTTPS unless it points to localhost"));
  }
  if (!url.has_authority() || host.empty()) return fail(error_text(" must include a host"));

  // Only this view is shortened for the comparison and the error text; the URL itself is not
  // changed.
  std::string_view normalised_host = host;
  while (normalised_host.ends_with('.')) normalised_host.remove_suffix(1);
  if (!on_allow_list(normalised_host, allow_loopback, allow_list)) {
    return fail(error_text(" host ") + std::string(normalised_host) + " is not in the release allowlist");
  }

  return written_back_url(std::move(url));
}

std::string written_back_url(boost::urls::url url) {
  // An empty user information part, a default port and an empty path carry no meaning and are dropped or
  // written as the parser of the other programs writes them.
  if (url.has_userinfo() && url.user().empty() && url.password().empty()) url.remove_userinfo();
  // Repeated here because fallback_backend_base_url comes straight from the parser, without the
  // rewrite in validate_backend_url.
  if (url.host_type() == urls::host_type::ipv6) url.set_host_ipv6(url.host_ipv6_address());
  url.normalize_scheme();
  url.normalize_authority();
  const std::string scheme = util::to_lower_ascii(url.scheme());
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
  // The string_view is copied into a std::string to get the terminating zero getenv needs; the
  // temporary lives until the call has returned.
  const char* value = std::getenv(std::string(kBackendOverrideVariable).c_str());
  if (value != nullptr && util::is_valid_utf8(value)) return validate_backend_override(value, false);
  return validate_backend_override(kDefaultEndpoint, false);
}

std::string fallback_backend_base_url() {
  const char* value = std::getenv(std::string(kBackendOverrideVariable).c_str());
  if (value != nullptr && util::is_valid_utf8(value)) {
    if (auto parsed = web_url::parse_absolute(util::trim_unicode_whitespace(value));
        parsed && parsed->user().empty() && !parsed->has_password()) {
      return written_back_url(std::move(*parsed));
    }
  }
  return std::string(kDefaultEndpoint);
}

// Dropping the leading slashes matters for more than the base path: a reference starting with "//"
// would be read as naming a host. parse_relative_ref also refuses a scheme, so the result keeps
// the base's scheme and host.
Result<std::string> api_url(std::string_view backend_base_url, std::string_view path) {
  auto base = web_url::parse_absolute(util::trim_unicode_whitespace(backend_base_url));
  if (!base) return fail("Invalid backend API URL: " + base.error().message);
  while (path.starts_with('/')) path.remove_prefix(1);
  auto reference = urls::parse_relative_ref(path);
  if (!reference) return fail("Invalid backend API URL: " + reference.error().message());
  urls::url resolved;
  if (auto joined = urls::resolve(*base, *reference, resolved); !joined)
    return fail("Invalid backend API URL: " + joined.error().message());
  return std::string(resolved.buffer());
}

}  // namespace nuvel::identity
