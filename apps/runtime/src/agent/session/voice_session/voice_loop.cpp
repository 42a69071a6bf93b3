/*
 * Drives connection attempts in a loop, each made of a configuration fetch, two checks and one
 * session. Whatever goes wrong in an attempt ends up in one AgentError, and is_final then chooses
 * between giving up and another try after a delay. The fetch and the back-off are raced against
 * the stop flag, whereas the session receives the flag in its context. The retry delay is the only
 * value carried from one attempt to the next.
 */
#include "agent/session/voice_session/voice_loop.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <system_error>
#include <variant>

#include "agent/session/voice_session/voice_session.hpp"
#include "agent/session/websocket_session/services_for_run.hpp"
#include "agent/transport/backend/backend.hpp"
#include "application/telemetry/telemetry.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::voice_session {

using agent::AgentError;
using agent::kAccountRecheckRequired;
using agent::VoiceControl;

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::nanoseconds;

constexpr std::string_view kVoiceLoopLogTarget = "nuvel_runtime::agent";

// Failures that name the account re-check or the local speech model are final even when marked retryable:
// trying again cannot bring back an account or a model file.
constexpr std::array<std::string_view, 4> kFinalMarkers = {kAccountRecheckRequired, "speech model",
                                                           "Parakeet", "Silero VAD"};

using Version = std::array<std::uint64_t, 3>;

// The first three runs of ASCII digits as numbers; a missing run, or one past 64 bits, counts as 0.
Version parse_version(std::string_view text) {
  // Non-digits only separate numbers: "v2.10" gives {2, 10, 0} and "2.1.3-rc4" gives {2, 1, 3}, as
  // the scan stops after three runs.
  Version version{0, 0, 0};
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < text.size() && found < version.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::uint64_t number = 0;
    const std::from_chars_result read = std::from_chars(text.data() + start, text.data() + i, number);
    // On overflow from_chars reports an error and leaves number as it was, so the 0 is chosen
    // explicitly. found moves on either way, which keeps later numbers in their own positions.
    version[found++] = read.ec == std::errc() ? number : 0;
  }
  return version;
}

// The marker search is a case-sensitive substring match on the message, so rewording an error that
// contains one of the markers can turn a final failure into one that is retried.
bool is_final(const AgentError& error) {
  if (!error.retryable) return true;
  for (std::string_view marker : kFinalMarkers) {
    if (error.message.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The timer lives in the coroutine frame for the whole wait, and a stop that wins the race in the
// loop cancels the wait instead of letting the delay run out.
asio::awaitable<void> sleep_on_timer(nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Used only for failures that will not be retried. A retryable failure leaves these flags alone,
// so the user's request survives the reconnects.
void give_up(runtime_state::RuntimeState& state, VoiceControl& voice, std::string_view message) {
  // Cleared first, so that the controller does not restart an agent that ended on purpose.
  voice.session_requested.store(false);
  voice.launcher_ptt_active.store(false);
  voice.transcript_to_launcher.store(false);
  report_voice_failure(state, message);
}

}  // namespace

// The flag is tested before the first wait, so a stop that is already set completes without a
// delay. Polling is needed because setting a plain atomic does not wake this coroutine.
asio::awaitable<void> wait_for_stop(const std::atomic<bool>& stop_requested) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop_requested.load()) {
    timer.expires_after(kStopPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

nanoseconds next_retry_delay(nanoseconds previous, nanoseconds attempt_lasted) {
  // The cast drops fractions, so an attempt of 59.9 s counts as 59 s and still doubles the delay.
  if (std::chrono::duration_cast<std::chrono::seconds>(attempt_lasted) >= kLongAttempt)
    return kFirstRetryDelay;
  // The comparison with half the maximum avoids signed overflow in the multiplication. Starting
  // from 0 and with short attempts, the delays are 1, 2, 4, 8, 16 and then 30 s, because 32 is
  // capped.
  const nanoseconds doubled = previous > nanoseconds::max() / 2 ? nanoseconds::max() : previous * 2;
  if (doubled < kFirstRetryDelay) return kFirstRetryDelay;
  if (doubled > kMaxRetryDelay) return kMaxRetryDelay;
  return doubled;
}

std::optional<std::string> check_min_client_version(const realtime_config::PcConfigResponse& config) {
  if (!config.min_client_version) return std::nullopt;
  const std::string_view minimum = util::trim_unicode_whitespace(*config.min_client_version);
  if (minimum.empty()) return std::nullopt;
  // The arrays compare number by number from the left, so 2.10.0 is above 2.9.5, which a text
  // comparison would get wrong. "2.1" equals "2.1.0", and a minimum without digits reads as 0.0.0
  // and lets this client pass.
  if (parse_version(kClientVersion) >= parse_version(minimum)) return std::nullopt;
  return "Nuvel Desktop " + std::string(kClientVersion) + " is below backend minimum " + std::string(minimum);
}

std::optional<std::string> validate_voice_capabilities(const realtime_config::PcConfigResponse& config) {
  // An absent version also differs from 1 and is refused here. The test for features further down
  // has to precede the reads through it.
  if (config.voice_protocol_version != 1u) return "Backend does not advertise voice WebSocket protocol v1";
  if (!config.voice_socket_path || util::is_blank(*config.voice_socket_path))
    return "Backend did not provide a voice WebSocket path";
  if (!config.features) return "Backend did not provide PC voice capabilities";
  if (!realtime_config::is_set(config.features->streamed_text) ||
      !realtime_config::is_set(config.features->streamed_pcm))
    return "Backend does not support streamed voice captions and PCM";
  return std::nullopt;
}

void report_voice_failure(runtime_state::RuntimeState& state, std::string_view message) {
  // The message may carry the backend's words (a close reason, a rejection).
  logging::log_error(kVoiceLoopLogTarget, logging::outside_text(message));
  state.set_failed(message);
}

VoiceLoopDependencies default_voice_loop_dependencies() {
  VoiceLoopDependencies deps;
  deps.fetch_config = &backend::fetch_realtime_config;
  // Chosen once per agent start and shared by all retries. The session gets a reference to the
  // services, so the lambda's shared pointer keeps them alive for as long as these dependencies
  // exist.
  auto services = std::make_shared<const websocket_session::SessionServices>(
      websocket_session::session_services_for_run());
  deps.run_session = [services](SessionContext session) { return run_session(session, *services); };
  deps.sleep = &sleep_on_timer;
  deps.now = [] { return std::chrono::steady_clock::now(); };
  return deps;
}

asio::awaitable<void> run_voice_agent(const agent_host::AgentSettings& settings,
                                      runtime_state::RuntimeState& state, VoiceControl& voice,
                                      vision_control::VisionControl& vision,
                                      const std::atomic<bool>& stop_requested) {
  // Held in this coroutine's frame, because the loop takes the dependencies by reference; awaiting
  // the loop here keeps them valid until it ends.
  const VoiceLoopDependencies dependencies = default_voice_loop_dependencies();
  co_await run_voice_loop(dependencies, settings, state, voice, vision, stop_requested);
}

asio::awaitable<void> run_voice_loop(const VoiceLoopDependencies& dependencies,
                                     const agent_host::AgentSettings& settings,
                                     runtime_state::RuntimeState& state, VoiceControl& voice,
                                     vision_control::VisionControl& vision,
                                     const std::atomic<bool>& stop_requested) {
  state.set_disconnected_idle();
  if (stop_requested.load()) {
    logging::log_info(kVoiceLoopLogTarget, "Agent shutdown requested before voice activation");
    co_return;
  }
  // Read once, for the log line only; a later change of the flag does not affect this loop.
  const std::string input_mode = voice.open_mic_flag.load() ? "open_mic" : "push_to_talk";
  logging::log_info(kVoiceLoopLogTarget, "Voice transport preconnecting (input_mode=" + input_mode + ")");
  state.set_preconnecting();
  // Zero marks the first attempt. next_retry_delay returns at least 1 s, so a nonzero value below
  // means a reconnect and is counted as one.
  nanoseconds retry_delay{0};

  for (;;) {
    if (stop_requested.load()) co_return;
    state.begin_connect_attempt(retry_delay);
    if (retry_delay.count() != 0) telemetry::increment(telemetry::Counter::websocket_reconnects);
    // Taken before the fetch, so the time measured for the back-off covers the configuration
    // request as well as the session.
    const auto attempt_start = dependencies.now();

    AgentError error;
    // The operator completes with whichever side finishes first and cancels the other. Index 1
    // means the stop won, and the loop ends without reporting a failure.
    auto fetched = co_await (dependencies.fetch_config(settings) || wait_for_stop(stop_requested));
    if (fetched.index() == 1) co_return;
    auto& config = std::get<0>(fetched);
    if (!config) {
      error = config.error();
    } else if (auto too_old = check_min_client_version(*config)) {
      // Both checks give a non-retryable error, since asking again would not change this client or
      // what the backend offers. A fetch error keeps its own retryable flag.
      error = {std::move(*too_old), false};
    } else if (auto missing = validate_voice_capabilities(*config)) {
      error = {std::move(*missing), false};
    } else {
      logging::log_info(kVoiceLoopLogTarget,
                        "Backend PC voice WebSocket v" +
                            std::to_string(config->voice_protocol_version.value_or(0)) +
                            " ready (default=" + config->default_character + "/" + config->default_language +
                            ", max image=" + std::to_string(config->max_image_bytes) + " bytes)");
      // These two features are optional: without them the session runs with that ability turned
      // off, whereas missing streamed text or PCM has already ended the attempt.
      const bool vision_frames = config->features && realtime_config::is_set(config->features->vision_frame);
      const bool desktop_tools = config->features && realtime_config::is_set(config->features->desktop_tools);
      // The fields are filled by position and several are references. config lives in this
      // iteration's fetched, so the session must be over before the next attempt starts.
      const SessionContext session{settings,      *config,       config->max_image_bytes,
                                   vision_frames, desktop_tools, state,
                                   voice,         vision,        stop_requested};
      // Not raced against wait_for_stop, so the session has to watch stop_requested itself. A
      // normal end finishes the loop without a retry.
      auto ended = co_await dependencies.run_session(session);
      if (ended) co_return;
      error = ended.error();
    }

    // Tested before the error is judged, so a failure that coincides with a stop is neither shown
    // as failed nor retried.
    if (stop_requested.load()) co_return;
    if (is_final(error)) {
      give_up(state, voice, error.message);
      co_return;
    }
    // With a previous delay of 4 s, a failure after 10 s gives 8 s, while one after 75 s goes back
    // to 1 s.
    retry_delay = next_retry_delay(retry_delay, dependencies.now() - attempt_start);
    logging::log_warn(
        kVoiceLoopLogTarget,
        "Voice connection failed; retrying in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retry_delay).count()) +
            "s: " + logging::outside_text(error.message));
    // Set before the sleep, so the reconnecting state is visible throughout the back-off.
    state.set_reconnecting();
    auto slept = co_await (dependencies.sleep(retry_delay) || wait_for_stop(stop_requested));
    if (slept.index() == 1) co_return;
  }
}

}  // namespace nuvel::runtime::voice_session
