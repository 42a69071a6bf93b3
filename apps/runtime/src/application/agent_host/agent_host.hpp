// The agent host runs the voice agent away from the controller: it prepares what the agent needs from the
// controller's AgentSettings (the stored session token, the voice and vision controls, the chosen
// microphone), starts the thread "nuvel-runtime-agent", contains a crash of the agent so that it becomes a
// failed state instead of ending the program, and stops the agent within a fixed deadline.
//
// Threading: start_agent and stop_agent are called by the controller thread only. The agent thread runs the
// voice agent as one coroutine on its own single-threaded io_context, and every task the agent starts runs
// on that same thread. It shares the RuntimeState, the voice and vision controls (their own locks and
// atomics) and the stop flag; it reports its end on a one-message exit signal that the controller polls
// every cycle, and tells the RuntimeState's watchers so that the controller's cycle comes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/state/runtime_state/runtime_state.hpp"
#include "agent/vision/vision_control/vision_control.hpp"
#include "agent/voice_control.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::agent_host {

// The controller's working copy of the checked handoff configuration that every agent start receives; the
// agent host's copy has the session token filled in.
struct AgentSettings {
  std::string backend_base_url;
  std::string session_token;
  std::string character_id;
  std::string language;
  std::string vision_source;
  std::string mic_mode;
  std::optional<std::string> mic_device;
  std::optional<std::string> speaker_device;
  std::optional<std::string> speech_model_dir;
  bool vision_enabled = false;
  bool skip_all_permissions = false;
};

// The voice and vision controls of the first agent started; every later agent reuses them, so the selected
// character, the open-mic setting and the vision choice carry over between sessions.
struct AgentHandles {
  std::shared_ptr<agent::VoiceControl> voice;
  std::shared_ptr<vision_control::VisionControl> vision;
};

struct StoredSession {
  std::string backend_base_url;
  std::string token;
};

// What an agent runs and what it needs from the platform; the voice agent itself and the stored-session
// loader come from the session code, and tests replace them.
struct AgentDependencies {
  std::function<Result<StoredSession>()> load_session;
  // Names of the input devices that offer an input configuration, or an error text.
  std::function<Result<std::vector<std::string>>()> list_input_devices;
  // The agent's asynchronous body, run to completion on the agent thread's io_context; it completes when
  // it gives up or sees `stop_requested`. The references stay valid until it completes. An exception
  // escaping it counts as a crash.
  std::function<boost::asio::awaitable<void>(const AgentSettings&, runtime_state::RuntimeState&,
                                             agent::VoiceControl&, vision_control::VisionControl&,
                                             const std::atomic<bool>& stop_requested)>
      run_voice_agent;
};

// The handle of one running agent, owned by the controller.
class AgentWorker {
 public:
  AgentWorker(AgentWorker&&) noexcept = default;
  AgentWorker& operator=(AgentWorker&&) noexcept = default;
  ~AgentWorker();

  // True once the agent thread has reported its end (never waits).
  bool has_exited() const;
  // Waits at most `timeout` for the end signal.
  bool wait_exited(std::chrono::milliseconds timeout) const;
  // Joins the ended thread; false when it ended by an escaping fault.
  bool join();

  agent::VoiceControl& voice() const { return *voice_; }
  vision_control::VisionControl& vision() const { return *vision_; }
  // The session loop sleeps until its inputs wake it: the stop is announced through the voice control.
  void request_stop() {
    stop_requested_->store(true);
    voice_->notify_watchers();
  }
  // Gives up on a thread that did not stop: it ends with the process.
  void abandon();

 private:
  friend Result<AgentWorker> start_agent(const AgentSettings&, std::shared_ptr<runtime_state::RuntimeState>,
                                         AgentHandles&, const AgentDependencies&);
  AgentWorker() = default;

  std::shared_future<bool> exit_signal_;  // true when the body ended without an escaping fault
  std::shared_ptr<agent::VoiceControl> voice_;
  std::shared_ptr<vision_control::VisionControl> vision_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::thread thread_;
};

Result<AgentWorker> start_agent(const AgentSettings& settings,
                                std::shared_ptr<runtime_state::RuntimeState> state, AgentHandles& handles,
                                const AgentDependencies& dependencies);

// How long a stop waits for the agent.
inline constexpr std::chrono::seconds kStopDeadline{10};

}  // namespace nuvel::runtime::agent_host
