/*
 * Decides whether a character record may be used and names the first rule it breaks. validate()
 * checks the members in a fixed order and returns at the first failure, so a record that breaks
 * several rules reports just the earliest. Two helpers hold the rules that several members share,
 * one for text and one for floats bounded on both sides of zero. validation_code() and to_string()
 * turn the outcome into a number and a name.
 */
#include "runtime_protocol/character_state.hpp"

#include <cmath>

#include "support/utf8.hpp"

namespace nuvel::runtime_control {
namespace {

// Not blank after trimming, at most `max_bytes` of the untrimmed text, and no control character.
bool is_valid_label(std::string_view text, std::size_t max_bytes) {
  return !util::is_blank(text) && text.size() <= max_bytes && !util::contains_control_char(text);
}

// NaN fails every comparison, so it breaks each of these ranges.
bool within_magnitude(float value, float max_magnitude) {
  return std::isfinite(value) && std::fabs(value) <= max_magnitude;
}

}  // namespace

std::string_view to_string(CharacterStateError error) {
  switch (error) {
    case CharacterStateError::UnsupportedSchemaVersion:
      return "UnsupportedSchemaVersion";
    case CharacterStateError::InvalidSequence:
      return "InvalidSequence";
    case CharacterStateError::InvalidTimestamp:
      return "InvalidTimestamp";
    case CharacterStateError::InvalidCharacterId:
      return "InvalidCharacterId";
    case CharacterStateError::InvalidAssetRevision:
      return "InvalidAssetRevision";
    case CharacterStateError::InvalidExpression:
      return "InvalidExpression";
    case CharacterStateError::InvalidMotion:
      return "InvalidMotion";
    case CharacterStateError::InvalidMouth:
      return "InvalidMouth";
    case CharacterStateError::InvalidGaze:
      return "InvalidGaze";
    case CharacterStateError::InvalidScale:
      return "InvalidScale";
    case CharacterStateError::InvalidPosition:
      return "InvalidPosition";
  }
  // Reached only by a number cast to the enumeration that matches no enumerator.
  return "InvalidCharacterState";
}

std::optional<CharacterStateError> CharacterState::validate() const {
  if (schema_version != kCharacterStateSchemaVersion) return CharacterStateError::UnsupportedSchemaVersion;
  if (sequence == 0) return CharacterStateError::InvalidSequence;
  // A part may be older than the record but not newer: with observed_at_ms 1000, a mouth time of 0
  // or 1000 passes and 1001 fails.
  if (observed_at_ms == 0 || mouth.updated_at_ms > observed_at_ms ||
      (gaze && gaze->updated_at_ms > observed_at_ms))
    return CharacterStateError::InvalidTimestamp;
  if (!is_valid_label(character_id, kMaxCharacterStateIdBytes))
    return CharacterStateError::InvalidCharacterId;
  if (!is_valid_label(asset_revision, kMaxCharacterStateIdBytes))
    return CharacterStateError::InvalidAssetRevision;
  if (expression && !is_valid_label(*expression, kMaxCharacterStateLabelBytes))
    return CharacterStateError::InvalidExpression;
  if (motion && !is_valid_label(*motion, kMaxCharacterStateLabelBytes))
    return CharacterStateError::InvalidMotion;
  // Negative zero compares equal to zero and so counts as closed.
  if (!(mouth.open >= 0.0F && mouth.open <= 1.0F) || !within_magnitude(mouth.form, 1.0F))
    return CharacterStateError::InvalidMouth;
  if (gaze && (!within_magnitude(gaze->x, 1.0F) || !within_magnitude(gaze->y, 1.0F)))
    return CharacterStateError::InvalidGaze;
  // Written as a negated range so that NaN fails; asking for below the minimum or above the
  // maximum would let it through.
  if (!(scale >= kMinCharacterScale && scale <= kMaxCharacterScale)) return CharacterStateError::InvalidScale;
  if (!within_magnitude(position.x, kMaxCharacterPositionMagnitude) ||
      !within_magnitude(position.y, kMaxCharacterPositionMagnitude))
    return CharacterStateError::InvalidPosition;
  return std::nullopt;
}

// Zero is a failure here (UnsupportedSchemaVersion), and InvalidMouth gives 7. A twelfth error
// kind would take index 11 and collide with the valid code.
std::uint8_t validation_code(const CharacterState& state) {
  const auto error = state.validate();
  return error ? static_cast<std::uint8_t>(*error) : kCharacterStateValidCode;
}

}  // namespace nuvel::runtime_control
