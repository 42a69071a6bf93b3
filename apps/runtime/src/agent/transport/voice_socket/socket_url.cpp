#include "agent/transport/voice_socket/socket_url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <string>

#include "features/identity/backend_url.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::voice_socket {
namespace {

namespace urls = boost::urls;

// Plain ws is for a local test backend only; a release build speaks TLS to the backend, always.
#ifdef NUVEL_DEV_HOSTS
constexpr bool kPlainLoopbackSockets = true;
#else
constexpr bool kPlainLoopbackSockets = false;
#endif

constexpr std::string_view kInvalidAdvertisedUrl = "advertised voice socket URL is invalid";

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// A host name's decoded text may hold letters, digits, "-", "_", "." and non-ASCII letters (an
// internationalised name); a percent-encoded NUL, slash, "@", blank or the like would make the host that
// is checked differ from the one that is connected to.
bool is_plausible_host_name(std::string_view host) {
  if (!util::is_valid_utf8(host) || util::contains_control_char(host)) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

Result<urls::url> socket_url_from_base(std::string_view base_url, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//"))
    return fail("voice socket path must be a relative absolute-path reference");
  auto parsed = urls::parse_uri(base_url);
  if (!parsed) return fail("backend base URL is invalid");
  urls::url url = *parsed;
  const std::string scheme = util::to_lower_ascii(url.scheme());
  std::string_view socket_scheme;
  if (scheme == "https") {
    socket_scheme = "wss";
  } else if (kPlainLoopbackSockets && is_loopback_host(url)) {
    socket_scheme = "ws";
  } else {
    return fail("insecure voice sockets are allowed only for loopback development");
  }
  if (!is_web_scheme(scheme) || !url.has_authority())
    return fail("backend URL cannot be converted to a WebSocket URL");
  url.set_path(path);
  url.remove_query();
  url.remove_fragment();
  url.set_scheme(socket_scheme);
  return url;
}

Result<urls::url> check_advertised_url(std::string_view text) {
  if (util::is_blank(text) || util::contains_control_char(text))
    return fail(std::string(kInvalidAdvertisedUrl));
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail(std::string(kInvalidAdvertisedUrl));
  urls::url url = *parsed;
  if (!url.user().empty() || !url.password().empty() || url.has_fragment())
    return fail(std::string(kInvalidAdvertisedUrl));
  // The host as it will be connected to (decoded), checked once and written back in that form, so the
  // check, the connection and the Host header all see the same name.
  const std::string host = util::to_lower_ascii(url.host_address());
  if (url.host_type() == urls::host_type::name) {
    if (!is_plausible_host_name(host)) return fail(std::string(kInvalidAdvertisedUrl));
    url.set_encoded_host(host);
  }
  const std::string scheme = util::to_lower_ascii(url.scheme());
  const bool secure = scheme == "wss";
  if (!secure && !(scheme == "ws" && kPlainLoopbackSockets && is_loopback_host(url)))
    return fail("advertised voice socket URL must use WSS unless it points to loopback");
  // The upgrade carries the session token, so it may go only where the backend base URL itself may point.
  const std::string checked_host = std::string(url.encoded_host());
  if (!identity::validate_backend_override("https://" + checked_host + "/", false))
    return fail("advertised voice socket URL host " + checked_host + " is not in the release allowlist");
  return url;
}

bool is_loopback_host(const urls::url_view& url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      return (url.host_ipv4_address().to_uint() >> 24) == 127;
    case urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return util::to_lower_ascii(url.host()) == "localhost";
    default:
      return false;
  }
}

}  // namespace nuvel::runtime::voice_socket
