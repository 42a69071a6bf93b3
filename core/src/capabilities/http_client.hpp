// The one HTTP client of the project: libcurl's multi interface driven by Boost.Asio, so that a coroutine
// on any executor can `co_await client.send(request)`. HTTP/1.1 and HTTP/2, TLS, the system's proxy
// settings and compressed replies are curl's; redirects, body caps and cancellation are ours.
//
// Threading and ownership: a Client owns one curl multi handle (and with it a connection cache) and makes
// every curl call on a strand of the executor it was created with, which must keep running while
// requests are in flight. send() may be awaited from any executor and by many coroutines at once; each
// completes on its awaiting coroutine's executor. A Client is move-only; destroying it aborts the
// requests still in flight (they complete with FailureKind::cancelled). Nothing here throws.
//
// Cancellation: send() obeys the awaiting coroutine's cancellation slot. A cancelled parent, or a lost
// race such as `co_await (client.send(r) || timer.async_wait(asio::use_awaitable))`, takes the transfer
// out of curl at once (its connection is closed) and send() completes with FailureKind::cancelled.
//
// Redirects: curl never follows one by itself. With RedirectPolicy::limited(n) send() follows at most n
// redirects (301, 302, 303, 307, 308 with a Location) and fails with FailureKind::redirect on the next
// one, by the rules of capabilities/http_redirects.hpp: a request with credentials, a body or a method
// other than GET and HEAD never leaves its origin (such a redirect fails with FailureKind::redirect instead
// of being followed), no redirect target may carry a user name or password, and https never leads to http.
// Multipart bodies are built by capabilities/multipart_form.hpp.
//
// Caps: a reply body longer than its cap fails the request with FailureKind::too_large, never a cut body;
// reply headers are capped at kMaxResponseHeaderBytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/named_thread.hpp"
#include "support/result.hpp"

struct sockaddr;

namespace nuvel::http {

inline constexpr std::uint64_t kDefaultMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxResponseHeaderBytes = 256 * 1024;

enum class FailureKind {
  invalid_request,  // the request could not be built: bad method, URL, header or setting
  connect,          // no connection: refused, unreachable, name not resolved
  tls,              // the TLS handshake or the peer's certificate failed
  timeout,          // the connect or total time-out passed
  send,             // the request could not be sent
  receive,          // the reply could not be read: connection closed early, no reply, bad encoding
  protocol,         // the reply broke HTTP: malformed, HTTP/2 framing, headers over their cap
  too_large,        // the reply body exceeded its cap
  redirect,         // a redirect was refused, unusable or one too many
  refused,          // a check of the request's own (address, redirect target, reply head) refused it
  cancelled,        // the awaiting coroutine was cancelled, or the client went away
  other,
};

// "invalid request", "connect", "tls", "timeout", "send", "receive", "protocol", "too large", "redirect",
// "refused", "cancelled", "other".
std::string_view kind_name(FailureKind kind);

// Whether no reply came back at all (connect, tls, timeout, send, receive, protocol): the server is out of
// reach, or broke off, rather than a request that was never sent or a reply refused for what it held.
bool no_reply_arrived(FailureKind kind);

// The standard reason phrase of a status code ("Not Found"), "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);
// The status code and its reason phrase, "404 Not Found".
std::string status_text(int status);

struct Failure {
  FailureKind kind = FailureKind::other;
  std::string message;
  // For too_large: the status of the reply whose body was refused, the length it announced in its
  // Content-Length when that alone exceeded the cap (otherwise the body grew past the cap while being
  // read), and the cap.
  int status = 0;
  std::optional<std::uint64_t> announced_bytes;
  std::uint64_t limit_bytes = 0;
  // The reply's status line and headers had arrived: the failure came while its body was being read.
  bool head_received = false;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// A failure of `kind` with `message` and no further details.
Failure failure(FailureKind kind, std::string message);

// Reached only when code calls value() on a failed result, which is a programming fault.
[[noreturn]] void throw_exception_from_error(const Failure& failure, const boost::source_location& location);

template <class T>
using HttpResult = nuvel::Result<T, Failure>;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// Removes every header with one of `names` (compared ignoring ASCII case).
void remove_headers(Headers& headers, std::initializer_list<std::string_view> names);

struct RedirectPolicy {
  bool follow = false;
  std::uint32_t max_redirects = 0;

  // A redirect is the reply: the 3xx comes back as the response.
  static RedirectPolicy none() { return {}; }
  // Follows up to `count` redirects; the one after that fails with FailureKind::redirect.
  static RedirectPolicy limited(std::uint32_t count) { return {true, count}; }
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;  // sent as given, in order; names are case-insensitive
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  // Connection, sending and reading the whole reply, redirects included.
  std::chrono::milliseconds total_timeout{30'000};
  // The cap on a body of a 2xx reply, and on the body of any other reply (the same cap when unset).
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  std::optional<std::uint64_t> max_error_body_bytes;
  RedirectPolicy redirects = RedirectPolicy::none();
  // PEM certificates trusted in addition to the system's, for a loopback TLS server in tests.
  std::string extra_ca_pem;

  // Checks of a caller that fetches addresses it was handed from outside. Each refusal fails the request
  // with FailureKind::refused and the check's text.
  // Each redirect target, before it is followed; before the client's own rules for the target too, so that
  // a target both refuse fails with the caller's text.
  std::function<Result<void>(std::string_view url)> check_redirect;
  // Every address a connection is about to be opened to (each address the host name resolved to, or the
  // mapped address of `connect_to`): a text refuses it, and curl tries the next one; the request fails with
  // the text when no address was left. Called on the client's strand; must not block.
  std::function<std::optional<std::string>(const sockaddr* address)> check_address;
  // The status and headers of the reply whose body is about to be read (not of a redirect that is
  // followed), before its announced length is looked at. Called on the client's strand; must not block.
  std::function<Result<void>(const Response& head)> check_head;
  // curl's connect-to entries ("host:port:connect-host:connect-port", ports may be empty), with which tests
  // reach a host name on a loopback server.
  std::vector<std::string> connect_to;

  // Streaming: when set, the body of a 2xx reply is handed to the sink piece by piece as it arrives
  // instead of being collected (the Response's body stays empty, and max_body_bytes does not apply to it;
  // the sink is the one to cap it). A sink's error stops the transfer at once, and send() fails with
  // FailureKind::refused and the sink's text. Called on the client's strand, in order; it may block briefly
  // (a file write), which holds up the client's other transfers meanwhile.
  std::function<Result<void>(std::string_view piece)> body_sink;
  // Aborts the transfer (FailureKind::timeout) when fewer than `low_speed_bytes` a second arrive for
  // `low_speed_time`: a stalled or idle peer ends a long download that no total time-out could size.
  // Off while either is zero.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};

  // Replaces every header of that name (compared ignoring ASCII case) by one with `value`.
  void set_header(std::string_view name, std::string_view value);
};

// 200 to 299.
constexpr bool is_success_status(int status) { return status >= 200 && status <= 299; }

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;
  std::string url;  // the URL that gave this reply, after redirects

  // The value of the first header named `lower_case_name`.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

namespace detail {
class ClientState;
}

class Client {
 public:
  // Builds a client whose curl calls run on a strand of `executor`. Fails (FailureKind::other) when curl
  // cannot be initialised.
  static HttpResult<Client> create(const boost::asio::any_io_executor& executor);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and reads the whole reply. Any HTTP status is a response; failures are values.
  boost::asio::awaitable<HttpResult<Response>> send(Request request) const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state);
  std::shared_ptr<detail::ClientState> state_;
};

// A client for the life of the process, on an io_context of its own that a detached thread named
// `thread_name` (at most 15 bytes) runs until the process ends; it is never destroyed, since tearing it
// down at exit would race transfers still in flight. It may be awaited from any executor. Errors: the
// creation's failure, or FailureKind::other with "could not start the HTTP thread: " + the system's text.
HttpResult<Client*> start_process_client(util::ThreadName thread_name);

}  // namespace nuvel::http
