/*
 * Runs the agent for the desktop in one loop: publish what changed, look whether the agent has
 * ended, handle one input, and sleep on a shared waker when there is none. The agent reports
 * through a RuntimeState that outlives it, and events go out only where that state differs from
 * what was last published, by value or by revision. Commands change the stored settings for the
 * next start and, through the handles, the agent that runs. A shutdown command, a bad line and the
 * end of input all lead to stop_path; a failed write ends the run with an error.
 */
#include "application/control_loop/normal_mode.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "agent/session/voice_session/voice_agent.hpp"
#include "application/runtime_config/runtime_config.hpp"
#include "runtime_protocol/character_state.hpp"
#include "support/log.hpp"
#include "support/time_format.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::control_loop {

namespace {

namespace events = runtime_control::events;
namespace commands = runtime_control::commands;
using runtime_control::RuntimePhase;
using runtime_control::VisionSource;

// Looked for anywhere inside the agent's caption, and sent on unchanged as the code of the error
// event.
constexpr std::string_view kRecheckMarker = "account_access_recheck_required";
constexpr std::string_view kRecheckCaption = "Checking your account. Return to the launcher to continue.";
constexpr std::string_view kAssetRevision = "legacy_runtime_v1";

// Comparing bits makes "unchanged" exact: a NaN equals itself, where == would send it again on
// every pass, while 0.0 and -0.0 count as different.
std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string cut_text(std::string_view text) {
  return std::string(util::cut_at_char_boundary(text, runtime_control::kMaxEventTextBytes));
}

runtime_control::CharacterPhysicsQuality physics_quality_of(std::string_view render_quality) {
  if (render_quality == "low") return runtime_control::CharacterPhysicsQuality::battery_saver;
  if (render_quality == "high") return runtime_control::CharacterPhysicsQuality::high;
  // Any other text, an empty one included, gives balanced, so an unknown quality is not an error.
  return runtime_control::CharacterPhysicsQuality::balanced;
}

// The content of the last Status event. The comparison is defaulted, so a field added here takes
// part in deciding whether to publish.
struct PublishedStatus {
  bool transport_ready = false;
  bool session_active = false;
  bool vision_enabled = false;
  VisionSource vision_source = VisionSource::screen;
  RuntimePhase phase = RuntimePhase::idle;
  friend bool operator==(const PublishedStatus&, const PublishedStatus&) = default;
};

struct PublishedCharacter {
  std::uint32_t open_bits = 0;
  std::uint32_t form_bits = 0;
  std::uint32_t emotion = 0;
};

// Holds at most one agent. Whenever a pass of run begins, session_active_ is true exactly when
// worker_ is set; the paths that take out or start a worker must keep the two in step, because
// publishing and the restart decision read both.
class Controller {
 public:
  Controller(CommandReceiver& channel, EventWriter& writer, const agent_host::AgentDependencies& dependencies,
             const runtime_config::RuntimeConfigSnapshot& config)
      : channel_(channel), writer_(writer), dependencies_(dependencies) {
    settings_.backend_base_url = config.backend_base_url;
    settings_.character_id = config.character;
    settings_.language = config.language;
    settings_.vision_source = config.vision_source;
    settings_.mic_mode = config.mic_mode;
    settings_.mic_device = config.mic_device;
    settings_.speaker_device = config.speaker_device;
    settings_.speech_model_dir = config.speech_model_dir;
    settings_.vision_enabled = config.vision_default_on;
    settings_.skip_all_permissions = config.skip_all_permissions;
    character_id_ = config.character;
    physics_quality_ = physics_quality_of(config.overlay_render_quality);
  }

  Result<void> run();

 private:
  // One pass of publication; false when the controller must stop with `*outcome`.
  Result<RuntimePhase> publish_changes();
  Result<void> publish_character_state();
  // True when an ended agent was taken out: what that changed is published before the next wait.
  Result<bool> check_agent_exit();
  // A received command or end of input; sets `finished_` when the stop path ran.
  Result<void> handle(const ControlInput& input);
  Result<void> handle_command(const runtime_control::RuntimeCommandEnvelope& envelope);
  Result<void> start_session(const std::string& request_id);
  Result<void> stop_path(std::string_view reason);
  Result<void> ack(const std::string& request_id) { return writer_.emit(events::Ack{request_id}); }
  VisionSource current_vision_source();

  // The channel, the writer and the dependencies are borrowed and must outlive the controller.
  CommandReceiver& channel_;
  EventWriter& writer_;
  const agent_host::AgentDependencies& dependencies_;

  // Starts as a copy of the configuration and is then changed by commands, so each agent start,
  // the automatic restart included, uses the latest choices.
  agent_host::AgentSettings settings_;
  std::string character_id_;
  runtime_control::CharacterPhysicsQuality physics_quality_;
  // One state serves every agent this controller starts, so the revisions published so far stay
  // comparable after a restart.
  std::shared_ptr<runtime_state::RuntimeState> state_ = std::make_shared<runtime_state::RuntimeState>();
  const std::shared_ptr<util::BlockingWaker> wake_ = std::make_shared<util::BlockingWaker>();
  std::optional<agent_host::AgentWorker> worker_;
  // Handed to each agent start. Commands may arrive before the first one, so handle_command tests
  // the handles before use.
  agent_host::AgentHandles handles_;
  bool session_active_ = false;
  // Whether this session has used its one automatic restart. Each start command that succeeds or
  // fails to start clears it.
  bool restarted_ = false;
  bool finished_ = false;

  // Empty until the first publication, which makes the first pass send a Status, a Caption and a
  // CharacterState whatever their values.
  std::optional<PublishedStatus> published_status_;
  std::uint64_t published_transcript_ = 0;
  std::uint64_t published_turn_ = 0;
  std::uint64_t published_progress_ = 0;
  std::optional<std::string> published_caption_;
  std::optional<PublishedCharacter> published_character_;
  bool recheck_reported_ = false;
  std::uint64_t character_sequence_ = 0;
};

Result<void> Controller::run() {
  const std::vector<std::string> capabilities = {"lifecycle",   "session_lifecycle",     "character_state",
                                                 "character_switch", "voice_input", "launcher_push_to_talk",
                                                 "vision"};
  if (auto sent = writer_.emit(events::Ready{static_cast<std::uint32_t>(::getpid()), capabilities}); !sent) return sent;

  // Everything a cycle publishes or checks tells this waker when it changes: a command, the runtime state,
  // the vision choice and the agent thread's end. So the controller sleeps until there is news, instead of
  // looking every 100 ms (33 ms while speaking) for changes that mostly are not there.
  channel_.watch(wake_);
  state_->watch(wake_);
  while (!finished_) {
    // Runs ahead of the next input, so what one command changed is published before the next
    // command is handled.
    if (auto phase = publish_changes(); !phase) return phase.error();
    auto exited = check_agent_exit();
    if (!exited) return exited.error();
    if (*exited) continue;
    // Only polls. Waiting inside the channel would miss changes of the state, so the sleeping is
    // left to the shared waker.
    const Received received = receive_command(channel_, std::chrono::milliseconds(0));
    if (std::holds_alternative<ReceiveTimedOut>(received)) {
      // A change may come after the publishing above and before this wait. The loop relies on the
      // waker keeping such an early wake; otherwise the change would stay unpublished until the
      // next one.
      wake_->wait();
      continue;
    }
    if (std::holds_alternative<ChannelDisconnected>(received)) {
      // With the reader gone no shutdown command can come any more, so this counts as the end of
      // input.
      if (auto r = handle(control_input::Closed{}); !r) return r;
      continue;
    }
    if (auto r = handle(std::get<ControlInput>(received)); !r) return r;
  }
  return {};
}

VisionSource Controller::current_vision_source() {
  return worker_ ? worker_->vision().snapshot().source : VisionSource::screen;
}

Result<RuntimePhase> Controller::publish_changes() {
  // Taken once, so that the recheck test, the status and the caption of this pass describe the
  // same moment.
  const auto visual = state_->visual_snapshot();

  const bool recheck = visual.caption.find(kRecheckMarker) != std::string::npos;
  // Reports only the marker's appearance: seen, seen, gone, seen over four passes sends the error
  // in the first and the fourth.
  if (recheck && !recheck_reported_) {
    if (auto sent = writer_.emit(events::Error{std::nullopt, std::string(kRecheckMarker), false}); !sent)
      return sent.error();
  }
  recheck_reported_ = recheck;

  PublishedStatus status;
  status.transport_ready = visual.transport == runtime_state::TransportState::ready;
  status.session_active = session_active_;
  if (worker_) {
    const auto vision = worker_->vision().snapshot();
    status.vision_enabled = vision.enabled;
    status.vision_source = vision.source;
  }
  status.phase = runtime_state::to_runtime_phase(visual.phase);
  if (!published_status_ || *published_status_ != status) {
    const events::Status event{status.phase, status.transport_ready, status.session_active, status.vision_enabled,
                               status.vision_source};
    if (auto sent = writer_.emit(event); !sent) return sent.error();
    published_status_ = status;
  }

  const auto transcript = state_->transcript_snapshot();
  // Only the newest text is sent: if the revision went from 3 to 6 since the last pass, one event
  // goes out. The same text under a new revision is sent again.
  if (transcript.revision > published_transcript_) {
    if (auto sent = writer_.emit(events::Transcript{cut_text(transcript.text)}); !sent) return sent.error();
    published_transcript_ = transcript.revision;
  }

  // Every turn completed since the last cycle is published, in order, not only the newest.
  const auto turns = state_->completed_turns_since(published_turn_);
  if (turns.revision != published_turn_) {
    for (const auto& turn : turns.turns) {
      if (auto sent = writer_.emit(events::TurnCompleted{turn}); !sent) return sent.error();
    }
    // Takes the revision that came with the list, so a turn completed while these events were
    // being written is left for the next pass.
    published_turn_ = turns.revision;
  }

  const auto progress = state_->task_progress_snapshot();
  if (progress.revision > published_progress_) {
    // The revision can move on without a progress to show; it is then marked as seen and no event
    // is sent.
    if (progress.progress) {
      if (auto sent = writer_.emit(events::ComputerTaskProgress{*progress.progress}); !sent) return sent.error();
    }
    published_progress_ = progress.revision;
  }

  // The marker is never shown as a caption. The cut comes before the comparison, so a change
  // beyond the length limit sends nothing.
  const std::string caption = recheck ? std::string(kRecheckCaption) : cut_text(visual.caption);
  if (!published_caption_ || *published_caption_ != caption) {
    if (auto sent = writer_.emit(events::Caption{caption}); !sent) return sent.error();
    published_caption_ = caption;
  }

  if (auto r = publish_character_state(); !r) return r.error();
  return status.phase;
}

Result<void> Controller::publish_character_state() {
  const auto mouth = state_->mouth_pose();
  std::uint32_t emotion = state_->emotion();
  // Keeps the later cast to Emotion within 0 to 6: a 6 stays, a 7 becomes 0.
  if (emotion < 1 || emotion > 6) emotion = 0;
  const PublishedCharacter now{bits_of(mouth.open), bits_of(mouth.form), emotion};
  if (published_character_ && published_character_->open_bits == now.open_bits &&
      published_character_->form_bits == now.form_bits && published_character_->emotion == now.emotion)
    return {};

  // Counts character records only, apart from the writer's event sequence. It moves just when a
  // record is sent, so the first has 1, and it stays at the maximum instead of wrapping to 0.
  if (character_sequence_ != std::numeric_limits<std::uint64_t>::max()) ++character_sequence_;
  runtime_control::CharacterState state;
  state.sequence = character_sequence_;
  // A clock before the epoch reads as 1 ms rather than 0, which the record refuses.
  state.observed_at_ms = util::now_unix_ms_u64_nonzero();
  state.character_id = character_id_;
  state.asset_revision = std::string(kAssetRevision);
  state.emotion = static_cast<runtime_control::Emotion>(emotion);
  state.mouth = {mouth.open, mouth.form, state.observed_at_ms};
  state.physics_quality = physics_quality_;
  if (auto sent = writer_.emit(events::CharacterState{state}); !sent) return sent;
  published_character_ = now;
  return {};
}

Result<bool> Controller::check_agent_exit() {
  if (!worker_ || !worker_->has_exited()) return false;
  agent_host::AgentWorker worker = std::move(*worker_);
  // Emptied before anything can return, so no path below leaves an ended agent behind and the
  // restart finds the place free.
  worker_.reset();
  if (!worker.join()) return fail("agent worker panicked while joining");
  // A restart needs both the agent's own request flag and an active session. If either is off, the
  // end was expected and the session closes without an error event.
  const bool wanted = worker.voice().session_requested.load() && session_active_;
  if (!wanted) {
    session_active_ = false;
    return true;
  }
  // A second unexpected end within one session is fatal to the run.
  if (restarted_) return fail("agent stopped again after its automatic restart");
  if (auto sent = writer_.emit(events::Error{std::nullopt, "agent_restarting", true}); !sent) return sent.error();
  auto started = agent_host::start_agent(settings_, state_, handles_, dependencies_);
  if (started) {
    worker_.emplace(std::move(*started));
    // Repeated after every start, so that vision changes of the new agent wake the loop too.
    handles_.vision->watch(wake_);
  } else {
    // A failed restart does not end the run. The failure goes into the visual state, the session
    // becomes inactive, and the desktop may send another start command.
    const std::string text = "Voice agent restart failed: " + started.error().message;
    state_->with_visual([&](runtime_state::AgentVisual& v) { v.set_transport_failed(text); });
    session_active_ = false;
  }
  restarted_ = true;
  return true;
}

Result<void> Controller::handle(const ControlInput& input) {
  if (const auto* command = std::get_if<control_input::Command>(&input)) return handle_command(command->envelope);
  if (std::holds_alternative<control_input::Invalid>(input)) {
    // The error goes out before the stop, so the desktop learns the cause first. The run still
    // ends as a success once `stopped` is written.
    if (auto sent = writer_.emit(events::Error{std::nullopt, "invalid_control_message", false}); !sent) return sent;
    return stop_path("invalid_control_message");
  }
  return stop_path("ui_host_disconnected");
}

Result<void> Controller::start_session(const std::string& request_id) {
  if (worker_) {
    // A start command while an agent is held starts no second one; it renews the request and is
    // acknowledged like a first start.
    worker_->voice().session_requested.store(true);
  } else {
    auto started = agent_host::start_agent(settings_, state_, handles_, dependencies_);
    if (!started) {
      // The cause goes into the state for the next publication, and the error event answers the
      // request in place of an ack. Returning success keeps the loop alive for another attempt.
      state_->report_start_failure(started.error().message);
      if (auto sent = writer_.emit(events::Error{request_id, "session_start_failed", true}); !sent) return sent;
      session_active_ = false;
      restarted_ = false;
      return {};
    }
    worker_.emplace(std::move(*started));
    handles_.vision->watch(wake_);
  }
  // Sent before the flag is set, and the Status showing the active session follows in the next
  // pass, so the desktop sees the ack first.
  if (auto sent = ack(request_id); !sent) return sent;
  session_active_ = true;
  restarted_ = false;
  return {};
}

Result<void> Controller::handle_command(const runtime_control::RuntimeCommandEnvelope& envelope) {
  const std::string& id = envelope.request_id;
  return std::visit(
      [&](const auto& command) -> Result<void> {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, commands::Ping>) {
          return ack(id);
        } else if constexpr (std::is_same_v<C, commands::StartSession>) {
          return start_session(id);
        } else if constexpr (std::is_same_v<C, commands::StopSession>) {
          if (worker_) {
            agent_host::AgentWorker worker = std::move(*worker_);
            worker_.reset();
            // May block for the stop deadline. If the agent does not stop, the error ends the run
            // and this command gets no ack.
            if (auto stopped = stop_agent(std::move(worker), writer_); !stopped) return stopped;
          }
          // Done after the agent has stopped, since a running agent could overwrite the reset pose
          // and phase. The ack below therefore means that the agent is gone.
          state_->set_mouth_pose(0, 0);
          state_->set_disconnected_idle();
          if (auto sent = ack(id); !sent) return sent;
          session_active_ = false;
          return {};
        } else if constexpr (std::is_same_v<C, commands::SetCharacter>) {
          // The id is kept three ways: for the character events, for the next agent start and,
          // through the handle, for an agent already started.
          character_id_ = command.character_id;
          settings_.character_id = command.character_id;
          if (handles_.voice) handles_.voice->selected_character.replace(command.character_id);
          // Pose and emotion may be unchanged, and the id is not part of the comparison;
          // forgetting the last record makes the next pass send one with the new id.
          published_character_.reset();
          return ack(id);
        } else if constexpr (std::is_same_v<C, commands::SetVoiceInputMode>) {
          const bool open = command.mode == runtime_control::VoiceInputMode::open_mic;
          settings_.mic_mode = open ? "open_mic" : "ptt";
          if (handles_.voice) handles_.voice->set_open_mic(open);
          return ack(id);
        } else if constexpr (std::is_same_v<C, commands::SetPushToTalkActive>) {
          if (worker_) {
            const bool held = command.active && session_active_;
            // Stored before the key state, so that an agent which sees the key held finds the
            // transcript choice in place. Releasing the key does not clear it here; stop_agent
            // does.
            if (held && command.transcript_to_launcher) worker_->voice().transcript_to_launcher.store(true);
            worker_->voice().launcher_ptt_active.store(held);
            if (session_active_) state_->set_launcher_push_to_talk(command.active);
          }
          return ack(id);
        } else if constexpr (std::is_same_v<C, commands::SetVisionEnabled>) {
          // Vision can only be on inside an active session, and turning it on always selects the screen.
          const bool on = command.enabled && session_active_;
          settings_.vision_enabled = on;
          if (command.enabled) {
            // Set even when no session is active: enabling then leaves vision off but still
            // records the screen as the source. Disabling leaves the source as it is.
            settings_.vision_source = "screen";
            if (handles_.vision) handles_.vision->set_source(VisionSource::screen);
          }
          if (handles_.vision) handles_.vision->set_enabled(on);
          return ack(id);
        } else {
          // A command type added without a branch of its own ends up here and fails to compile.
          static_assert(std::is_same_v<C, commands::Shutdown>);
          if (auto sent = ack(id); !sent) return sent;
          // Built while the worker is still held, because stop_path empties it and the vision
          // source would then read as screen. The desktop thus sees ack, stopping and, last,
          // `stopped`.
          const events::Status stopping{RuntimePhase::stopping, false, false, false, current_vision_source()};
          if (auto sent = writer_.emit(stopping); !sent) return sent;
          return stop_path(command.reason);
        }
      },
      envelope.command);
}

Result<void> Controller::stop_path(std::string_view reason) {
  if (worker_) {
    agent_host::AgentWorker worker = std::move(*worker_);
    worker_.reset();
    // When the agent fails to stop, `stopped` is not written and the run ends with an error.
    if (auto stopped = stop_agent(std::move(worker), writer_); !stopped) return stopped;
  }
  if (auto sent = writer_.emit(events::Stopped{std::string(reason)}); !sent) return sent;
  finished_ = true;
  return {};
}

}  // namespace

// Takes the worker by value, so the caller has given it up whatever the outcome.
Result<void> stop_agent(agent_host::AgentWorker worker, EventWriter& writer) {
  // The flags are cleared ahead of the stop request, so the agent winds up without a wanted
  // session or a held key.
  worker.voice().session_requested.store(false);
  worker.voice().launcher_ptt_active.store(false);
  worker.voice().transcript_to_launcher.store(false);
  worker.request_stop();
  if (!worker.wait_exited(std::chrono::duration_cast<std::chrono::milliseconds>(agent_host::kStopDeadline))) {
    // Joining a thread that has not ended could block without limit, so it is given up and the
    // desktop is told before the error returns.
    worker.abandon();
    if (auto sent = writer.emit(events::Error{std::nullopt, "shutdown_timeout", false}); !sent) return sent;
    return fail("agent did not stop within the runtime shutdown deadline");
  }
  if (!worker.join()) return fail("agent worker panicked while joining");
  return {};
}

Result<void> run_normal_mode(CommandReceiver& channel, EventWriter& writer,
                             const agent_host::AgentDependencies& dependencies) {
  // Loaded before the controller exists, so a bad configuration ends the run without a `ready`
  // event.
  auto config = runtime_config::load_handoff_config();
  if (!config) return fail("runtime config: " + config.error().message);
  Controller controller(channel, writer, dependencies, *config);
  return controller.run();
}

}  // namespace nuvel::runtime::control_loop

namespace nuvel::runtime::control_loop {

namespace {

std::atomic<AgentSelector> installed_selector{nullptr};

}  // namespace

void install_agent_selector(AgentSelector selector) { installed_selector.store(selector); }

agent_host::AgentDependencies select_agent_dependencies() {
  // Loaded once into a local, so the pointer that was tested is the one that is called. A null
  // pointer, or a selector that returns nothing, leads to the voice agent below.
  if (const AgentSelector select = installed_selector.load()) {
    if (auto deps = select()) return std::move(*deps);
  }
  return voice_session::voice_agent_dependencies();
}

}  // namespace nuvel::runtime::control_loop
