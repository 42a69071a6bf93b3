// The test backend: an HTTP/1.1 server on 127.0.0.1 (plain, or TLS with a fresh self-signed certificate)
// whose replies each test scripts and which records every request it receives, for assertions. Used
// in-process from GoogleTest and, through nuvel-test-backend, as a program driven by a JSON script.
//
// Routes are a method and a path (the request target without its query); each holds a queue of replies,
// taken one per request. A request with no reply left is answered 404 with the body
// "no scripted reply for <METHOD> <path>". A reply may wait before answering (and notices when the client
// goes away meanwhile: an abandoned reply), or close the connection without answering.
//
// Voice routes are paths that accept WebSocket upgrades; each holds a queue of voice sessions, taken one
// per upgrade (an upgrade with no session left is answered like any other request). A session either
// refuses the upgrade with an HTTP status or accepts it and plays its steps in order: wait for the client's
// next text message, send a text or binary frame or a ping, pause (neither reading nor writing, so the
// client's pings go unanswered: a backend that has fallen silent), close with or without a close code,
// send the close frame and reset the connection at once, or drop the connection without a close frame. After
// the last step it keeps reading, answering pings, until the client goes. Everything the client sends is
// recorded per connection. A reply may refer to the turn the client started last (the "turnId" of its latest
// "turn.start"): "{turnId}" in a text frame becomes that id's text and "{turnId-bytes16}" in a binary frame
// its 16 bytes.
//
// Threading: the server runs on a thread of its own. Every public member may be called from any thread
// while it runs. The request and voice observers are called on the server thread, in the order things
// arrive, and so are handlers and session factories (set_handler, set_voice_session_factory), which answer
// by code what no scripted reply answers: the demo backend is built on them. Destroying the backend stops
// the server and closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace nuvel::testing {

// Placeholders of scripted voice replies for the id of the client's latest turn.
inline constexpr std::string_view kTurnIdPlaceholder = "{turnId}";
inline constexpr std::string_view kTurnIdBytesPlaceholder = "{turnId-bytes16}";

// Caps on what a request may bring.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 32 * 1024 * 1024;
// The longest script nuvel-test-backend reads.
inline constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

// Holds the replies that name it until the test opens it, for a reply that must stay pending while the test
// acts on what sent it (without racing a clock); a client that goes meanwhile abandons the reply, as with a
// delay. open() may be called from any thread, and more than once.
class ReplyGate {
 public:
  void open();
  // Calls `wake` once the gate is open: on the opening thread, or at once when it already is.
  void when_open(std::function<void()> wake);

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct ScriptedReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool close_without_reply = false;      // after the delay, close the connection instead of answering
  bool chunked = false;                  // send the body with chunked transfer coding, without Content-Length
  std::shared_ptr<ReplyGate> gate = {};  // when set, the reply waits (after its delay) until the gate opens
};

// A reply of `status` with `body` and `headers`, sent at once.
inline ScriptedReply scripted_reply(unsigned status, std::string body = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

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

// One step of a scripted voice session.
struct VoiceStep {
  enum class Kind {
    receive_text,  // wait for the client's next text message (binary frames on the way are recorded too)
    send_text,     // payload as a text frame
    send_binary,   // payload as a binary frame
    ping,          // a ping with the payload
    pause,         // neither read nor write for `duration`
    close,         // a close frame with `close_code` (none: no code) and the payload as reason
    drop,          // close the TCP connection without a close frame
    // the same close frame, then the TCP connection reset at once, without waiting for the client's
    // close reply (as servers and proxies in a hurry do)
    close_then_drop,
  };
  Kind kind = Kind::receive_text;
  std::string payload;
  std::chrono::milliseconds duration{0};
  std::optional<std::uint16_t> close_code;
  // For send_text: when set, the payload is made when the step is reached, from the text messages the
  // connection has received so far (a reply that quotes what the client said); placeholders still apply.
  // Called on the server thread.
  std::function<std::string(const std::vector<std::string>& received)> make_payload = {};
};

struct VoiceSession {
  unsigned reject_status = 0;  // answer the upgrade with this status instead; 0 accepts it
  std::string reject_body;
  std::vector<VoiceStep> steps;
  // When set, every text message the client sends after the steps is handed to it, and the steps it gives
  // back are played before the next message is read (a session that answers what it is told rather than
  // a fixed script). Called on the server thread, one message at a time.
  std::function<std::vector<VoiceStep>(std::string_view text)> respond = {};
};

// The session of one upgrade, made from the upgrade request when it arrives (on the server thread).
using VoiceSessionFactory = std::function<VoiceSession(const RecordedRequest& upgrade)>;

struct ScriptedVoiceRoute {
  std::string path;
  std::vector<VoiceSession> sessions;
};

// What one accepted voice connection received.
struct RecordedVoiceConnection {
  RecordedRequest upgrade;
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  std::size_t pings = 0;                // pings of the client
  std::vector<std::string> pongs;       // payloads of the client's pongs
  bool client_closed = false;           // the client sent a close frame
  std::uint16_t client_close_code = 0;  // its code, 0 for none
  bool ended = false;                   // the connection is over
};

// One thing a voice connection received, for observers: kind "text", "binary", "ping", "pong" or
// "client_close".
struct VoiceRecord {
  std::size_t connection = 0;  // index into voice_connections()
  std::string kind;
  std::string bytes;  // the message, or the close reason
  std::uint16_t close_code = 0;
};

// A file served for every GET of its path (not a queue of replies): a Range request "bytes=N-" is answered
// 206 with its Content-Range, unless the route ignores ranges (200 with the whole body) or names a
// Content-Range of its own (a server that answers the wrong part). An endless route sends a 200 body that
// never ends. A route may stall its first reply after some of its body: it then sends nothing more and
// holds the connection until the client goes (a client killed in the middle of a download). A route may
// announce a Content-Length of its own (one far longer than what it has, as a hostile server does); an
// endless route sends it too when given.
struct DownloadRoute {
  std::string body = {};
  bool honour_ranges = true;
  std::optional<std::string> content_range = {};
  bool endless = false;
  std::optional<std::size_t> stall_first_after = {};
  std::optional<std::uint64_t> announced_length = {};
};

// What the replies of one download route have sent: the body bytes written to the connection (which the
// client may not all have read), and how many replies ended because they were done or the client went.
struct DownloadTally {
  std::uint64_t body_bytes_sent = 0;
  std::size_t replies_ended = 0;
};

// A route answered by code rather than from a queue: the reply to a request is made when it arrives, from
// the request. Called on the server thread, one request at a time; it should not block for long.
using RequestHandler = std::function<ScriptedReply(const RecordedRequest& request)>;

struct BackendScript {
  bool tls = false;
  std::vector<ScriptedRoute> routes;
  std::vector<ScriptedVoiceRoute> voice;
};

// Reads a script:
//   {"tls": false,
//    "routes": [{"method": "GET", "path": "/api/x/", "replies": [
//        {"status": 200, "headers": {"Content-Type": "application/json"}, "body": {"any": "JSON"},
//         "delay_ms": 0, "close_without_reply": false, "chunked": false}]}],
//    "voice": [{"path": "/ws/voice/", "sessions": [
//        {"reject_status": 403, "reject_body": "..."},
//        {"steps": [{"receive": "text"}, {"send": {"type": "session.ready"}}, {"send_binary_base64": "AQ=="},
//                   {"ping": "abcd"}, {"pause_ms": 1000}, {"close": {"code": 4403, "reason": "why"}},
//                   {"close_then_drop": {"code": 4401}}, {"drop": true}]}]}]}
// Every member but "method", "path" and "replies" (and a voice route's "path" and "sessions") is
// optional; a "body" or "send" that is not a string is sent as its compact JSON text. Errors begin with
// "script: ".
Result<BackendScript> parse_backend_script(std::string_view json_text);

// One JSON line (without its line feed) describing a voice record: "connection", "kind", and "text" (or
// "base64" when the bytes are not valid UTF-8), and "code" for a client close.
std::string voice_record_json(const VoiceRecord& record);

// One JSON line (without its line feed) describing a request: method, target, headers as [name, value]
// pairs, and "body", or "body_base64" when the body is not valid UTF-8.
std::string recorded_request_json(const RecordedRequest& request);

struct TestBackendOptions {
  bool tls = false;
  // Host names the TLS certificate names besides 127.0.0.1 and localhost, for a server that stands in for
  // a named site through a host route.
  std::vector<std::string> certificate_names = {};
  // The port to listen on; 0 lets the system pick a free one.
  std::uint16_t port = 0;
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
  // Serves `route` at `path` from now on (replacing an earlier download route there).
  void add_download(std::string_view path, DownloadRoute route);
  // True once a download route has stalled `count` replies; false when the time-out passes first.
  bool wait_for_stalled_downloads(std::size_t count, std::chrono::milliseconds timeout) const;
  // What the download route at `path` has sent so far.
  DownloadTally download_tally(std::string_view path) const;
  // True once `done` holds for the tally of the download route at `path`; false when the time-out passes
  // first. The tally changes with every piece of body written.
  bool wait_for_download_tally(std::string_view path, const std::function<bool(const DownloadTally&)>& done,
                               std::chrono::milliseconds timeout) const;

  // Answers every request of `method` at `path` (or, when `path` ends in "*", at every path that begins
  // with what stands before it) through `handler`, once the route's scripted replies are used up. The
  // exact path wins over a prefix, and a longer prefix over a shorter one.
  void set_handler(std::string_view method, std::string_view path, RequestHandler handler);

  // Appends a voice session to the queue of the voice route at `path`.
  void add_voice_session(std::string_view path, VoiceSession session);
  // Makes the session of every upgrade at `path` once its queue is used up.
  void set_voice_session_factory(std::string_view path, VoiceSessionFactory factory);
  void add_script(const BackendScript& script);

  // Called with every request once it has been read, before its reply (upgrades included).
  void set_request_observer(std::function<void(const RecordedRequest&)> observer);
  // Called with everything a voice connection receives.
  void set_voice_observer(std::function<void(const VoiceRecord&)> observer);

  std::vector<RecordedRequest> requests() const;
  // True once at least `count` requests have arrived; false when the time-out passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The accepted voice connections, in the order they were accepted.
  std::vector<RecordedVoiceConnection> voice_connections() const;
  // True once `done` holds for the voice connections; false when the time-out passes first.
  bool wait_for_voice(const std::function<bool(const std::vector<RecordedVoiceConnection>&)>& done,
                      std::chrono::milliseconds timeout) const;
  // The text messages that voice connection `connection` received so far; none when it was not accepted.
  std::vector<std::string> voice_texts(std::size_t connection = 0) const;
  // True once voice connection `connection` has received at least `count` text messages.
  bool wait_for_voice_texts(std::size_t count, std::size_t connection,
                            std::chrono::milliseconds timeout) const;

  // Delayed replies whose client closed the connection before the delay ran out.
  std::size_t abandoned_replies() const;
  bool wait_for_abandoned_replies(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit TestBackend(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace nuvel::testing
