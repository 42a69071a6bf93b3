// The voice WebSocket to the backend: connect opens it at the address the realtime configuration
// advertises (TLS; plain ws only to a loopback host, and only in development builds), sends the session
// token and the client version in the upgrade request, starts the reader and writer tasks, sends
// `session.start` and waits for `session.ready`, all under one 15-second deadline and cancellable. The open
// session, `VoiceSocket`, carries the outgoing queue (every message goes through send_json), the inbound
// event queue and the session's diagnostic trace.
//
// The writer task is the only code that writes to the socket: queued messages, a ping every 2 seconds,
// each under a 5-second deadline. The reader task is the only code that reads: every frame becomes a
// `VoiceSocketEvent`; nothing at all (not even a pong) for 10 seconds ends the socket. Every way the socket
// stops working reaches the session as one `TransportClosed` event. Pings of the backend are answered by
// the WebSocket layer itself, within the read.
//
// Threading: everything runs on the agent thread's single-threaded io_context: connect, both tasks and
// the session that holds the VoiceSocket. Nothing here takes a lock. Dropping the VoiceSocket stops both
// tasks at once and closes the connection without a closing handshake; messages still queued are not
// sent. The session token appears in no log line and no error text.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/state/diagnostic_trace/diagnostic_trace.hpp"
#include "agent/transport/realtime_config/realtime_config.hpp"
#include "agent/transport/voice_messages/voice_messages.hpp"
#include "agent/transport/voice_socket/socket_url.hpp"
#include "application/agent_host/agent_host.hpp"
#include "support/channel.hpp"
#include "support/json.hpp"
#include "support/program_version.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::voice_socket {

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024;
inline constexpr std::string_view kClientVersionHeaderValue = support::kClientVersionHeader;

// The deadlines of the voice path; tests shorten them.
struct Timings {
  std::chrono::milliseconds connect{15'000};   // TCP, TLS, upgrade, session.start and session.ready
  std::chrono::milliseconds handshake{5'000};  // from session.start queued to session.ready
  std::chrono::milliseconds heartbeat{2'000};  // the writer's ping period
  std::chrono::milliseconds read{10'000};      // the longest silence the reader waits through
  std::chrono::milliseconds write{5'000};      // each message or ping
  std::chrono::milliseconds closing{5'000};    // the writer's close frame
  std::chrono::milliseconds queue{5'000};      // send_json's wait for room in the outgoing queue
  std::chrono::milliseconds cancel_poll{50};   // how often connect looks at its cancellation flag
};

struct ConnectOptions {
  Timings timings;
  // PEM certificates trusted besides the system's, for a loopback TLS server in tests.
  std::string extra_ca_pem;
  // Opens the session's trace; DiagnosticTrace::open when empty.
  std::function<Result<diagnostic_trace::DiagnosticTrace>(std::string_view session_id)> open_trace;
};

struct VoiceSocketError {
  std::string message;
  bool retryable = false;
  friend bool operator==(const VoiceSocketError&, const VoiceSocketError&) = default;
};

[[noreturn]] void throw_exception_from_error(const VoiceSocketError& error,
                                             const boost::source_location& location);

// The open voice session. Move-only; dropping it stops the socket's tasks and closes the connection.
class VoiceSocket {
 public:
  struct Shared;

  VoiceSocket(std::shared_ptr<Shared> shared, std::string session_id,
              std::optional<diagnostic_trace::DiagnosticTrace> trace);
  VoiceSocket(VoiceSocket&&) noexcept = default;
  VoiceSocket& operator=(VoiceSocket&& other) noexcept;
  VoiceSocket(const VoiceSocket&) = delete;
  VoiceSocket& operator=(const VoiceSocket&) = delete;
  ~VoiceSocket();

  // session.ready's "sessionId", exactly as received.
  const std::string& session_id() const { return session_id_; }
  const std::optional<diagnostic_trace::DiagnosticTrace>& trace() const { return trace_; }

  // The next event of the reader or the writer, waiting as long as it takes; nothing once the queue is
  // closed.
  boost::asio::awaitable<std::optional<voice_messages::VoiceSocketEvent>> next_event();

  // What a poll finds in the inbound queue without waiting.
  enum class Poll { event, empty, closed };
  // Takes the next event into `event` when one is queued; never waits and never loses an event, so a
  // session that multiplexes several inputs can poll the socket among them.
  Poll try_next_event(std::optional<voice_messages::VoiceSocketEvent>& event);
  // Tells `waker` (held weakly, replacing the last one) whenever an event has been queued, so that such a
  // session sleeps between its inputs. Told on the socket's executor.
  void watch_events(const std::shared_ptr<util::ChannelWaker>& waker);

  // Queues a serialised text message (see send_json).
  boost::asio::awaitable<Result<void>> send_text(std::string text);

  Shared& shared() { return *shared_; }

 private:
  void stop();

  std::shared_ptr<Shared> shared_;
  std::string session_id_;
  std::optional<diagnostic_trace::DiagnosticTrace> trace_;
};

// Connects and performs the handshake under the 15-second deadline; `cancel_requested` (the agent's stop
// flag) ends the attempt early. The references must stay valid until it completes. Callers pass the
// options as a named object (there is no default argument): g++ 12 mishandles a braced temporary inside
// a co_await expression.
boost::asio::awaitable<Result<VoiceSocket, VoiceSocketError>> connect(
    const agent_host::AgentSettings& settings, const realtime_config::PcConfigResponse& config,
    std::string character_id, std::string mic_mode, const std::atomic<bool>& cancel_requested,
    ConnectOptions options);

// Serialises the value and queues it, waiting at most 5 seconds for room. Success means queued, not sent.
// Errors: "voice socket message exceeds the configured limit", "voice socket write queue timed out",
// "voice socket write queue closed".
boost::asio::awaitable<Result<void>> send_json(VoiceSocket& socket, const json::Value& message);

// Records "turn.cancel.sent" in the session's trace, then queues `turn.cancel`.
boost::asio::awaitable<Result<void>> send_turn_cancel(VoiceSocket& socket,
                                                      const voice_messages::Uuid& turn_id,
                                                      voice_messages::TurnCancelReason reason);

// Queues `computer_use.configure`: the contract with "type" set. Error: "LCU initialization contract is
// too large." past 131,072 bytes, else send_json's.
boost::asio::awaitable<Result<void>> send_computer_use_configure(VoiceSocket& socket, json::Object contract);

// What the client sends to open the socket.
struct UpgradeRequest {
  bool tls = false;
  std::string connect_host;  // for name resolution: a name or an address without brackets
  std::string port;
  std::string host_header;    // host, and ":port" when the URL names one
  std::string target;         // path and query
  bool host_is_name = false;  // a registered name (SNI and certificate name checks), not an IP literal
  std::vector<std::pair<std::string, std::string>> headers;
};

// The upgrade request for the URL with "authorization: Token <token>" and "x-nuvel-client-version".
// Errors: "voice socket request: " + why, "voice socket authorization token is invalid" (a control
// character other than tab).
Result<UpgradeRequest> request_headers(const boost::urls::url_view& url, std::string_view token);

}  // namespace nuvel::runtime::voice_socket
