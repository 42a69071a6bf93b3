/*
 * Opens the voice WebSocket and then runs it as two coroutines around a pair of bounded queues.
 * `connect` checks the configuration, and `run_attempt` races `start_session` against a deadline
 * and a cancellation flag; the start goes through lookup, TCP, optional TLS, the upgrade and the
 * session.ready exchange before it hands out a handle. From the upgrade on, the writer task drains
 * the outgoing queue and sends pings, while the reader task turns frames into events that the
 * handle takes out. All of them share one connection object through shared pointers, and its
 * `stopped` flag tells each one, after a wait, to end. That state has no lock, so its users must
 * not run at the same time.
 */
#include "agent/transport/voice_socket/voice_socket.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

#include "net/byte_stream.hpp"
#include "support/log.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::runtime::voice_socket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::voice_socket";
// Passed by name into awaited calls: g++ 12 mishandles temporaries made by a braced list inside a
// co_await expression, so none is made there.
const error_code kNoError;
// Puts the error code first in the awaited tuple instead of throwing it, so callers can look at
// `stopped` before they judge the error.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A coroutine that re-arms its timer must look here after every wake-up: a cancellation that arrived
// while its timer had already fired cancels nothing, and it would wait on.
asio::awaitable<bool> was_cancelled() {
  // Callers first turn off throw_if_cancelled; with it on, awaiting this coroutine after a
  // cancellation would throw instead of returning true.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

constexpr std::string_view kQueueTimedOut = "voice socket write queue timed out";
constexpr std::string_view kQueueClosed = "voice socket write queue closed";

struct OutgoingMessage {
  // A close request travels through the same queue as the texts, so texts queued before it are
  // written first; its `text` stays empty.
  enum class Kind { text, close };
  Kind kind = Kind::text;
  std::string text;
};

using OutgoingChannel = asio::experimental::channel<void(error_code, OutgoingMessage)>;
using EventChannel = asio::experimental::channel<void(error_code, voice_messages::VoiceSocketEvent)>;

}  // namespace

// The hook Boost.System finds by argument-dependent lookup when value() is called on a result that
// holds this error. Only the message goes into the exception; the retryable flag is lost, so code
// that needs it must read the error itself.
void throw_exception_from_error(const VoiceSocketError& error, const boost::source_location&) {
  throw std::runtime_error(error.message);
}

// What the handle and the two tasks share: the queues, the deadlines and the way to cut the connection.
struct VoiceSocket::Shared {
  Shared(asio::any_io_executor ex, Timings t)
      : executor(std::move(ex)),
        timings(t),
        outgoing(executor, kQueueCapacity),
        events(executor, kQueueCapacity) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  virtual ~Shared() = default;

  // Ends everything at once: pending queue operations and socket operations complete with errors, and
  // the tasks, seeing `stopped`, return without a word.
  void stop() {
    // The handle, the deadline watcher and the start's guard can each get here for the same
    // connection; calls after the first do nothing.
    if (stopped) return;
    // Set before anything is cancelled, so that a coroutine woken by the steps below finds it set
    // and does not report the resulting error as a network failure.
    stopped = true;
    // Cancelling first completes the waiting senders too, which closing alone leaves pending.
    outgoing.cancel();
    outgoing.close();
    events.cancel();
    events.close();
    shut_transport();
  }

  // Success means that the message is in the queue, not that it has been written. A full queue
  // makes the caller wait for room, for at most `timings.queue`.
  asio::awaitable<Result<void>> send_text(std::string text) {
    if (stopped || !outgoing.is_open()) co_return fail(std::string(kQueueClosed));
    OutgoingMessage message{OutgoingMessage::Kind::text, std::move(text)};
    // Passed as an lvalue and so copied: when the queue is full, the message is still whole for
    // the waiting send below.
    if (outgoing.try_send(error_code{}, message)) co_return Result<void>();
    asio::steady_timer timer(executor, timings.queue);
    // The first of the two to finish cancels the other, and `order[0]` is the index of that first
    // one: 0 for the send, 1 for the timer. The other waits in this code use the same pattern.
    auto [order, send_error, timer_error] =
        co_await make_parallel_group(outgoing.async_send(kNoError, std::move(message), asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    // Tested before the order, because room can appear just as the timer fires. The message is
    // then in the queue, and reporting a timeout could make the caller send it twice.
    if (!send_error) co_return Result<void>();
    if (order[0] == 1 && !stopped) co_return fail(std::string(kQueueTimedOut));
    co_return fail(std::string(kQueueClosed));
  }

  // The last step of `stop`. It has to make whatever network operation is pending complete, since
  // a coroutine waiting on one looks at `stopped` only after it wakes.
  virtual void shut_transport() = 0;

  // Queues one event for the session and tells its waker; false once the queue is closed.
  asio::awaitable<bool> deliver(voice_messages::VoiceSocketEvent event) {
    // Waits while the queue is full. For the reader this holds back further reads until the
    // session takes an event.
    auto [send_error] = co_await events.async_send(kNoError, std::move(event), kAwait);
    // Comes after the send, so a woken session finds the event already queued. It also runs when
    // the send failed, which lets the session notice the closed queue.
    if (auto waker = event_waker.lock()) waker->notify();
    co_return !send_error;
  }

  // Declared before the queues on purpose: the constructor moves its parameter in here and then
  // builds both queues from this member.
  asio::any_io_executor executor;
  Timings timings;
  OutgoingChannel outgoing;
  EventChannel events;
  std::weak_ptr<util::ChannelWaker> event_waker;
  // Set once by `stop` and never cleared; a connection is not reused.
  bool stopped = false;
};

namespace {

using WebSocketStream = websocket::stream<net::ByteStream>;

// One connection over plain TCP or TLS (when there is a TLS context). The TCP connection moves on as the
// start goes: connected in `tcp_connection`, taken by `tls` for the TLS handshake, then by the WebSocket
// stream.
struct Connection final : VoiceSocket::Shared {
  Connection(asio::any_io_executor ex, Timings t, std::optional<ssl::context> context)
      : Shared(ex, t), tls_context(std::move(context)), resolver(ex), tcp_connection(ex) {}

  void shut_transport() override {
    // A lookup still in progress does not depend on any socket, so it has to be cancelled
    // separately. Closing the TCP stream ends the other steps; no close frame is sent on this
    // path.
    resolver.cancel();
    transport().close();
  }

  // The TCP connection, wherever the start has got to.
  beast::tcp_stream& transport() {
    // Looks at the latest stage first, because the earlier holders have been moved from once the
    // start has gone on.
    if (ws) return ws->next_layer().tcp();
    if (tls) return beast::get_lowest_layer(*tls);
    return tcp_connection;
  }

  std::optional<ssl::context> tls_context;  // before the streams, which refer to it
  tcp::resolver resolver;
  beast::tcp_stream tcp_connection;
  std::optional<net::ByteStream::TlsStream> tls;
  std::unique_ptr<WebSocketStream> ws;
  // When the reader last saw a frame of any kind, or began its current wait.
  steady_clock::time_point last_frame = steady_clock::now();
  // The backend's close frame has arrived. Its code then decides the outcome whatever the closing
  // handshake does after it: a server that resets the connection right after its close frame makes the
  // reply and the teardown fail, and that error must not hide the code.
  bool close_received = false;
};

// Stops the connection when an attempt ends without handing it over.
struct StopUnlessReleased {
  std::shared_ptr<VoiceSocket::Shared> shared;
  // `start_session` empties the pointer just before it returns the handle. Any earlier exit, an
  // exception included, runs `stop`, which also ends reader and writer tasks that were already
  // started.
  ~StopUnlessReleased() {
    if (shared) shared->stop();
  }
};

// Lookup, TCP, TLS and upgrade failures can pass, so they are marked retryable.
VoiceSocketError connection_failed(const error_code& error) {
  return {"voice socket connection failed: " + error.message(), true};
}

// Completes once the reader has waited `timings.read` since its last frame (true), or when cancelled
// because the read finished first (false).
asio::awaitable<bool> watch_read_deadline(std::shared_ptr<Connection> c) {
  // Losing the race against the read must come out as a plain false, not as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(c->executor);
  for (;;) {
    // Worked out again on each pass, since `last_frame` moves while the timer sleeps. With a limit
    // of 60 s and a ping at 50 s, the timer wakes at 60 s, finds the new due time of 110 s and
    // sleeps for another 50 s.
    const auto due = c->last_frame + c->timings.read;
    if (steady_clock::now() >= due) co_return true;
    timer.expires_at(due);
    auto [error] = co_await timer.async_wait(kAwait);
    if (error || co_await was_cancelled()) co_return false;
  }
}

// The peer went away without a close frame. Over TLS that often shows as a truncated stream,
// because the peer skipped the TLS closing message; it counts as an ordinary end, not as a read
// failure.
bool is_end_of_stream(const error_code& error) {
  return error == asio::error::eof || error == ssl::error::stream_truncated ||
         error == beast::http::error::end_of_stream;
}

asio::awaitable<void> reader_task(std::shared_ptr<Connection> c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::flat_buffer buffer;
  for (;;) {
    // Each read appends to the buffer, so without this the next message would be parsed together
    // with the previous one.
    buffer.clear();
    // Starts the deadline afresh for this wait. Time spent in `deliver` on a full queue is thereby
    // not counted as silence of the backend.
    c->last_frame = steady_clock::now();
    // The read completes only for a whole data message, but it also runs the control callback for
    // pings and pongs, which moves `last_frame` and so keeps the watcher from ending the wait.
    auto [order, read_error, read_bytes, watch_exception, timed_out] =
        co_await make_parallel_group(c->ws->async_read(buffer, asio::deferred),
                                     asio::co_spawn(c->executor, watch_read_deadline(c), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)read_bytes;
    (void)watch_exception;
    if (c->stopped) co_return;

    // Each branch below sets exactly one of these two, and a failure is turned into an event
    // further down, so `event` holds a value when it is delivered.
    std::optional<voice_messages::VoiceSocketEvent> event;
    std::optional<std::string> failure;
    if (!read_error) {
      const std::string frame = beast::buffers_to_string(buffer.data());
      if (c->ws->got_text()) {
        auto parsed = voice_messages::parse_server_message(frame);
        if (parsed) {
          event = std::move(*parsed);
        } else {
          failure = parsed.error().message;
        }
      } else {
        auto parsed = voice_messages::parse_pcm_frame(frame);
        if (parsed) {
          event = voice_messages::VoiceSocketEvent(std::move(*parsed));
        } else {
          failure = parsed.error().message;
        }
      }
    } else if (c->close_received || read_error == websocket::error::closed) {
      // Beast keeps the peer's code and text here; `none` means a close frame without a code. This
      // branch stands before the timeout and end-of-stream ones, so that their messages cannot
      // replace the backend's code.
      const websocket::close_reason& reason = c->ws->reason();
      event = voice_messages::VoiceSocketEvent(
          reason.code == websocket::close_code::none
              ? voice_messages::transport_closed_without_code()
              : voice_messages::transport_closed_from_close(
                    static_cast<std::uint16_t>(reason.code),
                    std::string_view(reason.reason.data(), reason.reason.size())));
    } else if (order[0] == 1 && timed_out) {
      // Here the read's own error says only that it was cancelled, so the watcher's result
      // supplies the message.
      event = voice_messages::VoiceSocketEvent(
          voice_messages::TransportClosed{"voice socket heartbeat timed out", true});
    } else if (is_end_of_stream(read_error)) {
      event = voice_messages::VoiceSocketEvent(voice_messages::TransportClosed{"voice socket ended", true});
    } else {
      failure = "voice socket read failed: " + read_error.message();
    }

    if (failure) {
      // Closed from this side: the session never sees a doubtful frame. The close frame is queued before
      // the event is delivered, so that the writer has it before the session can drop the socket.
      (void)c->outgoing.try_send(error_code{}, OutgoingMessage{OutgoingMessage::Kind::close, {}});
      event = voice_messages::VoiceSocketEvent(voice_messages::TransportClosed{*failure, true});
    }
    // Must be worked out before the event is moved into the queue. A closing event is the last one
    // the reader delivers.
    const bool last = std::holds_alternative<voice_messages::TransportClosed>(*event);
    const bool delivered = co_await c->deliver(std::move(*event));
    if (!delivered || c->stopped || last) co_return;
  }
}

// Writes one text message or a ping under the write deadline; the failure text, or nothing.
asio::awaitable<std::optional<std::string>> write_within_deadline(std::shared_ptr<Connection> c,
                                                                  const OutgoingMessage* message) {
  // `message` is null for a ping. Otherwise the text is written straight from the caller's object,
  // which must stay alive until this coroutine returns.
  asio::steady_timer timer(c->executor, c->timings.write);
  error_code write_error;
  std::size_t first = 0;
  if (message != nullptr) {
    c->ws->text(true);
    auto [order, error, written, timer_error] =
        co_await make_parallel_group(c->ws->async_write(asio::buffer(message->text), asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)written;
    (void)timer_error;
    write_error = error;
    first = order[0];
  } else {
    const websocket::ping_data empty_payload;
    auto [order, error, timer_error] =
        co_await make_parallel_group(c->ws->async_ping(empty_payload, asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    write_error = error;
    first = order[0];
  }
  // A write that completed counts as a success even if the timer fired first.
  if (!write_error) co_return std::nullopt;
  // The cancelled write would report only an aborted operation, so the order decides the text.
  if (first == 1) co_return std::string("voice socket write timed out");
  co_return "voice socket write failed: " + write_error.message();
}

asio::awaitable<void> writer_task(std::shared_ptr<Connection> c) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer tick(c->executor);
  // An absolute time: the loop arms the timer for the same moment again after each text, so steady
  // traffic does not postpone the ping.
  auto next_tick = steady_clock::now() + c->timings.heartbeat;
  for (;;) {
    tick.expires_at(next_tick);
    auto [order, receive_error, message, tick_error] =
        co_await make_parallel_group(c->outgoing.async_receive(asio::deferred),
                                     tick.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)tick_error;
    if (c->stopped) co_return;
    std::optional<std::string> failure;
    // Tested before the order so that a message received just as the tick fired is not lost.
    // `next_tick` is unchanged in that case, so the ping follows on the next pass.
    if (!receive_error) {
      if (message.kind == OutgoingMessage::Kind::close) break;
      failure = co_await write_within_deadline(c, &message);
    } else if (order[0] == 0) {
      break;  // the queue closed
    } else {
      failure = co_await write_within_deadline(c, nullptr);
      // Ticks missed while writing are skipped, never made up in a burst.
      const auto now = steady_clock::now();
      // With a heartbeat of 20 s, a tick due at 20 s whose ping ends at 65 s moves on through 40
      // and 60 to 80. The step is taken at least once, so the same tick cannot fire again.
      do {
        next_tick += c->timings.heartbeat;
      } while (next_tick <= now);
    }
    if (c->stopped) co_return;
    if (failure) {
      // The reader is still running and may queue a closing event of its own after this one, so
      // the first closing event is the one that gives the cause.
      voice_messages::VoiceSocketEvent closed(voice_messages::TransportClosed{*failure, true});
      (void)co_await c->deliver(std::move(closed));
      if (c->stopped) co_return;
      break;
    }
  }
  // Reached by a close request, a closed queue or a failed write, but not after `stop`. The wait
  // is bounded because the peer may never answer the close frame, and the result is ignored
  // because nothing more depends on it.
  asio::steady_timer timer(c->executor, c->timings.closing);
  const websocket::close_reason without_code;
  auto [order, close_error, timer_error] =
      co_await make_parallel_group(c->ws->async_close(without_code, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)close_error;
  (void)timer_error;
  // Later sends, and those waiting for room, learn that nobody writes any more.
  c->outgoing.cancel();
  // The event queue stays open, so events received earlier, the closing one included, can still be
  // taken.
  c->outgoing.close();
}

// Passed by value into `start_session`, so the host, port and headers live in its frame for as
// long as its waits need them.
struct SessionInputs {
  UpgradeRequest request;
  std::string character_id;
  std::string language;
  std::string mic_mode;
  // May be empty; the trace is then opened by DiagnosticTrace::open.
  std::function<Result<diagnostic_trace::DiagnosticTrace>(std::string_view)> open_trace;
};

// Opens the trace of a confirmed session and records its start; a trace that cannot be opened is only
// logged.
std::optional<diagnostic_trace::DiagnosticTrace> open_session_trace(const SessionInputs& in,
                                                                    const std::string& session_id,
                                                                    const json::Value& session_start,
                                                                    const json::Value& session_ready) {
  auto opened =
      in.open_trace ? in.open_trace(session_id) : diagnostic_trace::DiagnosticTrace::open(session_id);
  if (!opened) {
    logging::log_warn(kLogTarget, "ZO Ruda local diagnostic trace unavailable: " + opened.error().message);
    return std::nullopt;
  }
  const std::string trace_path = diagnostic_trace::path_text(opened->folder());
  json::Value fields;
  fields.set("session_id", session_id);
  fields.set("character", in.character_id);
  fields.set("client_version", voice_messages::kClientVersion);
  // What the backend announces about itself, when it does.
  const json::Value* capabilities = session_ready.find("capabilities");
  // The key is written either way, so a trace reader can tell a backend that announced nothing
  // from a trace without the field.
  fields.set("advertised_capabilities", capabilities != nullptr ? *capabilities : json::Value());
  fields.set("session_start", session_start);
  fields.set("session_ready", session_ready);
  fields.set("trace_path", trace_path);
  opened->record_desktop("session.started", std::move(fields));
  logging::log_info(kLogTarget, "ZO Ruda local diagnostic trace: " + trace_path);
  return std::move(*opened);
}

asio::awaitable<Result<VoiceSocket, VoiceSocketError>> start_session(std::shared_ptr<Connection> c,
                                                                     SessionInputs in) {
  // When the watcher wins, this coroutine ends through its checks of `stopped`, not through an
  // exception from a co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  StopUnlessReleased guard{c};
  const UpgradeRequest& request = in.request;
  // Filler for a start that was cut off: the watcher that called `stop` returns the actual reason,
  // and `run_attempt` passes that one on.
  const VoiceSocketError abandoned{"voice connection cancelled", true};

  auto [resolve_error, endpoints] =
      co_await c->resolver.async_resolve(request.connect_host, request.port, kAwait);
  // Checked before the error here and after the later waits, because `stop` makes the pending step
  // fail and that would look like a connection failure.
  if (c->stopped) co_return abandoned;
  if (resolve_error) co_return connection_failed(resolve_error);
  auto [connect_error, endpoint] = co_await c->tcp_connection.async_connect(endpoints, kAwait);
  (void)endpoint;
  if (c->stopped) co_return abandoned;
  if (connect_error) co_return connection_failed(connect_error);

  if (c->tls_context) {
    // Takes the TCP stream over; from here on `transport` finds the connection inside `tls`.
    auto& tls = c->tls.emplace(std::move(c->tcp_connection), *c->tls_context);
    // The TLS server name extension carries host names only, so it is left out for an IP address.
    if (request.host_is_name &&
        SSL_set_tlsext_host_name(tls.native_handle(), request.connect_host.c_str()) != 1) {
      co_return VoiceSocketError{"voice socket connection failed: could not set the TLS server name", true};
    }
    tls.set_verify_mode(ssl::verify_peer);
    // Verifying the peer checks the certificate chain; this callback checks that the certificate
    // belongs to this host. Without it, a valid certificate for a different host would be
    // accepted. Both must be set before the handshake.
    tls.set_verify_callback(ssl::host_name_verification(request.connect_host));
    auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
    if (c->stopped) co_return abandoned;
    if (tls_error) co_return connection_failed(tls_error);
    c->ws = std::make_unique<WebSocketStream>(net::ByteStream(std::move(tls)));
    c->tls.reset();
  } else {
    c->ws = std::make_unique<WebSocketStream>(net::ByteStream(std::move(c->tcp_connection)));
  }

  // A message of up to the limit travels as one frame, in both directions.
  c->ws->read_message_max(voice_messages::kMaxMessageBytes);
  c->ws->auto_fragment(false);
  c->ws->write_buffer_bytes(kWriteBufferBytes);
  c->ws->set_option(
      websocket::stream_base::decorator([headers = request.headers](websocket::request_type& upgrade) {
        for (const auto& [name, value] : headers) upgrade.set(name, value);
      }));
  websocket::response_type response;
  auto [upgrade_error] =
      co_await c->ws->async_handshake(response, request.host_header, request.target, kAwait);
  if (c->stopped) co_return abandoned;
  if (upgrade_error) {
    // A refused upgrade fails the handshake but still fills in the response. If no response
    // arrived, the status is Beast's default of 200, and the general error below applies.
    const unsigned status = response.result_int();
    if (status == 401 || status == 403)
      co_return VoiceSocketError{std::string(agent::kAccountRecheckRequired), false};
    co_return connection_failed(upgrade_error);
  }
  if (response.result_int() != 101) {
    co_return VoiceSocketError{
        "voice socket upgrade returned status " + std::to_string(response.result_int()), true};
  }

  // Every frame that arrives, pings and pongs included, counts as a sign of life for the read deadline.
  c->ws->control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
    // A plain pointer, because the connection owns the stream that stores this callback. A shared
    // pointer here would form a cycle and the connection would never be destroyed.
    raw->last_frame = steady_clock::now();
    if (kind == websocket::frame_type::close) raw->close_received = true;
  });
  const auto ignore_exit = [](std::exception_ptr) {};
  // Both tasks must run before the session start message is queued: the writer sends it and the
  // reader brings the answer. Each holds a shared pointer, so the connection outlives the handle
  // until both have returned.
  asio::co_spawn(c->executor, writer_task(c), ignore_exit);
  asio::co_spawn(c->executor, reader_task(c), ignore_exit);

  const json::Value session_start =
      voice_messages::session_start_message(in.character_id, in.language, in.mic_mode);
  logging::log_info(kLogTarget, "Starting ZO Ruda session with PowerShell and screenshot tools");
  auto text = voice_messages::serialize_outgoing(session_start);
  if (!text) co_return VoiceSocketError{text.error().message, true};
  auto queued = co_await c->send_text(std::move(*text));
  if (c->stopped) co_return abandoned;
  if (!queued) co_return VoiceSocketError{queued.error().message, true};

  asio::steady_timer timer(c->executor, c->timings.handshake);
  // The first event decides the handshake. This timer covers only the wait for the answer, while
  // the connection deadline in `run_attempt` goes on over it.
  auto [order, receive_error, event, timer_error] =
      co_await make_parallel_group(c->events.async_receive(asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (c->stopped) co_return abandoned;
  if (receive_error) {
    if (order[0] == 1) co_return VoiceSocketError{"voice socket session handshake timed out", true};
    co_return VoiceSocketError{"voice socket closed during session handshake", true};
  }
  // Before the session is ready, an error event is the backend's refusal; its own retryable flag
  // is kept.
  if (auto* rejected = std::get_if<voice_messages::TurnError>(&event)) {
    co_return VoiceSocketError{"voice session rejected (" + rejected->code + "): " + rejected->message,
                               rejected->retryable};
  }
  if (auto* closed = std::get_if<voice_messages::TransportClosed>(&event))
    co_return VoiceSocketError{closed->message, closed->retryable};
  // Other events, a backend trace included, are not skipped here: one that comes before
  // session.ready ends the attempt.
  auto* ready = std::get_if<voice_messages::SessionReady>(&event);
  if (ready == nullptr) co_return VoiceSocketError{"voice socket did not return session.ready", true};

  auto trace = open_session_trace(in, ready->session_id, session_start, ready->ready);
  // Done last, so that an exception while the trace is opened still stops the connection. From
  // here the handle's destructor has that duty.
  guard.shared.reset();
  co_return VoiceSocket(c, ready->session_id, std::move(trace));
}

// Fires first when the connection deadline passes or the cancellation flag is set; either way it cuts
// the connection so that the unfinished start ends at once.
asio::awaitable<VoiceSocketError> deadline_or_cancel(std::shared_ptr<VoiceSocket::Shared> c,
                                                     steady_clock::time_point deadline,
                                                     const std::atomic<bool>& cancel_requested) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(c->executor);
  for (;;) {
    // Tested before the deadline, so an attempt that is both cancelled and late is reported as
    // cancelled.
    if (cancel_requested.load()) {
      c->stop();
      co_return VoiceSocketError{"voice connection cancelled", true};
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      c->stop();
      co_return VoiceSocketError{"voice socket connection timed out", true};
    }
    // Setting an atomic flag cannot wake a timer, so the flag is polled. With a poll interval of
    // 50 ms and 20 ms left to the deadline, the sleep is 20 ms.
    timer.expires_at(std::min(deadline, now + c->timings.cancel_poll));
    auto [error] = co_await timer.async_wait(kAwait);
    // The start finished first; this value is not used.
    if (error || co_await was_cancelled()) co_return VoiceSocketError{"voice connection cancelled", true};
  }
}

asio::awaitable<Result<VoiceSocket, VoiceSocketError>> run_attempt(
    asio::any_io_executor executor, SessionInputs in, std::optional<ssl::context> tls_context,
    const Timings& timings, const std::atomic<bool>& cancel_requested) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline for the whole attempt, from the name lookup to session.ready.
  const auto deadline = steady_clock::now() + timings.connect;
  auto connection = std::make_shared<Connection>(executor, timings, std::move(tls_context));
  // Whichever side returns first cancels the other. A returned error counts as finishing just as a
  // handle does; only an exception would let the other side go on.
  auto outcome = co_await (start_session(connection, std::move(in)) ||
                           deadline_or_cancel(connection, deadline, cancel_requested));
  if (outcome.index() == 1) co_return std::get<1>(std::move(outcome));
  co_return std::get<0>(std::move(outcome));
}

Result<ssl::context> client_tls_context(const std::string& extra_ca_pem) {
  ssl::context context(ssl::context::tls_client);
  error_code error;
  context.set_default_verify_paths(error);
  // Added to the system's trusted certificates, not put in their place.
  if (!error && !extra_ca_pem.empty()) context.add_certificate_authority(asio::buffer(extra_ca_pem), error);
  if (error) return fail(error.message());
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

VoiceSocket::VoiceSocket(std::shared_ptr<Shared> shared, std::string session_id,
                         std::optional<diagnostic_trace::DiagnosticTrace> trace)
    : shared_(std::move(shared)), session_id_(std::move(session_id)), trace_(std::move(trace)) {}

VoiceSocket& VoiceSocket::operator=(VoiceSocket&& other) noexcept {
  if (this != &other) {
    // The tasks hold the old connection themselves, so replacing the pointer alone would leave it
    // running with nobody to take its events.
    stop();
    shared_ = std::move(other.shared_);
    session_id_ = std::move(other.session_id_);
    trace_ = std::move(other.trace_);
  }
  return *this;
}

VoiceSocket::~VoiceSocket() { stop(); }

void VoiceSocket::stop() {
  // The pointer is null in a handle that was moved from.
  if (shared_) shared_->stop();
}

asio::awaitable<std::optional<voice_messages::VoiceSocketEvent>> VoiceSocket::next_event() {
  // After `stop`, events still in the queue are not handed out.
  if (!shared_ || shared_->stopped) co_return std::nullopt;
  auto [error, event] = co_await shared_->events.async_receive(kAwait);
  if (error) co_return std::nullopt;
  co_return std::move(event);
}

VoiceSocket::Poll VoiceSocket::try_next_event(std::optional<voice_messages::VoiceSocketEvent>& event) {
  if (!shared_ || shared_->stopped) return Poll::closed;
  const bool taken =
      shared_->events.try_receive([&](error_code error, voice_messages::VoiceSocketEvent received) {
        if (!error) event = std::move(received);
      });
  // The callback can also run with an error, which leaves `event` unset, so `taken` alone proves
  // nothing. `event` has to be empty on entry for this test to hold.
  if (taken && event) return Poll::event;
  return shared_->events.is_open() ? Poll::empty : Poll::closed;
}

void VoiceSocket::watch_events(const std::shared_ptr<util::ChannelWaker>& waker) {
  // Kept as a weak pointer, so the caller must keep the waker alive. Events queued earlier do not
  // trigger it, so the caller has to poll once after registering.
  if (shared_) shared_->event_waker = waker;
}

asio::awaitable<Result<void>> VoiceSocket::send_text(std::string text) {
  if (!shared_) co_return fail(std::string(kQueueClosed));
  co_return co_await shared_->send_text(std::move(text));
}

asio::awaitable<Result<VoiceSocket, VoiceSocketError>> connect(
    const agent_host::AgentSettings& settings, const realtime_config::PcConfigResponse& config,
    std::string character_id, std::string mic_mode, const std::atomic<bool>& cancel_requested,
    ConnectOptions options) {
  // Configuration errors up to the request headers are not retryable, since the same settings
  // would fail in the same way. `cancel_requested` is polled until the attempt ends and must
  // outlive it.
  if (!config.voice_socket_path)
    co_return VoiceSocketError{"Backend did not advertise a voice socket path", false};
  if (config.voice_protocol_version != voice_messages::kProtocolVersion)
    co_return VoiceSocketError{"Backend voice protocol version is unsupported", false};
  // An advertised URL is used whole in place of the base URL and path, though the path must still
  // have been advertised to get this far.
  auto url = config.voice_socket_url
                 ? check_advertised_url(*config.voice_socket_url)
                 : socket_url_from_base(settings.backend_base_url, *config.voice_socket_path);
  if (!url) co_return VoiceSocketError{url.error().message, false};
  auto request = request_headers(*url, settings.session_token);
  if (!request) co_return VoiceSocketError{request.error().message, false};

  const auto executor = co_await asio::this_coro::executor;
  // Read before the request is moved into the inputs below.
  const bool tls = request->tls;
  SessionInputs inputs{std::move(*request), std::move(character_id), settings.language, std::move(mic_mode),
                       std::move(options.open_trace)};
  std::optional<ssl::context> tls_context;
  if (tls) {
    auto context = client_tls_context(options.extra_ca_pem);
    if (!context)
      co_return VoiceSocketError{"voice socket connection failed: " + context.error().message, true};
    tls_context.emplace(std::move(*context));
  }
  co_return co_await run_attempt(executor, std::move(inputs), std::move(tls_context), options.timings,
                                 cancel_requested);
}

asio::awaitable<Result<void>> send_json(VoiceSocket& socket, const json::Value& message) {
  auto text = voice_messages::serialize_outgoing(message);
  if (!text) co_return text.error();
  co_return co_await socket.send_text(std::move(*text));
}

asio::awaitable<Result<void>> send_turn_cancel(VoiceSocket& socket, const voice_messages::Uuid& turn_id,
                                               voice_messages::TurnCancelReason reason) {
  // Recorded ahead of the send, so the entry is there even if queueing fails.
  if (socket.trace()) {
    json::Value fields;
    fields.set("session_id", socket.session_id());
    fields.set("turn_id", voice_messages::uuid_text(turn_id));
    fields.set("reason", voice_messages::turn_cancel_reason_text(reason));
    socket.trace()->record_desktop("turn.cancel.sent", std::move(fields));
  }
  const json::Value message = voice_messages::turn_cancel_message(turn_id, reason);
  co_return co_await send_json(socket, message);
}

asio::awaitable<Result<void>> send_computer_use_configure(VoiceSocket& socket, json::Object contract) {
  // The contract has its own limit of 131,072 bytes, well under the 2,621,440 allowed for a
  // message, so the general size check is not needed here.
  auto text = voice_messages::computer_use_configure_text(std::move(contract));
  if (!text) co_return text.error();
  co_return co_await socket.send_text(std::move(*text));
}

Result<UpgradeRequest> request_headers(const urls::url_view& url, std::string_view token) {
  UpgradeRequest request;
  const std::string scheme = util::to_lower_ascii(url.scheme());
  if (scheme != "ws" && scheme != "wss")
    return fail("voice socket request: URL scheme " + scheme + " is not ws or wss");
  request.tls = scheme == "wss";
  // Decoded and without brackets, the form that the lookup and the certificate check need: [::1]
  // becomes ::1. The Host header below keeps the brackets.
  request.connect_host = url.host_address();
  if (request.connect_host.empty()) return fail("voice socket request: URL has no host");
  request.host_is_name = url.host_type() == urls::host_type::name;
  // A colon with no digits after it counts as no port, so the scheme's default applies. The Host
  // header names a port only when the URL does.
  request.port =
      url.has_port() && !url.port().empty() ? std::string(url.port()) : (request.tls ? "443" : "80");
  request.host_header = std::string(url.encoded_host());
  if (url.has_port() && !url.port().empty()) request.host_header += ":" + std::string(url.port());
  // Stays percent-encoded, as the request line requires. A path /voice with the query a=1 gives
  // /voice?a=1, and an empty path becomes a single slash.
  request.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
  if (url.has_query()) request.target += "?" + std::string(url.encoded_query());

  std::string authorization = "Token " + std::string(token);
  // A carriage return or line feed in the token would end the header line early, so control
  // characters are refused. Tab and bytes from 0x80 up pass.
  const bool bad_byte = std::any_of(authorization.begin(), authorization.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (bad_byte) return fail("voice socket authorization token is invalid");
  request.headers.emplace_back("authorization", std::move(authorization));
  request.headers.emplace_back("x-nuvel-client-version", std::string(kClientVersionHeaderValue));
  return request;
}

}  // namespace nuvel::runtime::voice_socket
