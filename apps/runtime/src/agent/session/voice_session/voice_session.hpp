// One voice session from start to end, the body of each attempt of the voice loop: it brings up what a
// session needs in a fixed order (the microphone, retried until it opens; the local speech pipeline; the
// speech output; the vision workers with their one-frame self-test; the voice socket; the computer-use and
// browser state), runs the session event loop (session_loop.hpp) and then releases everything in a fixed
// order whatever the outcome. It returns nothing after a stop and the failure (with its retryable flag)
// otherwise; a failure during the set-up releases what was already built, last built first.
//
// This set-up belongs to the agent; the session itself (the loop, the turns and their interruption, the PCM
// hand-over and the seams to the services it uses) lives in agent/websocket_session/.
//
// Threading: one coroutine on the agent thread's io_context, like the voice loop that awaits it. The
// services run their own threads; the context's references and the services must outlive the coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "agent/agent_error.hpp"
#include "agent/session/voice_session/voice_loop.hpp"
#include "agent/session/websocket_session/session_services.hpp"

namespace nuvel::runtime::voice_session {

inline constexpr std::chrono::milliseconds kFirstMicrophoneRetry{250};
inline constexpr std::chrono::milliseconds kMaxMicrophoneRetry{5'000};
// How long the outside computer-use helper is given to end after it was told to close.
inline constexpr std::chrono::seconds kComputerUseCloseDeadline{10};

// The retry delay after `previous`: doubled, at most kMaxMicrophoneRetry.
std::chrono::milliseconds next_microphone_retry(std::chrono::milliseconds previous);

// The computer-use version the session announces: the backend's value bounded to 1..3, or 1 without one.
std::uint8_t computer_use_version(const realtime_config::PcConfigResponse& config);

boost::asio::awaitable<agent::AgentResult<void>> run_session(
    SessionContext session, const websocket_session::SessionServices& services);

}  // namespace nuvel::runtime::voice_session
