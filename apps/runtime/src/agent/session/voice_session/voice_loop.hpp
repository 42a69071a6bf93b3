// The voice loop, the body of the runtime's agent: it fetches the realtime configuration, checks that the
// backend offers what this client needs and that this client is new enough, runs one voice session and,
// after a retryable failure, waits with an exponential back-off (1 s doubling to 30 s, back to 1 s after an
// attempt of a minute or more) and tries again. It reports only through the RuntimeState, the log and the
// `websocket_reconnects` counter. It ends on a stop request, after a session that ended without error, or
// on a failure that must not be retried, which it shows as the failed state with the error text.
//
// Threading: the loop is one coroutine on the agent thread's single-threaded io_context, and everything it
// awaits runs there too. `stop_requested` is written by the controller thread and polled here every 50 ms
// while the loop waits; a stop ends the pending request, back-off or connection at once. The references
// passed in must stay valid until the loop completes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_error.hpp"
#include "agent/state/runtime_state/runtime_state.hpp"
#include "agent/transport/realtime_config/realtime_config.hpp"
#include "agent/vision/vision_control/vision_control.hpp"
#include "agent/voice_control.hpp"
#include "application/agent_host/agent_host.hpp"
#include "support/program_version.hpp"

namespace nuvel::runtime::voice_session {

// The version of this client, the same that the client version header and the session announce.
inline constexpr std::string_view kClientVersion = support::kProgramVersion;

inline constexpr std::chrono::milliseconds kStopPollInterval{50};
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};
// An attempt that lasted this long counts as a working session: the next failure waits kFirstRetryDelay.
inline constexpr std::chrono::seconds kLongAttempt{60};

// What one voice session gets from the loop. The references stay valid while the session runs.
struct SessionContext {
  const agent_host::AgentSettings& settings;
  const realtime_config::PcConfigResponse& config;
  std::uint64_t max_image_bytes;  // the effective size
  bool vision_frames_allowed;
  bool desktop_tools_allowed;
  runtime_state::RuntimeState& state;
  agent::VoiceControl& voice;
  vision_control::VisionControl& vision;
  const std::atomic<bool>& stop_requested;
};

// What the loop talks to; the defaults are the backend client, the voice session and the io_context's
// timer and clock, and tests replace them.
struct VoiceLoopDependencies {
  std::function<boost::asio::awaitable<agent::AgentResult<realtime_config::PcConfigResponse>>(
      const agent_host::AgentSettings&)>
      fetch_config;
  // Completes when the session ends: without error when it closed normally.
  std::function<boost::asio::awaitable<agent::AgentResult<void>>(SessionContext)> run_session;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The text of the session seam until the voice socket lands: the loop reports it and does not retry.
inline constexpr std::string_view kSessionUnavailable = "Voice session is not available in this build";

VoiceLoopDependencies default_voice_loop_dependencies();

// The voice loop with the default dependencies; the agent host's body of a voice agent.
boost::asio::awaitable<void> run_voice_agent(const agent_host::AgentSettings& settings,
                                             runtime_state::RuntimeState& state, agent::VoiceControl& voice,
                                             vision_control::VisionControl& vision,
                                             const std::atomic<bool>& stop_requested);

// The voice loop with the given dependencies, which must outlive it.
boost::asio::awaitable<void> run_voice_loop(const VoiceLoopDependencies& dependencies,
                                            const agent_host::AgentSettings& settings,
                                            runtime_state::RuntimeState& state, agent::VoiceControl& voice,
                                            vision_control::VisionControl& vision,
                                            const std::atomic<bool>& stop_requested);

// Completes once `stop_requested` is set, checking it every kStopPollInterval. Raced against every wait of
// the loop; cancelling it (losing the race) ends it.
boost::asio::awaitable<void> wait_for_stop(const std::atomic<bool>& stop_requested);

// The delay after a failed attempt: kFirstRetryDelay after an attempt of kLongAttempt or more (in whole
// seconds); otherwise the previous delay doubled, at least kFirstRetryDelay and at most kMaxRetryDelay.
std::chrono::nanoseconds next_retry_delay(std::chrono::nanoseconds previous,
                                          std::chrono::nanoseconds attempt_lasted);

// "Nuvel Desktop 2.0.0 is below backend minimum " + the trimmed minimum, when the configuration's
// min_client_version is above this client's version; nothing when it is absent, blank, equal or lower.
std::optional<std::string> check_min_client_version(const realtime_config::PcConfigResponse& config);

// The first missing capability: protocol version 1, a voice socket path, the features, streamed text and
// PCM; nothing when all are there.
std::optional<std::string> validate_voice_capabilities(const realtime_config::PcConfigResponse& config);

// Logs the message at error level and shows it as the failed state.
void report_voice_failure(runtime_state::RuntimeState& state, std::string_view message);

}  // namespace nuvel::runtime::voice_session
