/*
 * Brings a session up step by step in one coroutine, awaits its event loop and takes everything
 * down again. Local speech is built on the microphone, and a channel carries played audio from the
 * speech output back to local speech, so these three stand before the socket is connected. The
 * loop then borrows the objects held in run_session's frame and owns only the socket, which ties
 * the order of the final resets to who refers to whom. A failed set-up step returns early and
 * leaves clean-up to the destructors, while a loop that returned, with or without an error, passes
 * through wind_down_tools, the end record and the resets.
 */
#include "agent/session/voice_session/voice_session.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/session/websocket_session/session_loop.hpp"
#include "application/telemetry/telemetry.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::voice_session {

using agent::AgentError;
using agent::AgentResult;
using agent::VoiceInput;

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using websocket_session::SessionLoop;
using websocket_session::SessionOutcome;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent";
constexpr std::string_view kVisionLogTarget = "nuvel_runtime::agent::vision";
constexpr std::string_view kSessionLogTarget = "nuvel_runtime::agent::websocket_session";

// The timer lives in this coroutine's frame and runs on the awaiting coroutine's executor. In a
// race built with ||, the side that loses is cancelled, so an unfinished sleep ends there instead
// of holding the race up.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The microphone, retried with a growing delay until it opens; nothing when a stop came first.
asio::awaitable<std::unique_ptr<websocket_session::MicrophoneStream>> open_microphone_until_stopped(
    const SessionContext& session, const websocket_session::SessionServices& services) {
  std::chrono::milliseconds delay = kFirstMicrophoneRetry;
  for (;;) {
    // Checked before each try, so a stop that is already set opens no device.
    if (session.stop_requested.load()) {
      logging::log_info(kLogTarget, "Agent shutdown requested while waiting for an input device");
      co_return nullptr;
    }
    // The snapshot is taken anew in each round, so a device name changed during the wait is used
    // by the next try.
    const VoiceInput input = session.voice.snapshot();
    auto opened = services.open_microphone(input.microphone_device_name, session.voice);
    if (opened) co_return std::move(*opened);
    logging::log_warn(kLogTarget, "Voice input is not available; retrying in " +
                                      std::to_string(delay.count()) + " ms: " + opened.error().message);
    // The delay races against the stop: index 0 means the delay ran out and index 1 that the stop
    // won. A shutdown therefore need not sit out a delay that can reach five seconds.
    auto slept = co_await (sleep_for(delay) || wait_for_stop(session.stop_requested));
    if (slept.index() == 1) co_return nullptr;
    delay = next_microphone_retry(delay);
  }
}

// Opens the shared source once and captures one frame, so that a source that cannot work shows in the log
// at the start of the session rather than at the first turn.
asio::awaitable<void> vision_self_test(const SessionContext& session,
                                       websocket_session::VisionCapture& workers) {
  // One snapshot serves the whole test, so the source in the log lines is the one that is opened
  // and captured from. Failures are only logged and the session goes on without a result from
  // here.
  const vision_control::VisionState snapshot = session.vision.snapshot();
  const std::string source(websocket_session::source_name(snapshot.source));
  logging::log_info(kVisionLogTarget,
                    "Vision: " + std::string(snapshot.enabled ? "ON" : "off") + " (" + source + ")");
  // Both the setting and the current vision state must be on. The ON/off line above reports the
  // state alone, so it can say ON although the setting stops the test here.
  if (!session.settings.vision_enabled || !snapshot.enabled) co_return;
  // The source has to be opened first, because capture works on an open source and does not open
  // one itself. It stays open after the test, until wind_down_tools releases it or a failure drops
  // it.
  auto opened = co_await workers.ensure_source(snapshot.source);
  if (!opened) {
    logging::log_warn(kVisionLogTarget, source + " self-test failed: " + opened.error().message);
    co_return;
  }
  auto frame = co_await workers.capture(snapshot.source);
  if (!frame) {
    logging::log_warn(kVisionLogTarget, source + " self-test failed: " + frame.error().message);
    co_return;
  }
  logging::log_info(kVisionLogTarget,
                    source + " self-test: " + std::to_string(frame->jpeg.size()) + " JPEG bytes");
}

// Reads the trace and the session id from the socket, so it must run while the loop that owns the
// socket still exists. Without a trace nothing is recorded.
void record_session_end(const voice_socket::VoiceSocket& socket, const SessionOutcome& outcome) {
  if (!socket.trace()) return;
  json::Value fields;
  fields.set("session_id", socket.session_id());
  fields.set("status", outcome.error ? "connection_error" : "completed");
  fields.set("error", outcome.error ? json::Value(*outcome.error) : json::Value());
  socket.trace()->record_desktop("session.ended", std::move(fields));
}

// The voice socket, its connect timed for the telemetry.
asio::awaitable<AgentResult<voice_socket::VoiceSocket>> connect_socket(
    const SessionContext& session, const websocket_session::SessionServices& services, bool open_mic) {
  const auto connect_started = Clock::now();
  auto socket =
      co_await services.connect(session.settings, session.config, session.voice.selected_character.current(),
                                open_mic ? "open_mic" : "ptt", session.stop_requested);
  // Recorded before the result is checked, so a failed connect is timed too and is marked as
  // unsuccessful.
  telemetry::record_websocket_connect(Clock::now() - connect_started, socket.has_value());
  // The socket's own retryable flag is passed on here, whereas the speech, output and computer-use
  // steps report their failures as retryable in every case.
  if (!socket) co_return AgentError{socket.error().message, socket.error().retryable};
  co_return std::move(*socket);
}

// The computer use the backend offers: the native one is configured over the socket, the outside helper is
// started. Nothing comes back but a started helper; a helper that cannot start leaves the session without.
asio::awaitable<AgentResult<std::unique_ptr<websocket_session::OutsideComputerUse>>> start_computer_use(
    const SessionContext& session, voice_socket::VoiceSocket& socket, websocket_session::ToolLayer& tools,
    const asio::any_io_executor& executor, bool native_computer_use) {
  const auto& features = session.config.features;
  // Native computer use comes first: when the backend sets both features, only the native contract
  // is sent and no outside helper is started.
  if (native_computer_use) {
    json::Object contract;
    contract.emplace("provider", json::Value("native"));
    contract.emplace("platform", json::Value("windows"));
    contract.emplace("version", json::Value(computer_use_version(session.config)));
    auto sent = co_await voice_socket::send_computer_use_configure(socket, std::move(contract));
    // A failed send ends the set-up with a retryable error, since the socket itself did not take
    // the message. A helper that fails to start, in the other branch, costs only a warning.
    if (!sent) co_return AgentError{sent.error().message, true};
  } else if (session.desktop_tools_allowed && features && realtime_config::is_set(features->computer_use)) {
    auto started = tools.start_lcu_helper(executor);
    if (started) co_return std::move(*started);
    logging::log_warn(kSessionLogTarget, "Computer use unavailable: " + started.error().message);
  }
  co_return std::unique_ptr<websocket_session::OutsideComputerUse>();
}

// The state the session opens in: listening when a session is wanted, idle otherwise.
void show_first_state(SessionContext& session, bool requested, bool open_mic) {
  if (requested) {
    session.state.set_listening_or_idle(open_mic);
  } else {
    session.state.set_idle();
  }
}

// What the session decided before its loop starts, handed to the loop.
void configure_loop(SessionLoop& loop, const SessionContext& session,
                    websocket_session::OutsideComputerUse* outside_computer_use, bool native_computer_use,
                    bool requested, bool open_mic) {
  // A borrowed pointer, null when no helper runs. run_session keeps the owner and resets it only
  // after the loop is gone.
  loop.computer_use_readiness = outside_computer_use;
  loop.desktop_tools_allowed = session.desktop_tools_allowed;
  loop.native_computer_use = native_computer_use;
  loop.vision_frames_allowed = session.vision_frames_allowed;
  loop.max_image_bytes = session.max_image_bytes;
  // The loop starts from the same two values that show_first_state was given, so its record agrees
  // with the state already on display.
  loop.last_session_requested = requested;
  loop.last_open_mic = open_mic;
}

// After the loop: the calls still running are cancelled, the helpers closed and the capture source let go.
asio::awaitable<void> wind_down_tools(websocket_session::ToolCalls& tool_calls,
                                      websocket_session::ToolLayer& tools,
                                      websocket_session::OutsideComputerUse* outside_computer_use,
                                      websocket_session::VisionCapture& vision_workers) {
  // The calls are cancelled first because they were set up with the tool layer and the helper that
  // are reset and closed below.
  tool_calls.cancel_all();
  tools.reset_interaction_state();
  // The wait for the helper is given a deadline, and it is skipped when the session never had one.
  if (outside_computer_use) co_await outside_computer_use->close(kComputerUseCloseDeadline);
  co_await tools.shutdown_search_helper();
  tools.clear_retained_page();
  // Holds the source that was open, or nothing when none was, so the log line appears only after a
  // real release.
  if (const auto released = vision_workers.release_source()) {
    logging::log_info(kVisionLogTarget, "Realtime vision released " +
                                            std::string(websocket_session::source_name(*released)) +
                                            " capture source");
  }
}

}  // namespace

// Starting from 250 ms the delays become 500, 1000, 2000 and 4000, then 5000, because the doubled
// 8000 is cut to the maximum, and they stay there.
std::chrono::milliseconds next_microphone_retry(std::chrono::milliseconds previous) {
  return std::min(previous * 2, kMaxMicrophoneRetry);
}

// A backend value of 0 is announced as 1 and a value of 7 as 3; a response without features, or
// without the version in them, gives 1.
std::uint8_t computer_use_version(const realtime_config::PcConfigResponse& config) {
  if (!config.features || !config.features->native_computer_use_version) return 1;
  return std::clamp<std::uint8_t>(*config.features->native_computer_use_version, 1, 3);
}

// The context is taken by value, so it stays in the coroutine frame while the helpers and the loop
// use references to it across their waits.
asio::awaitable<AgentResult<void>> run_session(SessionContext session,
                                               const websocket_session::SessionServices& services) {
  // Declared in the order they are built, so that an early return releases them last built first.
  auto microphone = co_await open_microphone_until_stopped(session, services);
  // No microphone means that a stop came first, which is reported as success and not as an error.
  if (!microphone) co_return AgentResult<void>();

  // Each end gets one owner: the receiver moves into local speech and the sender into the speech
  // output, which starts after it. The channel's capacity is bounded.
  auto [played_sender, played_receiver] =
      util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
  const asio::any_io_executor speech_executor = co_await asio::this_coro::executor;
  // The microphone is lent, not handed over. It has to outlive local speech, which lives on the
  // audio it captures, so it is the last thing reset at the end.
  auto speech = services.start_local_speech(speech_executor, session.settings, *microphone,
                                            session.voice.open_mic_flag.load(), std::move(played_receiver));
  if (!speech) co_return AgentError{speech.error().message, true};

  auto output = services.start_speech_output(std::move(played_sender));
  if (!output) co_return AgentError{output.error().message, true};

  std::unique_ptr<websocket_session::VisionCapture> vision_workers = services.create_vision_workers();
  co_await vision_self_test(session, *vision_workers);

  // Read before connect_socket picks up the current character. If the character is switched in
  // between, the loop is left with the earlier number.
  const std::uint64_t generation = session.voice.selected_character.generation();
  // Read once for the connect mode, the first state and the loop, so these three agree even if the
  // flag changes during the connect. Local speech took its own reading earlier.
  const bool open_mic = session.voice.open_mic_flag.load();
  auto socket = co_await connect_socket(session, services, open_mic);
  if (!socket) co_return socket.error();

  const auto& features = session.config.features;
  const bool native_computer_use =
      session.desktop_tools_allowed && features && realtime_config::is_set(features->native_computer_use);
  std::unique_ptr<websocket_session::ToolLayer> tools = services.create_tool_layer();
  // Cleared before the helper is started from this layer; wind_down_tools clears it again at the
  // end.
  tools->reset_interaction_state();
  auto started = co_await start_computer_use(session, *socket, *tools, speech_executor, native_computer_use);
  if (!started) co_return started.error();
  std::unique_ptr<websocket_session::OutsideComputerUse> outside_computer_use = std::move(*started);

  // Created after the last early return, so a failed set-up makes no timer. It is held by pointer
  // so that it can be ended below at a chosen point, once set_succeeded has stored the outcome.
  auto timer = std::make_unique<telemetry::SessionTimer>();
  // Read only after the set-up, so a request made while the socket was connecting still counts for
  // the first state.
  const bool requested = session.voice.session_requested.load();
  show_first_state(session, requested, open_mic);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const websocket_session::ToolCallsSetup tool_setup{
      executor, session.settings,          session.desktop_tools_allowed, native_computer_use,
      *tools,   outside_computer_use.get()};
  std::unique_ptr<websocket_session::ToolCalls> tool_calls = services.create_tool_calls(tool_setup);
  // References to objects that this frame owns or was lent. They must all stay in place until the
  // loop is reset.
  SessionLoop::Borrowed borrowed{session.settings, session.config,         session.state, session.voice,
                                 session.vision,   session.stop_requested, services,      **speech,
                                 **output,         *vision_workers,        *tools,        *tool_calls};
  // The socket moves into the loop here, so from now on it is reached as loop->socket.
  auto loop = std::make_unique<SessionLoop>(borrowed, std::move(*socket), generation);
  configure_loop(*loop, session, outside_computer_use.get(), native_computer_use, requested, open_mic);

  const SessionOutcome outcome = co_await websocket_session::run(*loop);

  co_await wind_down_tools(*tool_calls, *tools, outside_computer_use.get(), *vision_workers);
  record_session_end(loop->socket, outcome);
  timer->set_succeeded(!outcome.error);
  timer.reset();
  // From here on the users go before what they use: the loop before the tool calls it borrows, the
  // calls before the helper and the tool layer, and local speech before the microphone. Changing
  // the order would leave a reference to a destroyed object.
  loop.reset();
  tool_calls.reset();
  outside_computer_use.reset();
  tools.reset();
  output->reset();
  speech->reset();
  microphone.reset();
  if (outcome.error) co_return AgentError{*outcome.error, outcome.retryable};
  co_return AgentResult<void>();
}

}  // namespace nuvel::runtime::voice_session
