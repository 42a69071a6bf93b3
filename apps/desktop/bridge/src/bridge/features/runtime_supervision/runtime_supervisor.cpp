/*
 * Adapts the sidecar supervision functions to the controller's runtime supervisor interface. One
 * shared sidecar state is created with the service and passed to every sidecar call, so commands,
 * launches, status reads and waiters see the same child. Starting or restoring also builds a set
 * of callbacks that fetch the backend, character, speech model folder and settings when the launch
 * asks for them. Waiters get a wrapper that can tell an ordinary wake from a supervisor that has
 * gone away.
 */
#include "bridge/features/runtime_supervision/runtime_supervisor.hpp"

#include <utility>

#include "bridge/features/runtime_supervision/sidecar/commands.hpp"
#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"
#include "bridge/features/runtime_supervision/sidecar/launch.hpp"
#include "bridge/features/runtime_supervision/sidecar/stop.hpp"
#include "bridge/features/runtime_supervision/sidecar/supervisor_state.hpp"

namespace nuvel::desktop::runtime_supervision {
namespace {

namespace fs = std::filesystem;

// Pairs a registered waiter with a weak reference to the list it was registered in. The reference
// is weak so that a waiting thread does not keep the list alive, and its expiry is what tells the
// caller to stop waiting.
class SupervisorWakeups final : public app_controller::RuntimeWakeups {
 public:
  SupervisorWakeups(sidecar::Waiter waiter, std::weak_ptr<sidecar::WaiterList> list)
      : waiter_(std::move(waiter)), list_(std::move(list)) {}

  Outcome wait_for(std::chrono::milliseconds timeout) override {
    // Tested before the wait only: a list that goes away during the wait is reported as closed by
    // the next call, while this one still returns woken or timed_out.
    if (list_.expired()) return Outcome::closed;
    return waiter_.wait_for(timeout) ? Outcome::woken : Outcome::timed_out;
  }

 private:
  sidecar::Waiter waiter_;
  std::weak_ptr<sidecar::WaiterList> list_;
};

// Holds the sidecar state and the services that a launch reads from. The account and local
// services are used only through sources(); the other calls need nothing but the sidecar state.
class SidecarSupervisor final : public app_controller::RuntimeSupervisor {
 public:
  SidecarSupervisor(std::shared_ptr<app_controller::AccountService> account,
                    std::shared_ptr<app_controller::LocalStore> local, util::WallClock clock,
                    std::function<std::optional<fs::path>()> speech_model_dir)
      : supervisor_(sidecar::new_shared_state(clock)),
        account_(std::move(account)),
        local_(std::move(local)),
        speech_model_dir_(std::move(speech_model_dir)) {}

  // Differs from set_global_push_to_talk only in where the transcript goes: both send the same
  // push-to-talk command, this one with transcript_to_launcher true and the other with false.
  Result<void> set_launcher_microphone(bool active) override {
    return sidecar::set_launcher_microphone(supervisor_, active);
  }
  Result<void> set_global_push_to_talk(bool active) override {
    return sidecar::set_global_push_to_talk(supervisor_, active);
  }
  // The interface's flag becomes one of two protocol modes: true gives open_mic, false gives
  // push_to_talk.
  Result<void> set_voice_input_mode(bool open_microphone) override {
    return sidecar::set_voice_input_mode(supervisor_, open_microphone
                                                          ? runtime_control::VoiceInputMode::open_mic
                                                          : runtime_control::VoiceInputMode::push_to_talk);
  }
  Result<void> set_screen_sharing(bool enabled) override {
    return sidecar::set_screen_sharing(supervisor_, enabled);
  }

  Result<records::RuntimeStatus> start_runtime(const std::optional<fs::path>& resources) override {
    return sidecar::start_runtime(supervisor_, sources(resources));
  }
  Result<records::RuntimeStatus> start_session() override { return sidecar::start_session(supervisor_); }
  Result<records::RuntimeStatus> stop_session() override { return sidecar::stop_session(supervisor_); }
  Result<records::RuntimeStatus> stop_runtime() override { return sidecar::stop_runtime(supervisor_); }
  Result<records::RuntimeStatus> stop_runtime_on_exit() override {
    return sidecar::stop_runtime_on_exit(supervisor_);
  }
  // Takes the same sources as start_runtime, since a restore may have to launch a new child; when
  // no restore is due they go unused and only the status comes back.
  Result<records::RuntimeStatus> restore_session(const std::optional<fs::path>& resources) override {
    return sidecar::restore_session(supervisor_, sources(resources));
  }
  records::RuntimeStatus read_status() override { return sidecar::read_status(supervisor_); }
  std::unique_ptr<app_controller::RuntimeWakeups> register_waiter() override {
    return std::make_unique<SupervisorWakeups>(supervisor_.waiters().register_waiter(),
                                               supervisor_.waiter_list());
  }

 private:
  // Read at each launch, so a runtime started after a sign-in or a settings change takes the new values.
  sidecar::LaunchSources sources(const std::optional<fs::path>& resources) const {
    // The callbacks capture copies of the shared pointers and of the function, not `this`, so they
    // stay valid for as long as the launch sources are kept.
    sidecar::LaunchSources launch;
    // Without a current session the callback fails with the account service's message, and only
    // the message is carried over from that error.
    launch.config.backend_base_url = [account = account_]() -> Result<std::string> {
      Result<app_controller::AccountSession> session = account->current_session();
      if (!session) return fail(std::move(session.error().message));
      return std::move(session->backend_base_url);
    };
    launch.config.active_character_id = [local = local_] { return local->active_character().id; };
    // The installed model's folder becomes the handoff's speechModelDir and NUVEL_SPEECH_MODEL_DIR.
    launch.config.speech_model_dir = [find = speech_model_dir_] {
      // Calling an empty std::function would throw, so a supervisor made without a finder reports
      // no model folder instead.
      return find ? find() : std::optional<fs::path>();
    };
    // Only the settings are taken from the stored snapshot; a failed load is passed on as an error
    // rather than replaced with defaults.
    launch.config.launcher_settings = [local = local_]() -> Result<records::LauncherSettings> {
      Result<records::LauncherSettingsSnapshot> snapshot = local->load_settings();
      if (!snapshot) return fail(std::move(snapshot.error().message));
      return std::move(snapshot->settings);
    };
    launch.folder = resources;
    return launch;
  }

  // Declared first, so it is built before the services and destroyed after them.
  sidecar::RuntimeSupervisor supervisor_;
  std::shared_ptr<app_controller::AccountService> account_;
  std::shared_ptr<app_controller::LocalStore> local_;
  // May be empty, which is the default of make_runtime_supervisor; sources() checks for that
  // before calling it.
  std::function<std::optional<fs::path>()> speech_model_dir_;
};

}  // namespace

std::shared_ptr<app_controller::RuntimeSupervisor> make_runtime_supervisor(
    std::shared_ptr<app_controller::AccountService> account,
    std::shared_ptr<app_controller::LocalStore> local, util::WallClock clock,
    std::function<std::optional<std::filesystem::path>()> speech_model_dir) {
  return std::make_shared<SidecarSupervisor>(std::move(account), std::move(local), clock,
                                             std::move(speech_model_dir));
}

}  // namespace nuvel::desktop::runtime_supervision
