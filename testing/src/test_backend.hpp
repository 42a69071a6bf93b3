// The test backend: an HTTP/1.1 server on 127.0.0.1 (plain, or TLS with a fresh self-signed certificate)
// whose replies each test scripts and which records every request it receives, for assertions. Used
// in-process from GoogleTest and, through nuvel-test-backend, as a program driven by a JSON script.
//
// Routes are a method and a path (the request target without its query); each holds a queue of replies,
// taken one per request. A request with no reply left is answered 404 with the body
// "no scripted reply for <METHOD> <path>". A reply may wait before answering (and notices when the client
// goes away meanwhile: an abandoned reply), or close the connection without answering.
//
// Threading: the server runs on a thread of its own. Every public member may be called from any thread
// while it runs. The request observer is called on the server thread, in the order requests arrive.
// Destroying the backend stops the server and closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace nuvel::testing {

// Caps on what a request may bring.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 32 * 1024 * 1024;
// The longest script nuvel-test-backend reads.
inline constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

struct ScriptedReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool close_without_reply = false;  // after the delay, close the connection instead of answering
  bool chunked = false;              // send the body with chunked transfer coding, without Content-Length
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;

  // The value of the first header named `lower_case_name`.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

struct ScriptedRoute {
  std::string method;
  std::string path;
  std::vector<ScriptedReply> replies;
};

struct BackendScript {
  bool tls = false;
  std::vector<ScriptedRoute> routes;
};

// Reads a script:
//   {"tls": false,
//    "routes": [{"method": "GET", "path": "/api/x/", "replies": [
//        {"status": 200, "headers": {"Content-Type": "application/json"}, "body": {"any": "JSON"},
//         "delay_ms": 0, "close_without_reply": false, "chunked": false}]}]}
// Every member but "method", "path" and "replies" is optional; a "body" that is not a string is sent as
// its compact JSON text. Errors begin with "script: ".
Result<BackendScript> parse_backend_script(std::string_view json_text);

// One JSON line (without its line feed) describing a request: method, target, headers as [name, value]
// pairs, and "body", or "body_base64" when the body is not valid UTF-8.
std::string recorded_request_json(const RecordedRequest& request);

struct TestBackendOptions {
  bool tls = false;
};

class TestBackend {
 public:
  // Listens on 127.0.0.1 on a port the system picks and starts serving. Errors carry the system's text.
  static Result<std::unique_ptr<TestBackend>> start(TestBackendOptions options = {});

  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;
  ~TestBackend();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or https with TLS.
  std::string origin() const;
  // The origin followed by `path`.
  std::string url(std::string_view path) const;
  // The server's certificate (PEM) with TLS, for the client to trust; empty otherwise.
  const std::string& certificate_pem() const;

  // Appends a reply to the queue of the route.
  void add_reply(std::string_view method, std::string_view path, ScriptedReply reply);
  void add_script(const BackendScript& script);

  // Called with every request once it has been read, before its reply.
  void set_request_observer(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  // True once at least `count` requests have arrived; false when the time-out passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Delayed replies whose client closed the connection before the delay ran out.
  std::size_t abandoned_replies() const;
  bool wait_for_abandoned_replies(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit TestBackend(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace nuvel::testing
