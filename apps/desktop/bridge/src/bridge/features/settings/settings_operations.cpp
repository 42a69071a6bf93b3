#include "bridge/features/settings/settings_operations.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/character_update.hpp"
#include "bridge/features/runtime_supervision/sidecar/handoff_file.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "features/characters/characters.hpp"
#include "features/diagnostics/diagnostics.hpp"
#include "features/settings/audio_devices.hpp"
#include "features/settings/launcher_settings.hpp"
#include "features/settings/overlay_placement.hpp"

namespace nuvel::desktop::settings {
namespace {

namespace asio = boost::asio;

bool starting_or_running(const records::RuntimeStatus& status) {
  return status.snapshot.state == records::RuntimeProcessState::starting ||
         status.snapshot.state == records::RuntimeProcessState::running;
}

// The runtime's own character state while it runs and reports one; otherwise the one built here for the
// active character. Nothing while no character is active yet and the runtime reports none.
Result<std::optional<runtime_control::CharacterState>> character_state_for(
    app_controller::LocalStore& store, const std::optional<records::RuntimeStatus>& runtime) {
  if (runtime && starting_or_running(*runtime) && runtime->snapshot.character_state)
    return runtime->snapshot.character_state;
  const std::string active = store.active_character().id;
  if (active.empty()) return std::optional<runtime_control::CharacterState>();
  NUVEL_TRY(built, app_controller::build_character_update(store, active, std::nullopt));
  return std::optional<runtime_control::CharacterState>(std::move(built));
}

tasks::AudioEndpoints as_snapshot_part(nuvel::settings::AudioEndpointList list) {
  return tasks::AudioEndpoints{std::move(list.inputs), std::move(list.outputs), list.schema_version};
}

void add_error(std::optional<std::string>& errors, const std::string& text) {
  errors = errors ? *errors + "\n" + text : text;
}

// A setting saved by itself: the settings shown again, and nothing restarted.
Result<tasks::DesktopSnapshot> saved_alone(Result<records::LauncherSettingsSnapshot> saved,
                                           std::string status) {
  if (!saved) return saved.error();
  NUVEL_TRY(shown, tasks::to_desktop_json_settings(std::move(*saved)));
  tasks::DesktopSnapshot snapshot;
  snapshot.settings = std::move(shown);
  snapshot.status = std::move(status);
  return snapshot;
}

}  // namespace

RuntimeRestart restart_runtime_after_settings(app_controller::RuntimeSupervisor& runtime,
                                              std::optional<std::filesystem::path> resources) {
  const records::RuntimeStatus before = runtime.read_status();
  if (!starting_or_running(before)) return {};
  const bool session_was_active = before.snapshot.session_active;
  auto failed = [&](Error error) {
    return RuntimeRestart{runtime.read_status(), true, std::move(error.message)};
  };
  if (Result<records::RuntimeStatus> stopped = runtime.stop_runtime(); !stopped)
    return failed(stopped.error());
  Result<records::RuntimeStatus> started = runtime.start_runtime(resources);
  if (!started) return failed(started.error());
  if (!session_was_active) return RuntimeRestart{std::move(*started), true, std::nullopt};
  Result<records::RuntimeStatus> session = runtime.start_session();
  if (!session) return failed(session.error());
  return RuntimeRestart{std::move(*session), true, std::nullopt};
}

asio::awaitable<Result<tasks::DesktopSnapshot>> SettingsOperations::run(
    app_controller::ControllerRequest request) {
  const app_controller::Overloaded handlers{
      [this](app_controller::RefreshRequest& request) -> asio::awaitable<Result<tasks::DesktopSnapshot>> {
        // The stored session is checked with the backend first (the only wait of the refresh, and
        // the point where a cancel ends it); the rest is read from local files.
        records::AuthSnapshot auth = co_await parts_.account->validate_stored_session();
        Result<tasks::DesktopSnapshot> refreshed = refresh(auth, request.resources);
        // A session the backend could not confirm is read from disk with the reason beside it.
        if (refreshed)
          refreshed->backend_reachable =
              !(auth.state == records::AuthState::cached_offline && auth.error.has_value());
        co_return refreshed;
      },
      [this](app_controller::LoadSettingsExtrasRequest&) -> asio::awaitable<Result<tasks::DesktopSnapshot>> {
        co_return load_settings_extras();
      },
      [this](app_controller::SaveSettingsRequest& save) -> asio::awaitable<Result<tasks::DesktopSnapshot>> {
        co_return save_settings(std::move(save));
      },
      [this](app_controller::PersistSplitRatioRequest& divider)
          -> asio::awaitable<Result<tasks::DesktopSnapshot>> { co_return persist_split_ratio(divider); },
      [this](app_controller::RecordOpenMicConsentRequest&)
          -> asio::awaitable<Result<tasks::DesktopSnapshot>> { co_return record_open_mic_consent(); },
      [this](app_controller::SelectCharacterRequest& choice)
          -> asio::awaitable<Result<tasks::DesktopSnapshot>> { co_return select_character(choice); },
      [](auto& other) {
        return app_controller::refuse_unserved(app_controller::ControllerRequest(std::move(other)));
      }};
  co_return co_await std::visit(handlers, request);
}

std::optional<records::SpeechModelStatus> SettingsOperations::speech_model_status() const {
  if (!parts_.speech_model) return std::nullopt;
  return parts_.speech_model();
}

Result<tasks::DesktopSnapshot> SettingsOperations::refresh(
    const records::AuthSnapshot& auth, const std::optional<std::filesystem::path>& resources) {
  // Every part is read before any is judged, and each part that could be read is shown: an unreadable
  // settings file or overlay placement is reported beside them rather than losing the account, the
  // characters and the runtime with it.
  Result<records::LauncherSettingsSnapshot> settings = nuvel::settings::load_and_migrate();
  std::vector<records::CharacterEntry> characters = nuvel::characters::character_views();
  std::vector<std::filesystem::path> resource_folders;
  if (resources) resource_folders.push_back(*resources);
  std::vector<records::CharacterAssets> assets = nuvel::characters::launcher_assets(resource_folders);
  const records::CharacterEntry active = parts_.store->active_character();
  const records::RuntimeStatus runtime = parts_.runtime->read_status();
  Result<std::optional<runtime_control::CharacterState>> character =
      character_state_for(*parts_.store, runtime);
  Result<std::optional<records::OverlayPlacement>> placement = nuvel::settings::load_overlay_placement();
  const tasks::TtsStatus voice = parts_.voice->status_snapshot();

  tasks::DesktopSnapshot snapshot;
  std::optional<std::string> errors;
  if (!character) return character.error();
  if (placement && *placement) {
    NUVEL_TRY(shown, tasks::to_desktop_json_overlay_placement(std::move(**placement)));
    snapshot.overlay_placement = std::move(shown);
  }
  NUVEL_TRY(shown_auth, tasks::to_desktop_json_auth(auth));
  snapshot.auth = std::move(shown_auth);
  if (!settings) {
    // The page still gets settings to show (and its revision moves), with the failure as their remark; the
    // file itself is left as it is.
    Result<nuvel::settings::SettingsPaths> paths = nuvel::settings::settings_paths();
    settings = records::LauncherSettingsSnapshot{1,
                                                 nuvel::settings::default_settings(),
                                                 paths ? paths->launcher_settings.string() : std::string(),
                                                 {settings.error().message}};
    add_error(errors, settings->issues.front());
  }
  NUVEL_TRY(shown_settings, tasks::to_desktop_json_settings(std::move(*settings)));
  snapshot.settings = std::move(shown_settings);
  if (!placement) add_error(errors, placement.error().message);

  snapshot.runtime_status = runtime;
  snapshot.character_state = std::move(*character);
  snapshot.tts_status = voice;
  if (!active.id.empty()) snapshot.active_character = active.id;
  snapshot.characters = std::move(characters);
  snapshot.character_assets = std::move(assets);
  snapshot.status = "Ready";
  snapshot.error = std::move(errors);
  return snapshot;
}

Result<tasks::DesktopSnapshot> SettingsOperations::select_character(
    const app_controller::SelectCharacterRequest& request) {
  NUVEL_TRY(selection, nuvel::characters::select_character(request.character_id));
  // From here on the choice is stored. The runtime takes its character from the handoff it starts with, so
  // a running one starts again (with its session) to speak as the new character.
  RuntimeRestart restart = settings::restart_runtime_after_settings(*parts_.runtime, request.resources);
  NUVEL_TRY(character,
            app_controller::build_character_update(*parts_.store, selection.character.id, std::nullopt));
  tasks::DesktopSnapshot snapshot;
  snapshot.characters = nuvel::characters::character_views();
  snapshot.active_character = selection.character.id;
  snapshot.character_state = std::move(character);
  snapshot.runtime_status = restart.status ? std::move(*restart.status) : parts_.runtime->read_status();
  snapshot.status = "Character selected";
  if (restart.error) snapshot.error = kVoiceSwitchFailedLead + *restart.error;
  return snapshot;
}

Result<tasks::DesktopSnapshot> SettingsOperations::load_settings_extras() {
  NUVEL_TRY(endpoints, nuvel::settings::list_audio_endpoints(*parts_.audio));
  const std::optional<records::SpeechModelStatus> model = speech_model_status();
  nuvel::diagnostics::RuntimeEvidence runtime{parts_.runtime->read_status().snapshot,
                                              sidecar::read_runtime_config()};
  NUVEL_TRY(summary, nuvel::diagnostics::summarize(runtime));
  tasks::DesktopSnapshot snapshot;
  if (model) {
    NUVEL_TRY(shown, tasks::to_desktop_json_speech_model(*model));
    snapshot.speech_model = std::move(shown);
  }
  snapshot.audio_endpoints = as_snapshot_part(std::move(endpoints));
  snapshot.diagnostics = tasks::DiagnosticsSummary{summary.logs_available};
  snapshot.status = "Settings ready";
  return snapshot;
}

Result<tasks::DesktopSnapshot> SettingsOperations::save_settings(
    app_controller::SaveSettingsRequest request) {
  Result<records::LauncherSettings> settings =
      records::LauncherSettings::from_value(std::move(request.settings));
  if (!settings) return fail("Settings are invalid: " + settings.error().message);
  NUVEL_TRY(saved, nuvel::settings::save_settings(*settings));
  // From here on the settings are stored, whatever happens next.
  RuntimeRestart restart = settings::restart_runtime_after_settings(*parts_.runtime, request.resources);
  NUVEL_TRY(character, character_state_for(*parts_.store, restart.status));
  NUVEL_TRY(shown, tasks::to_desktop_json_settings(std::move(saved)));

  tasks::DesktopSnapshot snapshot;
  snapshot.settings = std::move(shown);
  snapshot.character_state = std::move(character);
  snapshot.runtime_status = std::move(restart.status);
  if (restart.error) snapshot.error = kRestartFailedLead + *restart.error;
  snapshot.status =
      restart.restarted && !restart.error ? "Settings saved; Nuvel restarted" : "Settings saved";
  return snapshot;
}

Result<tasks::DesktopSnapshot> SettingsOperations::persist_split_ratio(
    app_controller::PersistSplitRatioRequest request) {
  // A position that is not a number is refused by the settings' own check.
  const double ratio = request.split_ratio.value_or(std::numeric_limits<double>::quiet_NaN());
  return saved_alone(nuvel::settings::persist_split_ratio(ratio), "Layout divider saved");
}

Result<tasks::DesktopSnapshot> SettingsOperations::record_open_mic_consent() {
  return saved_alone(nuvel::settings::record_open_mic_consent(), "Open microphone allowed");
}

}  // namespace nuvel::desktop::settings
