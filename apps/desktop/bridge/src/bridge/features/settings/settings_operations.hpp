// The jobs of the launcher's full reload and of the settings page: the refresh (stored sign-in state,
// launcher settings with their one-time import, active character, runtime and voice status, overlay
// placement), the page's extra data (audio devices, local speech model, diagnostics summary), the settings
// save with the runtime restarted on the new settings, the divider position, and the choice of the active
// character (written to the active-character file, a running runtime started again on it). SettingsOperations
// runs these five commands and hands every other one to the operations it wraps, as ChatOperations does.
//
// Threading: run() is awaited on the shared asynchronous runtime (none of these commands is raced against
// its cancel signal once it runs); the work is plain calls that block its thread on files, the sound server
// and, for a save while the runtime runs, the supervisor's stop and start.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/app_controller/request_table.hpp"
#include "bridge/app_controller/services.hpp"
#include "desktop_records/model_forms.hpp"
#include "platform/audio/audio_endpoints.hpp"

namespace nuvel::desktop::settings {

// The local speech model's status; nothing while nobody can tell (the speech model part then stays as it
// was, and the diagnostics export writes null for it).
using SpeechModelSource = std::function<std::optional<records::SpeechModelStatus>()>;

inline constexpr const char* kRestartFailedLead = "Settings were saved, but Nuvel could not restart: ";
inline constexpr const char* kVoiceSwitchFailedLead =
    "Character changed, but Nuvel could not switch its voice: ";

// What restarting a running runtime after a save gave.
struct RuntimeRestart {
  std::optional<records::RuntimeStatus> status;
  bool restarted = false;
  std::optional<std::string> error;
};

// A runtime that is starting or running is stopped and started again from the stored settings (its session
// too, when one was active); any other runtime is left alone.
RuntimeRestart restart_runtime_after_settings(app_controller::RuntimeSupervisor& runtime,
                                              std::optional<std::filesystem::path> resources);

class SettingsOperations final : public app_controller::ChainedOperations {
 public:
  struct Parts {
    std::shared_ptr<app_controller::CommandOperations> next;  // every command but the five of this class
    std::shared_ptr<app_controller::AccountService> account;  // the stored sign-in state the refresh shows
    std::shared_ptr<app_controller::LocalStore> store;        // the active character and the settings
    std::shared_ptr<app_controller::RuntimeSupervisor> runtime;
    std::shared_ptr<app_controller::VoicePlayer> voice;
    std::shared_ptr<platform::audio::AudioEndpoints> audio;
    SpeechModelSource speech_model;  // empty: not known
  };

  explicit SettingsOperations(Parts parts)
      : app_controller::ChainedOperations(parts.next), parts_(std::move(parts)) {}

  // The requests this class serves, its entries in the request table.
  static app_controller::RequestTypes served_requests() {
    return app_controller::request_types<
        app_controller::RefreshRequest, app_controller::LoadSettingsExtrasRequest,
        app_controller::SaveSettingsRequest, app_controller::PersistSplitRatioRequest,
        app_controller::RecordOpenMicConsentRequest, app_controller::SelectCharacterRequest>();
  }

  boost::asio::awaitable<Result<tasks::DesktopSnapshot>> run(
      app_controller::ControllerRequest request) override;

 private:
  Result<tasks::DesktopSnapshot> refresh(const records::AuthSnapshot& auth,
                                         const std::optional<std::filesystem::path>& resources);
  Result<tasks::DesktopSnapshot> load_settings_extras();
  Result<tasks::DesktopSnapshot> save_settings(app_controller::SaveSettingsRequest request);
  Result<tasks::DesktopSnapshot> persist_split_ratio(app_controller::PersistSplitRatioRequest request);
  Result<tasks::DesktopSnapshot> record_open_mic_consent();
  Result<tasks::DesktopSnapshot> select_character(const app_controller::SelectCharacterRequest& request);
  std::optional<records::SpeechModelStatus> speech_model_status() const;

  Parts parts_;
};

}  // namespace nuvel::desktop::settings
