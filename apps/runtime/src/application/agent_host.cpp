/*
 * Starts the voice agent on its own thread and gives the controller a handle to watch, join or
 * abandon it. start_agent gathers the session token, the controls and the microphone choice, then
 * moves its inputs into the thread, which reports its end through a promise. The handle reads that
 * promise as a shared future, so polling and joining can both look at it.
 */
#include "application/agent_host.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "application/telemetry.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::agent_host {

namespace {

constexpr std::string_view kAudioInTarget = "nuvel_runtime::agent::audio_in";
// Linux keeps at most 15 bytes of a thread name.
constexpr const char* kAgentSystemThreadName = "nuvel-rt-agent";

}  // namespace

AgentWorker::~AgentWorker() {
  // A worker dropped without a stop (the controller's failure paths) leaves its thread to the process.
  if (thread_.joinable()) thread_.detach();
}

bool AgentWorker::has_exited() const {
  return exit_signal_.valid() && exit_signal_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The valid() test comes first because waiting on a future without shared state is undefined.
bool AgentWorker::wait_exited(std::chrono::milliseconds timeout) const {
  return exit_signal_.valid() && exit_signal_.wait_for(timeout) == std::future_status::ready;
}

// Blocks for as long as the thread runs, so a caller that needs a time limit calls wait_exited
// first.
bool AgentWorker::join() {
  if (thread_.joinable()) thread_.join();
  return exit_signal_.valid() && exit_signal_.get();
}

void AgentWorker::abandon() {
  if (thread_.joinable()) thread_.detach();
}

Result<AgentWorker> start_agent(const AgentSettings& settings, std::shared_ptr<runtime_state::RuntimeState> state,
                                AgentHandles& handles, const AgentDependencies& dependencies) {
  // The token goes into this copy only; the caller's settings stay unchanged.
  AgentSettings copy = settings;

  auto new_vision =
      std::make_shared<vision::VisionControl>(vision::load_stored_vision_mode(copy.vision_enabled, copy.vision_source));

  // Runs before the handles are touched, so a failed handoff leaves them as they were.
  auto session = dependencies.load_session();
  if (!session) return fail("runtime auth handoff: " + session.error().message);
  // An exact text comparison: a trailing slash on one side alone is a mismatch. The token is taken
  // only after it passes.
  if (session->backend_base_url != copy.backend_base_url)
    return fail("runtime auth handoff backend does not match runtime config");
  copy.session_token = session->token;

  std::vector<std::string> devices;
  // A failed listing does not stop the start: with an empty list the configured microphone name is
  // used as it stands.
  if (auto listed = dependencies.list_input_devices()) {
    devices = std::move(*listed);
  } else {
    logging::log_warn(kAudioInTarget, "input device enumeration failed: " + listed.error().message);
  }
  const bool open_mic = agent::is_open_mic_mode(copy.mic_mode);
  auto new_voice = std::make_shared<agent::VoiceControl>(
      copy.character_id, agent::resolve_voice_devices(devices, copy.mic_device, open_mic));

  // Both handles are set together, so testing the voice one is enough. On later starts the new
  // controls are dropped and the earlier ones keep their state.
  if (!handles.voice) {
    handles.voice = std::move(new_voice);
    handles.vision = std::move(new_vision);
  }
  // A reused control may still hold false from an earlier session.
  handles.voice->session_requested.store(true);

  AgentWorker worker;
  worker.voice_ = handles.voice;
  worker.vision_ = handles.vision;
  // A fresh flag for each start, so stopping an earlier worker cannot stop this one.
  worker.stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> exit_promise;
  // The future must be taken before the promise is moved into the thread.
  worker.exit_signal_ = exit_promise.get_future().share();

  try {
    // The thread owns its settings and shares ownership of the rest, so it can outlive a detached
    // handle.
    worker.thread_ = std::thread([copy = std::move(copy), state = std::move(state), voice = worker.voice_,
                                  vision = worker.vision_, stop = worker.stop_requested_,
                                  run = dependencies.run_voice_agent,
                                  exit_promise = std::move(exit_promise)]() mutable {
      ::pthread_setname_np(::pthread_self(), kAgentSystemThreadName);
      const bool clean = true;
      try {
        run(copy, *state, *voice, *vision, *stop);
      } catch (...) {
        // The crash is contained: the controller sees a failed state and decides about a restart. The
        // exception's text is never read, since it may carry user words.
        telemetry::increment(telemetry::Counter::agent_thread_panics);
        state->report_agent_crash("Voice agent crashed; restart Nuvel.");
      }
      // Sits after the catch, so a contained crash signals the end too; the crash itself shows in
      // the state.
      exit_promise.set_value(clean);
    });
  } catch (const std::system_error& e) {
    // Thrown when the system cannot create the thread. The handles set above remain for the next
    // start.
    return fail(e.code().message());
  }
  return worker;
}

}  // namespace nuvel::runtime::agent_host
