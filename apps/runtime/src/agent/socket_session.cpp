/*
 * Runs one voice socket session from connecting to its end. After a successful connect it sets the
 * first visible state and then reads events until the socket closes or a stop is requested. The
 * outcome travels as an optional error: empty means a requested stop, which counts as success, and
 * anything else goes to the trace, the timer and the caller. The retryable flag is passed through
 * so that the caller can decide whether to connect again.
 */
#include "agent/socket_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "agent/transport/voice_socket.hpp"
#include "application/telemetry.hpp"

namespace nuvel::runtime::agent {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

constexpr std::string_view kEventStreamClosed = "voice socket event stream closed";

// Records the end of the session in its trace.
void record_session_end(const voice_socket::VoiceSocket& socket, const std::optional<AgentError>& error) {
  if (!socket.trace()) return;
  json::Value fields;
  fields.set("session_id", socket.session_id());
  fields.set("status", error ? "connection_error" : "completed");
  fields.set("error", error ? json::Value(error->message) : json::Value());
  socket.trace()->record("session.ended", diagnostic_trace::kSourceDesktop, std::move(fields), true);
}

// Reads the socket's events until it ends or a stop is requested; the error that ended it, or nothing
// for a stop.
asio::awaitable<std::optional<AgentError>> pump_events(voice_socket::VoiceSocket& socket,
                                                       const std::atomic<bool>& stop_requested) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Catches a stop that was requested while the previous event was being handled.
    if (stop_requested.load()) co_return std::nullopt;
    // The first of the two to finish wins and the other is cancelled; index 0 is an event, index 1
    // the stop.
    auto next = co_await (socket.next_event() || wait_for_stop(stop_requested));
    if (next.index() == 1) co_return std::nullopt;
    auto& event = std::get<0>(next);
    // An event stream that ends without a TransportClosed gives no reason of its own, so it is
    // reported as retryable.
    if (!event) co_return AgentError{std::string(kEventStreamClosed), true};
    if (auto* closed = std::get_if<voice_socket::TransportClosed>(&*event)) {
      co_return AgentError{closed->message, closed->retryable};
    }
    if (auto* trace = std::get_if<voice_socket::BackendTrace>(&*event); trace && socket.trace()) {
      socket.trace()->record_backend_diagnostic(std::move(trace->object));
    }
  }
}

}  // namespace

// The context is taken by value, so it stays in the coroutine frame across every suspension.
asio::awaitable<AgentResult<void>> run_socket_session(SessionContext session) {
  // Read once, so the mode given to the backend and the first state shown agree even if the flag
  // changes during the connect.
  const bool open_mic = session.voice.open_mic_flag.load();
  std::string mic_mode = open_mic ? "open_mic" : "ptt";
  std::string character = session.voice.selected_character.current();
  voice_socket::ConnectOptions options;
  const auto connect_started = steady_clock::now();
  auto socket =
      co_await voice_socket::connect(session.settings, session.config, std::move(character),
                                     std::move(mic_mode), session.stop_requested, std::move(options));
  // Recorded before the error return, so failed attempts are measured too; the session timer below
  // starts only for a connected socket.
  telemetry::record_websocket_connect(steady_clock::now() - connect_started, socket.has_value());
  if (!socket) co_return AgentError{socket.error().message, socket.error().retryable};

  telemetry::SessionTimer timer;
  if (session.voice.session_requested.load()) {
    session.state.set_listening_or_idle(open_mic);
  } else {
    session.state.set_idle();
  }
  const std::optional<AgentError> error = co_await pump_events(*socket, session.stop_requested);
  record_session_end(*socket, error);
  timer.set_succeeded(!error);
  if (error) co_return *error;
  co_return AgentResult<void>();
}

}  // namespace nuvel::runtime::agent
