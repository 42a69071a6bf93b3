/*
 * Builds the dependencies of an agent that follows a script instead of listening and speaking.
 * dependencies() checks the mode name and fills in callbacks for the stored session, the input
 * devices and the run itself. The run is the coroutine run_scripted(), which drives the shared
 * runtime state according to the mode and then, unless it threw, gave up or hangs, waits for the
 * stop flag.
 */
#include "doubles/application/test_agent/test_agent.hpp"

#include <stdexcept>
#include <thread>

#include "agent/session/voice_session/voice_loop.hpp"
#include "features/identity/backend_url.hpp"

namespace nuvel::runtime::test_agent {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

runtime_control::RuntimeCompletedTurn sample_turn(std::string id, std::string user, std::string assistant) {
  runtime_control::RuntimeCompletedTurn turn;
  turn.turn_id = std::move(id);
  turn.user_text = std::move(user);
  turn.assistant_text = std::move(assistant);
  turn.completion_status = "completed";
  return turn;
}

// The mode is taken by value: the coroutine outlives the call that made it.
asio::awaitable<void> run_scripted(std::string mode, runtime_state::RuntimeState& state,
                                   agent::VoiceControl& voice, const std::atomic<bool>& stop_requested) {
  // The body starts when the coroutine is awaited, so this exception reaches the awaiting side,
  // not the code that merely created the coroutine.
  if (mode == "crash") throw std::runtime_error("scripted crash");
  if (mode == "exit") {
    // Lowered before returning, so the request is already withdrawn when the awaiting side sees
    // the run end.
    voice.session_requested.store(false);
    co_return;
  }
  state.mark_transport_ready();
  state.set_listening();
  if (mode == "turns") {
    state.set_transcript("  hello there  ");
    state.record_completed_turn(sample_turn("turn-1", "hello there", "hi!"));
    state.record_completed_turn(sample_turn("turn-2", "and again", "once more"));
    state.set_mouth_pose(0.5F, -0.25F);
    state.set_emotion(runtime_control::Emotion::joy);
    state.append_caption("hi!");
  } else if (mode == "recheck") {
    // The failure does not end the run: the coroutine still goes on to wait for the stop.
    state.set_failed("account_access_recheck_required");
  }
  if (mode == "hang") {
    // Blocks the agent thread itself, so that not even the stop poll runs.
    for (;;) std::this_thread::sleep_for(1s);
  }
  co_await voice_session::wait_for_stop(stop_requested);
}

}  // namespace

std::optional<agent_host::AgentDependencies> dependencies(std::string_view mode) {
  const std::string m(mode);
  // run_scripted() would treat an unknown name like "idle", so a new mode has to be added in both
  // places.
  if (m != "idle" && m != "turns" && m != "recheck" && m != "crash" && m != "exit" && m != "hang")
    return std::nullopt;
  agent_host::AgentDependencies deps;
  // The stored session of a test agent belongs to whatever backend the run is configured for.
  deps.load_session = []() -> Result<agent_host::StoredSession> {
    // Looked up when the session is loaded, not when the dependencies are built; a failure is
    // passed on as the load's error.
    auto url = identity::backend_base_url();
    if (!url) return url.error();
    return agent_host::StoredSession{*url, "test-session-token"};
  };
  deps.list_input_devices = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  deps.run_voice_agent = [m](const agent_host::AgentSettings&, runtime_state::RuntimeState& state,
                             agent::VoiceControl& voice, vision_control::VisionControl&,
                             const std::atomic<bool>& stop_requested) {
    return run_scripted(m, state, voice, stop_requested);
  };
  return deps;
}

}  // namespace nuvel::runtime::test_agent
