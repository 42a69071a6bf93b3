// The services the controller's commands and jobs call: the account, the voice player, the runtime
// supervisor, the local store (overlay placement, the active character, the stored settings, the character
// names) and the operations behind the jobs. Each is an interface, so that tests put fakes behind the
// commands; a controller takes the services installed when it is created (new_controller_services).
//
// Threading: the account, voice player, supervisor settings and overlay placement calls are made on the GUI
// thread; the supervisor's lifecycle calls, the local store's character, settings and name reads and every
// CommandOperations member run on worker threads, the runtime monitor or the shared asynchronous runtime.
// Implementations guard their own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/app_controller/gui_thread.hpp"
#include "bridge/app_controller/requests.hpp"
#include "bridge/tasks/desktop_snapshot.hpp"
#include "desktop_records/launcher_settings.hpp"
#include "desktop_records/local_state.hpp"
#include "desktop_records/model_forms.hpp"
#include "desktop_records/runtime_status.hpp"
#include "features/app_update/app_update.hpp"
#include "features/content/content_store.hpp"
#include "features/content/content_sync.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::app_controller {

class AccountService {
 public:
  virtual ~AccountService() = default;
  // The next current_session loads the stored session again.
  virtual void invalidate_session_cache() = 0;
  virtual Result<AccountSession> current_session() = 0;
  // The stored sign-in state; signed out when nothing is stored. Never fails.
  virtual records::AuthSnapshot load_stored_auth() = 0;
  // The stored session confirmed with the backend, for the refresh job: the updated, expired or cached view.
  // Never fails; awaited on the shared runtime under the command's cancel signal.
  virtual boost::asio::awaitable<records::AuthSnapshot> validate_stored_session() {
    co_return load_stored_auth();
  }
};

class VoicePlayer {
 public:
  virtual ~VoicePlayer() = default;
  // Starts a new request (the player shows loading) and returns its id.
  virtual Result<std::uint64_t> begin_request() = 0;
  // Ends the request when it is still the current one.
  virtual void cancel_request(std::uint64_t request_id) = 0;
  virtual Result<tasks::TtsStatus> stop_playback() = 0;
  virtual tasks::TtsStatus status_snapshot() = 0;
  // Ends the playback worker when the controller goes away; an error is the worker's failure to stop.
  virtual Result<void> shutdown() { return {}; }
};

// The receiving end of a wake-up the runtime supervisor sends after every event line of the runtime and at
// the end of its output.
class RuntimeWakeups {
 public:
  enum class Outcome : std::uint8_t { woken, timed_out, closed };
  virtual ~RuntimeWakeups() = default;
  // `closed` once the supervisor's side is gone: no wake-up can come any more.
  virtual Outcome wait_for(std::chrono::milliseconds timeout) = 0;
};

// The runtime program and its voice session. The settings are kept for the next session and forwarded to
// an active one. The lifecycle calls block for as long as their own limits allow (the 10 s readiness wait,
// the shutdown deadlines), so they are made on worker threads and by the runtime monitor, never on the GUI
// thread; `resources` is the controller's resource folder.
class RuntimeSupervisor {
 public:
  virtual ~RuntimeSupervisor() = default;
  virtual Result<void> set_launcher_microphone(bool active) = 0;
  virtual Result<void> set_global_push_to_talk(bool active) = 0;
  virtual Result<void> set_voice_input_mode(bool open_microphone) = 0;
  virtual Result<void> set_screen_sharing(bool enabled) = 0;

  // Starts the runtime unless one runs and waits for its readiness.
  virtual Result<records::RuntimeStatus> start_runtime(
      const std::optional<std::filesystem::path>& resources) = 0;
  virtual Result<records::RuntimeStatus> start_session() = 0;
  virtual Result<records::RuntimeStatus> stop_session() = 0;
  // The orderly stop with the 10 s deadline, then termination.
  virtual Result<records::RuntimeStatus> stop_runtime() = 0;
  // The same with a 1 s deadline, for when the desktop itself goes away.
  virtual Result<records::RuntimeStatus> stop_runtime_on_exit() = 0;
  // After an unexpected exit: the runtime started again with the saved session; otherwise the status.
  virtual Result<records::RuntimeStatus> restore_session(
      const std::optional<std::filesystem::path>& resources) = 0;
  // Never fails.
  virtual records::RuntimeStatus read_status() = 0;
  virtual std::unique_ptr<RuntimeWakeups> register_waiter() = 0;
};

class LocalStore {
 public:
  virtual ~LocalStore() = default;
  virtual Result<void> validate_overlay_placement(const records::OverlayPlacement& placement) = 0;
  virtual Result<void> save_overlay_placement(const records::OverlayPlacement& placement) = 0;
  // The manifest entry of the active character. Never fails.
  virtual records::CharacterEntry active_character() = 0;
  virtual Result<records::LauncherSettingsSnapshot> load_settings() = 0;
  // The character's display name from the name directory, or `fallback`.
  virtual std::string display_name(const std::string& character_id, const std::string& fallback) = 0;
  // Adds a finished voice turn to the local chat history of the backend and account; the character's
  // cached conversation afterwards. GUI thread.
  virtual Result<tasks::ChatHistory> cache_voice_turn(const std::string& character_id,
                                                      const std::string& backend_base_url,
                                                      const std::string& account_key,
                                                      const runtime_control::RuntimeCompletedTurn& turn) = 0;
};

enum class SyncMode : std::uint8_t { check, download };

// The outcome of a required-files check or download: the content store's status, and whether the verified
// catalog lists the speech model (which the settings page offers).
struct ContentSyncOutcome {
  nuvel::content::ContentStatus status;
  bool speech_model_offered = false;
};

// An application-update check's or download's outcome and a required-files download's reports are the
// features' own records.
using nuvel::app_update::AppUpdateSummary;
using nuvel::content::ContentProgress;

// One report of a running update download, posted for every installer chunk written: the installer's progress
// and the version the update model offered.
struct AppUpdateProgress {
  std::string available_version;
  nuvel::app_update::InstallerProgress installer;
};

class CommandOperations {
 public:
  virtual ~CommandOperations() = default;
  // The work of a tracked command's job, chosen by the request's type. Raced against the command's cancel
  // signal when the request is cancellable; it may be abandoned at any suspension point then.
  virtual boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(ControllerRequest request) = 0;
  // After an account deletion: the account's local chat history and voice caches go.
  virtual Result<void> remove_account_caches(const AccountSession& session) = 0;
  virtual boost::asio::awaitable<Result<void>> fetch_character_names() = 0;
  // The required-files and application-update operations; never cancelled. Progress goes through
  // `progress` (queue_content_progress, queue_app_update_progress, reports.hpp), whose outcome they ignore.
  virtual boost::asio::awaitable<Result<ContentSyncOutcome>> sync_content(SyncMode mode,
                                                                          GuiThreadHandle progress) = 0;
  virtual boost::asio::awaitable<Result<AppUpdateSummary>> run_app_update(std::string available_version,
                                                                          SyncMode mode,
                                                                          GuiThreadHandle progress) = 0;
  // Starts the installer the last update download verified, as a process that outlives this program; a
  // worker thread calls it once the runtime has stopped. Every wrapper passes it on, as it does
  // run_app_update.
  virtual Result<void> start_app_installer() = 0;
};

// Operations that hand every call but run() to the operations they wrap, so that the features stand in a
// chain in front of each other (default_services, bridge/composition/) and each overrides only what it
// serves. A request reaches its server through the request table (request_table.hpp), never down the chain:
// run() answers only the requests of its own class, and refuses any other.
class ChainedOperations : public CommandOperations {
 public:
  explicit ChainedOperations(std::shared_ptr<CommandOperations> next) : next_(std::move(next)) {}

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(ControllerRequest request) override;
  Result<void> remove_account_caches(const AccountSession& session) override;
  boost::asio::awaitable<Result<void>> fetch_character_names() override;
  boost::asio::awaitable<Result<ContentSyncOutcome>> sync_content(SyncMode mode,
                                                                  GuiThreadHandle progress) override;
  boost::asio::awaitable<Result<AppUpdateSummary>> run_app_update(std::string available_version,
                                                                  SyncMode mode,
                                                                  GuiThreadHandle progress) override;
  Result<void> start_app_installer() override;

 protected:
  CommandOperations& next() const { return *next_; }

 private:
  std::shared_ptr<CommandOperations> next_;
};

struct DesktopServices {
  std::shared_ptr<AccountService> account;
  std::shared_ptr<VoicePlayer> voice;
  std::shared_ptr<RuntimeSupervisor> runtime;
  std::shared_ptr<LocalStore> local;
  std::shared_ptr<CommandOperations> operations;
};

// The services a new controller takes: those of the installed factory, else composition::default_services().
DesktopServices new_controller_services();
// Installs the factory that new_controller_services calls (an empty function restores default_services). For
// tests, which create controllers from QML; call it on the GUI thread before the controller is created.
void install_services_factory(std::function<DesktopServices()> factory);

}  // namespace nuvel::desktop::app_controller

// Declared here rather than in the composition root's header, which the controller does not include: the
// controller reaches the features only through the services the root builds, and the link step joins the two.
namespace nuvel::desktop::composition {

// The program's services, built by the composition root (bridge/composition/): the stored account, the
// runtime supervisor, the voice player, the local store over the desktop's files (settings_store.hpp), the
// chat and voice jobs (chat_operations.hpp), the account jobs (account_operations.hpp), the refresh and
// settings jobs (settings_operations.hpp) and the diagnostics jobs (diagnostics_operations.hpp), with a
// stand-in for the rest (operations that report that the feature is not available in this build).
app_controller::DesktopServices default_services();

}  // namespace nuvel::desktop::composition
