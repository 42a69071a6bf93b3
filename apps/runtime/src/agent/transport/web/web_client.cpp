/*
 * Provides the web tools' shared HTTP client and the limits and checks around a fetch. A guarded
 * fetch goes through web_get, guard_fetch, the shared client and read_text_limited in that order;
 * web_get alone sets no address or redirect check, so guard_fetch has to run before the request is
 * sent. The client is driven by one detached background thread. Test routes and the test
 * certificate sit behind a mutex and are copied into each request.
 */
#include "agent/transport/web/web_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/transport/web/url_safety.hpp"
#include "capabilities/web_url.hpp"
#include "support/named_thread.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::web {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Never destroyed: requests may still be completing on its thread while the process exits.
struct SharedClient {
  // Declared first because the work guard takes its executor during construction, and members are
  // constructed in this order.
  asio::io_context io;
  // Keeps io.run() from returning while no request is in progress; without it the client's thread
  // would end as soon as it ran out of work.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Empty after a failed build or thread start, in which case `failure` holds the text to return.
  std::optional<http::Client> client;
  std::string failure;
};

SharedClient& build_shared_client() {
  auto* shared = new SharedClient;
  http::HttpResult<http::Client> built = http::Client::create(shared->io.get_executor());
  if (!built) {
    shared->failure = "web HTTP client build failed: " + built.error().message;
    return *shared;
  }
  shared->client.emplace(std::move(*built));
  auto thread = util::start_named_thread("nuvel-web-http", [shared] { shared->io.run(); });
  if (!thread) {
    // The client is dropped although it was built: with no thread running `io`, its requests would
    // never complete. The empty optional also makes shared_http_client report the failure.
    shared->client.reset();
    shared->failure = "web HTTP client thread failed to start: " + thread.error().message;
    return *shared;
  }
  thread->detach();
  return *shared;
}

// Guards both the routes and the certificate text below, so that a request gets a matching pair.
std::mutex routes_mutex;
std::vector<TestHostRoute> test_routes;
std::string test_ca_pem;

// Converts the IPv4 address and both ports from network to host byte order; IPv6 bytes are copied
// as they are, since address_v6 takes them in network order. Another address family gives nothing,
// which guard_fetch treats as a refusal.
std::optional<std::pair<ip::address, std::uint16_t>> address_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::pair{ip::address(ip::address_v4(ntohl(in->sin_addr.s_addr))), ntohs(in->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    return std::pair{ip::address(ip::address_v6(bytes, in6->sin6_scope_id)), ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace

Result<const http::Client*> shared_http_client() {
  // A function-local static is initialised once even when several threads make the first call
  // together; the others wait for the result.
  static SharedClient& shared = build_shared_client();
  if (!shared.client) return fail(shared.failure);
  // The pointer stays valid until the process exits, because the SharedClient behind it is never
  // deleted.
  return &*shared.client;
}

http::Request web_get(std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.connect_timeout = kWebConnectTimeout;
  request.total_timeout = kWebRequestTotalTimeout;
  request.max_body_bytes = kMaxWebBodyBytes;
  request.max_error_body_bytes = kMaxWebBodyBytes;
  request.redirects = http::RedirectPolicy::limited(kWebMaxRedirects);
  return request;
}

void guard_fetch(http::Request& request) {
  std::vector<TestHostRoute> routed;
  {
    std::lock_guard lock(routes_mutex);
    // Copied under the lock so that the address check below owns its list: it needs no lock when
    // it runs, and a later install does not change a request that is already guarded.
    routed = test_routes;
    if (!test_ca_pem.empty()) request.extra_ca_pem = test_ca_pem;
  }
  for (const TestHostRoute& route : routed)
    request.connect_to.push_back(route.host + "::127.0.0.1:" + std::to_string(route.port));
  // A returned text refuses the connection and nullopt allows it.
  request.check_address = [routed](const sockaddr* raw) -> std::optional<std::string> {
    const auto address = address_of(raw);
    if (!address) return std::string("refusing to connect to an address that is not IPv4 or IPv6");
    if (address->first == ip::address(ip::address_v4::loopback())) {
      for (const TestHostRoute& route : routed)
        if (route.port == address->second) return std::nullopt;
    }
    if (is_refused_fetch_address(address->first)) return std::string(kPrivateAddressRefusal);
    return std::nullopt;
  };
  // A redirect can lead to a different host or scheme, so its target goes through the URL rules
  // again; the address check covers only the IP address being connected to.
  request.check_redirect = [](std::string_view target) -> Result<void> {
    auto parsed = web_url::parse_web_url(target);
    if (!parsed) return fail("invalid URL: " + parsed.error().message);
    return check_url_safety(*parsed);
  };
}

Result<http::Response> read_text_limited(http::HttpResult<http::Response> outcome, std::string_view label,
                                         std::string_view request_failed) {
  const std::string name(label);
  if (!outcome) {
    const http::Failure& failure = outcome.error();
    // The size and refusal kinds are tested before head_received, so their more exact texts win
    // when a reply had already begun.
    if (failure.kind == http::FailureKind::too_large) {
      if (failure.announced_bytes)
        return fail(name + " too large: " + std::to_string(*failure.announced_bytes) + " bytes (limit " +
                    std::to_string(kMaxWebBodyBytes) + " bytes)");
      return fail(name + " exceeded " + std::to_string(kMaxWebBodyBytes) + " bytes");
    }
    if (failure.kind == http::FailureKind::refused) return fail(failure.message);
    if (failure.head_received) return fail("reading " + name + " failed");
    return fail(std::string(request_failed) + failure.message);
  }
  // The HTTP status is not looked at here: an error reply with a valid UTF-8 body is returned as a
  // success, and judging the status is left to the caller.
  if (!util::is_valid_utf8(outcome->body)) return fail(name + " was not valid UTF-8");
  return std::move(*outcome);
}

// Replaces the earlier routes and certificate instead of adding to them, so an empty list removes
// all routes. Only requests guarded afterwards see the change.
void install_test_host_routes(std::vector<TestHostRoute> installed, std::string extra_ca_pem) {
  std::lock_guard lock(routes_mutex);
  test_routes = std::move(installed);
  test_ca_pem = std::move(extra_ca_pem);
}

}  // namespace nuvel::runtime::web
