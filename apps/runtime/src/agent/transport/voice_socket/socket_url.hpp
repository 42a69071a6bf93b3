// The voice socket's URL policy: where the voice WebSocket may be opened, from the backend base URL and a
// voice path, or from a whole socket URL that the realtime configuration advertises. TLS always, except
// plain ws to a loopback host in development builds; an advertised socket must also be on a backend host,
// since its upgrade request carries the session token. Pure functions; any thread.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::runtime::voice_socket {

// The socket URL of a voice path under the backend base URL: wss for an https base, ws for a base on a
// loopback host (development builds only); the path replaces the base's, whose query and fragment go.
// Errors: "voice socket path must be a relative absolute-path reference", "backend base URL is invalid",
// "insecure voice sockets are allowed only for loopback development", "backend URL cannot be converted
// to a WebSocket URL".
Result<boost::urls::url> socket_url_from_base(std::string_view base_url, std::string_view path);

// An advertised whole socket URL: not blank, no control characters, a URL without credentials or
// fragment ("advertised voice socket URL is invalid"), wss or ws to a loopback host in development builds
// ("advertised voice socket URL must use WSS unless it points to loopback"); its query is kept. The
// session token goes only to the backend's own hosts, so the host must also be on the backend host
// allow-list: "advertised voice socket URL host <host> is not in the release allowlist".
Result<boost::urls::url> check_advertised_url(std::string_view text);

// True for the host "localhost" (any case), an IPv4 address 127.x.x.x and the IPv6 address ::1. Host names
// are not resolved. Wider than the backend URL policy's identity::is_local_host_name, which matches four host
// names exactly: the voice socket admits the whole 127.0.0.0/8 range.
bool is_loopback_host(const boost::urls::url_view& url);

}  // namespace nuvel::runtime::voice_socket
