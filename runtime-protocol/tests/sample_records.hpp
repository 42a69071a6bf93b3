// Valid records for the protocol tests, each a starting point that one case changes.
#pragma once

#include <string>

#include "runtime_protocol/character_state.hpp"
#include "runtime_protocol/runtime_control.hpp"

namespace nuvel::runtime_control::testing {

inline const std::string kRequestId = "0123456789abcdef0123456789abcdef";

// The character state the runtime publishes after start for the character "hiyori".
inline CharacterState sample_state() {
  CharacterState state;
  state.sequence = 1;
  state.observed_at_ms = 1'767'225'600'000;
  state.character_id = "hiyori";
  state.asset_revision = "legacy_runtime_v1";
  state.emotion = Emotion::joy;
  state.mouth = MouthState{0.52F, -0.25F, 1'767'225'600'000};
  state.physics_quality = CharacterPhysicsQuality::high;
  return state;
}

inline RuntimeCompletedTurn sample_turn() {
  RuntimeCompletedTurn turn;
  turn.turn_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  turn.user_text = "What time is it?";
  turn.assistant_text = "It is nine.";
  turn.completion_status = "completed";
  return turn;
}

inline RuntimeEventEnvelope event_envelope(RuntimeEvent event, std::uint64_t sequence = 1) {
  return RuntimeEventEnvelope{kControlSchemaVersion, sequence, std::move(event)};
}

inline RuntimeCommandEnvelope command_envelope(RuntimeCommand command, std::string request_id = kRequestId) {
  return RuntimeCommandEnvelope{kControlSchemaVersion, std::move(request_id), std::move(command)};
}

}  // namespace nuvel::runtime_control::testing
