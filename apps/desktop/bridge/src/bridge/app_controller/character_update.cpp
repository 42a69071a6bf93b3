/*
 * Builds a character state from the local store and an optional emotion word, and shows a
 * character state through the controller. Building touches no controller object and ends with the
 * record's own validation. Applying writes the mouth values and the model, then keeps the state as
 * the current one. The finished state is all that passes between the two halves, so it can be
 * built on a worker and handed to the GUI thread.
 */
#include "bridge/app_controller/character_update.hpp"

#include <array>
#include <atomic>
#include <utility>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/qt_text.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "support/time_format.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using runtime_control::CharacterPhysicsQuality;
using runtime_control::CharacterState;
using runtime_control::Emotion;

// fetch_add returns the value before the addition, so the first build of a process gets 1 and the
// next 2. A build that then fails validation has used up its number, so gaps are normal.
std::atomic<std::uint64_t> next_sequence{1};

// Falls back to balanced at each step: unreadable settings, a failed conversion, a missing or
// non-text entry, or a word it does not know. A bad setting therefore cannot stop a character
// state from being built.
CharacterPhysicsQuality stored_physics_quality(LocalStore& store) {
  Result<records::LauncherSettingsSnapshot> settings = store.load_settings();
  if (!settings) return CharacterPhysicsQuality::balanced;
  Result<json::Value> converted = tasks::to_desktop_json_settings(std::move(*settings));
  if (!converted) return CharacterPhysicsQuality::balanced;
  const json::Value* inner = converted->find("settings");
  const json::Value* quality = inner != nullptr ? inner->find("physicsQuality") : nullptr;
  if (quality == nullptr || !quality->is_string()) return CharacterPhysicsQuality::balanced;
  if (quality->as_string() == "battery_saver") return CharacterPhysicsQuality::battery_saver;
  if (quality->as_string() == "high") return CharacterPhysicsQuality::high;
  return CharacterPhysicsQuality::balanced;
}

}  // namespace

// Emotion and expression are chosen separately. " Joy " gives the emotion joy and the expression
// "joy"; "Wink" matches no table entry, so the emotion stays neutral but the expression is "wink";
// "neutral" or blank text gives neutral and no expression.
EmotionChoice emotion_from_text(std::optional<std::string_view> emotion_text) {
  if (!emotion_text) return {};
  const std::string word = util::to_lower_ascii(util::trim_unicode_whitespace(*emotion_text));
  static constexpr std::array<std::pair<std::string_view, Emotion>, 6> kNamed = {{
      {"joy", Emotion::joy},
      {"fear", Emotion::fear},
      {"anger", Emotion::anger},
      {"disgust", Emotion::disgust},
      {"sadness", Emotion::sadness},
      {"surprise", Emotion::surprise},
  }};
  EmotionChoice choice;
  for (const auto& [name, emotion] : kNamed) {
    if (word == name) choice.emotion = emotion;
  }
  if (!word.empty() && word != "neutral") choice.expression = word;
  return choice;
}

// The asset revision comes from the store's active character while the id is the caller's, so pass
// the active character's id or the two will not belong together.
Result<CharacterState> build_character_update(LocalStore& store, std::string_view character_id,
                                              std::optional<std::string_view> emotion_text) {
  Result<json::Value> active = tasks::to_desktop_json_character(store.active_character());
  if (!active) return active.error();
  const json::Value* version = active->find("version");
  // An entry without a version (an empty one included) has an unknown revision, never an empty one that the
  // state's own check would refuse.
  std::string asset_revision = version != nullptr && version->is_string() && !version->as_string().empty()
                                   ? version->as_string()
                                   : "unknown";

  CharacterState state;
  state.schema_version = runtime_control::kCharacterStateSchemaVersion;
  state.physics_quality = stored_physics_quality(store);
  EmotionChoice choice = emotion_from_text(emotion_text);
  state.observed_at_ms = util::saturate_u64(util::now_unix_ms());
  // Taken after the conversion that can return early, so a failure there uses no number.
  state.sequence = next_sequence.fetch_add(1);
  state.character_id = std::string(character_id);
  state.asset_revision = std::move(asset_revision);
  state.emotion = choice.emotion;
  state.expression = std::move(choice.expression);
  // The mouth starts closed and carries the same time as the state itself.
  state.mouth = runtime_control::MouthState{0, 0, state.observed_at_ms};
  state.motion = "idle";
  state.visible = true;
  state.scale = 1.0F;
  state.interaction_mode = runtime_control::InteractionMode::interactive;
  if (std::optional<runtime_control::CharacterStateError> broken = state.validate()) {
    return fail("Character state is invalid: " + std::string(runtime_control::to_string(*broken)));
  }
  return state;
}

void apply_character_state(AppController& controller, CharacterState state) {
  AppControllerState& controller_state = controller.state();
  const tasks::TtsStatus voice = controller_state.services.voice->status_snapshot();
  // Loading counts as speaking too. A state built here has a closed mouth, so using it during a
  // reply would shut the mouth until the next meter value.
  const bool speaking = voice.state == tasks::TtsState::loading || voice.state == tasks::TtsState::playing;
  controller.setMouthOpen(static_cast<double>(speaking ? voice.mouth_open : state.mouth.open));
  controller.setMouthForm(static_cast<double>(speaking ? voice.mouth_form : state.mouth.form));
  // The model may not be assigned yet; the mouth values are set and the state is kept all the
  // same.
  if (models::CharacterStateModel* model = controller_state.characterState) {
    model->setEmotion(qt_text(json::enum_text(state.emotion)));
    model->setPhysicsQuality(qt_text(json::enum_text(state.physics_quality)));
    model->setScale(static_cast<double>(state.scale));
    model->setVisible(state.visible);
  }
  // Comes last because the move empties `state`, which the lines above still read.
  controller_state.current_character_state = std::move(state);
}

}  // namespace nuvel::desktop::app_controller
