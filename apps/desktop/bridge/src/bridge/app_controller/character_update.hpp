// The character state the desktop itself builds (after the settings were saved, a character was chosen,
// the launcher refreshed, or a typed chat reply arrived) and the one place any character state reaches the
// mouth values and the character-state model.
//
// Threading: build_character_update on any worker thread (its sequence counter is one process-wide atomic,
// so concurrent builds get distinct numbers); apply_character_state on the GUI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_controller/services.hpp"
#include "runtime_protocol/character_state.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::app_controller {

class AppController;

// A checked state for the character: the active character's version as its asset revision ("unknown"
// without one), the stored physics quality (balanced when the settings cannot be read), the emotion and
// expression from `emotion_text` (trimmed, ASCII capitals made small; one of the six emotion words gives
// that emotion, anything else neutral; the expression is that word unless it is empty or "neutral"), the
// next sequence number and now. Errors: the conversion's text, or "Character state is invalid: " with the
// first rule the record breaks.
Result<runtime_control::CharacterState> build_character_update(LocalStore& store,
                                                               std::string_view character_id,
                                                               std::optional<std::string_view> emotion_text);

// The emotion and expression an emotion text selects.
struct EmotionChoice {
  runtime_control::Emotion emotion = runtime_control::Emotion::neutral;
  std::optional<std::string> expression;
};
EmotionChoice emotion_from_text(std::optional<std::string_view> emotion_text);

// Shows the state: the mouth follows the voice player's meter while it loads or plays a reply and the
// state's mouth otherwise; the model takes the emotion, physics quality, scale and visibility. The state
// is kept as the current one.
void apply_character_state(AppController& controller, runtime_control::CharacterState state);

}  // namespace nuvel::desktop::app_controller
