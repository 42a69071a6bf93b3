#include "application/agent_host/agent_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "application/faults/fault.hpp"
#include "application/telemetry/telemetry.hpp"
#include "support/log.hpp"
#include "support/named_thread.hpp"

namespace nuvel::runtime::agent_host {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kAudioInTarget = "nuvel_runtime::agent::audio_in";
constexpr std::string_view kCrashCaption = "Voice agent crashed; restart Nuvel.";
// Linux keeps at most 15 bytes of a thread name.
constexpr util::ThreadName kAgentSystemThreadName{"nuvel-rt-agent"};

using VoiceAgentBody = decltype(AgentDependencies::run_voice_agent);

// What the agent thread owns for its whole life.
struct AgentThreadInputs {
  AgentSettings settings;
  std::shared_ptr<runtime_state::RuntimeState> state;
  std::shared_ptr<agent::VoiceControl> voice;
  std::shared_ptr<vision_control::VisionControl> vision;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  VoiceAgentBody run_voice_agent;
};

// Every contained crash goes through the panic hook too: the "PANIC at" line, the crash report and the
// process-panic count.
void report_crash(runtime_state::RuntimeState& state, const std::exception_ptr& escaped,
                  boost::source_location where = BOOST_CURRENT_LOCATION) {
  faults::report_contained(escaped, where);
  telemetry::increment(telemetry::Counter::agent_thread_panics);
  state.report_agent_crash(kCrashCaption);
}

// The agent's body with its crash contained: the controller sees a failed state and decides about a
// restart. The exception is never read, since its text may carry user words.
asio::awaitable<void> run_agent(const AgentThreadInputs& in) {
  try {
    co_await in.run_voice_agent(in.settings, *in.state, *in.voice, *in.vision, *in.stop_requested);
  } catch (...) {
    report_crash(*in.state, std::current_exception());
  }
}

// The body of "nuvel-runtime-agent". Returns false only when a fault escaped every containment.
bool agent_thread(const AgentThreadInputs& in) {
  try {
    std::optional<asio::io_context> runtime;
    try {
      runtime.emplace(1);
    } catch (const std::exception& e) {
      in.state->report_agent_crash("failed to create agent runtime: " + std::string(e.what()));
      return true;
    }
    asio::co_spawn(*runtime, run_agent(in), [&](std::exception_ptr escaped) {
      if (escaped) report_crash(*in.state, escaped);
    });
    runtime->run();
    // Destroying the io_context ends whatever tasks the agent left behind.
    runtime.reset();
    return true;
  } catch (...) {
    report_crash(*in.state, std::current_exception());
    return false;
  }
}

}  // namespace

AgentWorker::~AgentWorker() {
  // A worker dropped without a stop (the controller's failure paths) leaves its thread to the process.
  if (thread_.joinable()) thread_.detach();
}

bool AgentWorker::has_exited() const {
  return exit_signal_.valid() && exit_signal_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool AgentWorker::wait_exited(std::chrono::milliseconds timeout) const {
  return exit_signal_.valid() && exit_signal_.wait_for(timeout) == std::future_status::ready;
}

bool AgentWorker::join() {
  if (thread_.joinable()) thread_.join();
  return exit_signal_.valid() && exit_signal_.get();
}

void AgentWorker::abandon() {
  if (thread_.joinable()) thread_.detach();
}

Result<AgentWorker> start_agent(const AgentSettings& settings,
                                std::shared_ptr<runtime_state::RuntimeState> state, AgentHandles& handles,
                                const AgentDependencies& dependencies) {
  AgentSettings copy = settings;

  auto new_vision = std::make_shared<vision_control::VisionControl>(
      vision_control::load_stored_vision_mode(copy.vision_enabled, copy.vision_source));

  auto session = dependencies.load_session();
  if (!session) return fail("runtime auth handoff: " + session.error().message);
  if (session->backend_base_url != copy.backend_base_url)
    return fail("runtime auth handoff backend does not match runtime config");
  copy.session_token = session->token;

  std::vector<std::string> devices;
  if (auto listed = dependencies.list_input_devices()) {
    devices = std::move(*listed);
  } else {
    logging::log_warn(kAudioInTarget, "input device enumeration failed: " + listed.error().message);
  }
  const bool open_mic = agent::is_open_mic_mode(copy.mic_mode);
  auto new_voice = std::make_shared<agent::VoiceControl>(
      copy.character_id, agent::resolve_voice_devices(devices, copy.mic_device, open_mic));

  if (!handles.voice) {
    handles.voice = std::move(new_voice);
    handles.vision = std::move(new_vision);
  }
  handles.voice->session_requested.store(true);

  AgentWorker worker;
  worker.voice_ = handles.voice;
  worker.vision_ = handles.vision;
  worker.stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> exit_promise;
  worker.exit_signal_ = exit_promise.get_future().share();

  AgentThreadInputs inputs{std::move(copy), std::move(state),       worker.voice_,
                           worker.vision_,  worker.stop_requested_, dependencies.run_voice_agent};
  auto thread = util::start_named_thread(
      kAgentSystemThreadName, [inputs = std::move(inputs), exit_promise = std::move(exit_promise)]() mutable {
        bool clean = false;
        try {
          clean = agent_thread(inputs);
        } catch (...) {
        }
        // The exit signal is sent exactly once, however the body ended.
        exit_promise.set_value(clean);
        inputs.state->notify_watchers();
      });
  if (!thread) return thread.error();
  worker.thread_ = std::move(*thread);
  return worker;
}

}  // namespace nuvel::runtime::agent_host
