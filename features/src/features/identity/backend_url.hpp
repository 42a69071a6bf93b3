// The backend base URL policy: which backend both programs may talk to. A candidate address (the
// NUVEL_BACKEND_BASE_URL override, or a handoff's backend address) is accepted only over HTTPS, without
// credentials, on a host of the release allow-list; the accepted form is the normalised URL text.
//
// The allow-list and the default endpoint are settings of the build, never of the environment: a build
// with NUVEL_DEV_HOSTS (the development preset, tests included) also lists the loopback names, so that a
// development build can be pointed at a local test backend; a release build does not.
//
// Everything here is pure apart from backend_base_url, which reads the environment on every call (nothing
// is cached). Safe from any thread as long as nobody changes the environment concurrently.
#pragma once

#include <boost/url/url.hpp>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::identity {

// The environment variable that overrides the default endpoint.
inline constexpr std::string_view kBackendOverrideVariable = "NUVEL_BACKEND_BASE_URL";

// Hosts a backend base URL may name; compared after removing trailing dots and lower-casing ASCII letters.
struct BackendHostAllowList {
  std::string_view default_host;                      // matches only itself
  std::span<const std::string_view> release_domains;  // each matches itself and every subdomain of it
  bool loopback_hosts = false;                        // also lists localhost, 127.0.0.1, ::1 and [::1]
};

// This build's allow-list.
const BackendHostAllowList& release_allow_list();

// The rule by which plain http may name a backend: `host` (from the URL's encoded host, lower-cased) is
// exactly one of the local host names "localhost", "127.0.0.1", "[::1]" or "::1". Names are matched, not
// address ranges (the voice socket's loopback rule, which admits any 127.x.x.x, is another one).
bool is_local_host_name(std::string_view lower_host);

// The endpoint used when NUVEL_BACKEND_BASE_URL is unset: https, the default host, path "/".
std::string_view default_backend_endpoint();

// Checks a candidate against `allow_list` and returns the parsed URL written back as text: scheme and host
// in lower case (the host keeps a trailing dot), an international host in its ASCII form, a default port
// dropped, an empty path written as "/". `allow_loopback` admits the local host names even when the list
// does not hold them. Errors, the first that applies:
//   "NUVEL_BACKEND_BASE_URL is invalid: value is blank"
//   "NUVEL_BACKEND_BASE_URL must not contain control characters"
//   "NUVEL_BACKEND_BASE_URL is invalid: " + the URL parser's message
//   "NUVEL_BACKEND_BASE_URL must not include credentials"
//   "NUVEL_BACKEND_BASE_URL must use HTTPS unless it points to localhost"
//   "NUVEL_BACKEND_BASE_URL must include a host"
//   "NUVEL_BACKEND_BASE_URL host " + host + " is not in the release allowlist"
Result<std::string> validate_backend_url(std::string_view candidate, bool allow_loopback,
                                         const BackendHostAllowList& allow_list);

// validate_backend_url with this build's allow-list.
Result<std::string> validate_backend_override(std::string_view candidate, bool allow_loopback);

// The URL written back: scheme and host in lower case, an empty user information part, a default port
// (80 for http, 443 for https) dropped, an empty path after a host written as "/".
std::string written_back_url(boost::urls::url url);

// The backend base URL in use: NUVEL_BACKEND_BASE_URL when set (a value that is not valid UTF-8 counts as
// unset; a blank one is an error, not a fall-back), else the default endpoint, in either case passed
// through validate_backend_override with the loopback switch off.
Result<std::string> backend_base_url();

// The address the account view shows when backend_base_url fails: NUVEL_BACKEND_BASE_URL trimmed and
// written back when it parses as an absolute URL without credentials, else the default endpoint. Makes no
// other check, so it is never used to talk to a backend. Never fails.
std::string fallback_backend_base_url();

// The absolute request URL of the API path `path` on `backend_base_url`: the leading "/" of the path are
// dropped and the rest resolved against the base as a relative reference, so a base path ending in "/"
// stays in front ("/prefix/" gives /prefix/api/...), one without it loses its last segment, and a query or
// fragment of the base goes. Error: "Invalid backend API URL: " + the URL parser's message.
Result<std::string> api_url(std::string_view backend_base_url, std::string_view path);

}  // namespace nuvel::identity
