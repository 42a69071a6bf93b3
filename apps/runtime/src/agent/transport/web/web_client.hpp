// The process-wide HTTP client of the web tools (page reading and the video search), the checks that keep
// their fetches on the public internet, and the reading of a reply body as bounded UTF-8 text.
//
// The client is built once, on first use, and lives until the process ends, on an io_context and thread of
// its own (it outlives every voice session and agent restart); it is awaited from the tools' coroutines on
// the agent thread. When it cannot be built, the failure text is kept and returned from then on; building
// is never tried again.
//
// A guarded fetch (guard_fetch) connects only to public addresses: each address the name resolves to is
// checked right before the connection to it is opened, so a name that resolves to the user's own network
// is refused however its address came about. Development builds may route host names to loopback test
// servers (install_test_host_routes, called only by the test switches); only the routed ports of 127.0.0.1
// pass the address check then.
//
// Threading: any thread; the routes are installed before the first agent starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/http_client.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::web {

inline constexpr std::chrono::milliseconds kWebRequestTotalTimeout{20'000};
inline constexpr std::chrono::milliseconds kWebConnectTimeout{10'000};
inline constexpr std::uint32_t kWebMaxRedirects = 3;
inline constexpr std::uint64_t kMaxWebBodyBytes = 8'388'608;

// The shared client, or "web HTTP client build failed: " + why.
Result<const http::Client*> shared_http_client();

// A GET of `url` with the shared client's settings: 20 s for the whole exchange, 10 s to connect, at most
// 3 redirects, bodies capped at 8 MiB (a longer one fails while it arrives). No header is set.
http::Request web_get(std::string url);

// Makes the request connect only to public addresses (and to the test routes of a development build), and
// refuses a redirect to an address that the URL safety rules refuse.
void guard_fetch(http::Request& request);

// The text of a reply the client read under the body cap, or the error text that names the body by
// `label`: "<label> too large: <n> bytes (limit 8388608 bytes)" for a declared length over the cap,
// "<label> exceeded 8388608 bytes" for a body that grew past it, "reading <label> failed" for a transfer
// that broke after the reply's head, "<label> was not valid UTF-8". A failure before any reply arrived is
// `request_failed` + the client's text; a refusal of one of the request's own checks is its text alone.
Result<http::Response> read_text_limited(http::HttpResult<http::Response> outcome, std::string_view label,
                                         std::string_view request_failed);

struct TestHostRoute {
  std::string host;    // lower case
  std::uint16_t port;  // on 127.0.0.1
};
// Development builds: every port of `host` is reached at 127.0.0.1:`port`, and the certificate of a TLS
// test server (PEM, may be empty) is trusted besides the system's.
void install_test_host_routes(std::vector<TestHostRoute> routes, std::string extra_ca_pem = {});

}  // namespace nuvel::runtime::web
