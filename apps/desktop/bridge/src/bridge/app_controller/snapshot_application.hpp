// Where every result of a controller command reaches the user interface: apply_snapshot writes a
// tasks::DesktopSnapshot into the models and the controller's properties in one fixed order (QML sees the
// change signals in that order), and the smaller appliers write the character list, the chat history, the
// voice playback model and the required-files and update models. A JSON part that lacks a member, or holds
// one of another type, gives that member's default; a missing model skips its writes and nothing else.
//
// An auth part that is not signed in ends the session: it cancels the chat, voice playback, shop, rewards
// and account-resources work, stops the voice, and clears what belonged to the account (rewards, resources,
// chat history, owned items).
//
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "bridge/app_controller/operation_domain.hpp"
#include "bridge/tasks/desktop_snapshot.hpp"
#include "desktop_records/model_forms.hpp"
#include "desktop_records/runtime_status.hpp"

namespace nuvel::desktop::app_controller {

class AppController;

void apply_snapshot(AppController& controller, tasks::DesktopSnapshot snapshot, OperationDomain domain);
// Each entry's name becomes its display name before the list reaches the characters model.
void apply_characters(AppController& controller, std::vector<records::CharacterEntry> characters);
void apply_history(AppController& controller, tasks::ChatHistory history);
void apply_tts_model(AppController& controller, const tasks::TtsStatus& status);
// The voice player's status read by a command: the playback model, and the mouth while a reply is spoken.
void apply_tts_status(AppController& controller, const tasks::TtsStatus& status);
// The part of a runtime status that reaches the character: its reported character state.
void apply_runtime_status(AppController& controller, records::RuntimeStatus status);

// One state of a required-files or update run as its model shows it. `version` is the update's available
// version; the required-files model has none.
struct ProgressView {
  QString state{};
  QString version{};
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_per_second = 0;
  std::uint64_t eta_seconds = 0;
  QString error{};
  QString status_message{};
};
enum class ProgressModel : std::uint8_t { content, app_update };
// Writes the view into the required-files or the update model, in the order of the model's properties;
// nothing without the model.
void update_progress_model(AppController& controller, ProgressModel model, const ProgressView& view);

// The word of a voice playback state: "idle", "loading", "playing", "failed".
QString tts_state_word(tasks::TtsState state);

}  // namespace nuvel::desktop::app_controller
