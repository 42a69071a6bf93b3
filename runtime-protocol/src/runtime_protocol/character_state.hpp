// The character's pose and mood as one self-contained record, shared by both programs: the runtime fills it
// and sends it inside the `character_state` event; the desktop reads it and applies it to the drawn
// character. This unit holds the record, its enumerations, its validation and its JSON form (members in
// declared order; 32-bit floats written as their shortest text; "expression", "gaze" and "motion" written as
// null when empty; unknown members refused when read).
//
// Threading: plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/json.hpp"

namespace nuvel::runtime_control {

inline constexpr std::uint32_t kCharacterStateSchemaVersion = 1;
inline constexpr std::size_t kMaxCharacterStateIdBytes = 128;    // "characterId" and "assetRevision"
inline constexpr std::size_t kMaxCharacterStateLabelBytes = 96;  // "expression" and "motion"
inline constexpr float kMinCharacterScale = 0.1F;
inline constexpr float kMaxCharacterScale = 4.0F;
inline constexpr float kMaxCharacterPositionMagnitude = 65536.0F;

enum class Emotion : std::uint8_t { neutral, anger, disgust, sadness, joy, fear, surprise };

// Not the desktop settings' physics quality: the same words in another index order.
enum class CharacterPhysicsQuality : std::uint8_t { battery_saver, balanced, high };

enum class InteractionMode : std::uint8_t { interactive, click_through, hidden };

struct MouthState {
  float open = 0;  // 0 closed to 1 fully open
  float form = 0;  // -1 to 1, the mouth's shape
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const MouthState&, const MouthState&) = default;
};

struct GazeTarget {
  float x = 0;
  float y = 0;
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const GazeTarget&, const GazeTarget&) = default;
};

struct CharacterPosition {
  float x = 0;
  float y = 0;

  friend bool operator==(const CharacterPosition&, const CharacterPosition&) = default;
};

// The validation's error kinds, in the order the rules are checked.
enum class CharacterStateError : std::uint8_t {
  UnsupportedSchemaVersion,
  InvalidSequence,
  InvalidTimestamp,
  InvalidCharacterId,
  InvalidAssetRevision,
  InvalidExpression,
  InvalidMotion,
  InvalidMouth,
  InvalidGaze,
  InvalidScale,
  InvalidPosition,
};

// The number of a validation result where one is needed as a number: the error kind's index, and this for
// a valid record.
inline constexpr std::uint8_t kCharacterStateValidCode = 11;

// The error kind's name, such as "InvalidMouth".
std::string_view to_string(CharacterStateError error);

struct CharacterState {
  std::uint32_t schema_version = kCharacterStateSchemaVersion;
  std::uint64_t sequence = 0;
  std::uint64_t observed_at_ms = 0;  // Unix milliseconds
  std::string character_id;
  std::string asset_revision;
  Emotion emotion = Emotion::neutral;
  std::optional<std::string> expression;
  MouthState mouth;
  std::optional<GazeTarget> gaze;
  CharacterPhysicsQuality physics_quality = CharacterPhysicsQuality::balanced;
  std::optional<std::string> motion;
  bool visible = true;
  float scale = 1.0F;
  CharacterPosition position;
  InteractionMode interaction_mode = InteractionMode::interactive;

  // The first rule the record breaks, in the order of CharacterStateError, or nothing when it is valid.
  // A float that is not finite breaks its member's rule.
  std::optional<CharacterStateError> validate() const;

  friend bool operator==(const CharacterState&, const CharacterState&) = default;
};

// validate() as a number: 0 to 10 for the error kinds, kCharacterStateValidCode for a valid record.
std::uint8_t validation_code(const CharacterState& state);

}  // namespace nuvel::runtime_control

namespace nuvel::json {

template <>
struct EnumDef<runtime_control::Emotion> {
  static constexpr std::array<std::string_view, 7> texts{"neutral", "anger", "disgust", "sadness",
                                                         "joy",     "fear",  "surprise"};
};

template <>
struct EnumDef<runtime_control::CharacterPhysicsQuality> {
  static constexpr std::array<std::string_view, 3> texts{"battery_saver", "balanced", "high"};
};

template <>
struct EnumDef<runtime_control::InteractionMode> {
  static constexpr std::array<std::string_view, 3> texts{"interactive", "click_through", "hidden"};
};

// The enumerations of the character state live only inside runtime events, whose reader also takes the
// single-key map form with an empty object as its value ({"joy": {}}), not only with null.
template <JsonEnum E>
struct RuntimeEventEnumCodec {
  static constexpr auto& texts = EnumDef<E>::texts;
  static std::string expecting() { return "string or map"; }
  static std::string_view text_of(E e) { return texts[static_cast<std::size_t>(e)]; }
  static ReadResult<E> read_text(TextReader& in) {
    auto value = in.parse_value();
    if (!value) return value.error();
    auto e = read_event_enum<E>(*value);
    if (!e) return in.fix(e.error());
    return *e;
  }
  static ReadResult<E> read_value(const Value& v) { return read_event_enum<E>(v); }
  static void write(Writer& out, E e) { out.string(text_of(e)); }
  static Result<Value> to_value(E e) { return Value(text_of(e)); }
};

template <>
struct Codec<runtime_control::Emotion> : RuntimeEventEnumCodec<runtime_control::Emotion> {};
template <>
struct Codec<runtime_control::CharacterPhysicsQuality>
    : RuntimeEventEnumCodec<runtime_control::CharacterPhysicsQuality> {};
template <>
struct Codec<runtime_control::InteractionMode> : RuntimeEventEnumCodec<runtime_control::InteractionMode> {};

template <>
struct RecordDef<runtime_control::MouthState> {
  using R = runtime_control::MouthState;
  static constexpr std::string_view name = "MouthState";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(required("open", &R::open), required("form", &R::form),
                                                 required("updatedAtMs", &R::updated_at_ms));
};

template <>
struct RecordDef<runtime_control::GazeTarget> {
  using R = runtime_control::GazeTarget;
  static constexpr std::string_view name = "GazeTarget";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::make_tuple(required("x", &R::x), required("y", &R::y), required("updatedAtMs", &R::updated_at_ms));
};

template <>
struct RecordDef<runtime_control::CharacterPosition> {
  using R = runtime_control::CharacterPosition;
  static constexpr std::string_view name = "CharacterPosition";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(required("x", &R::x), required("y", &R::y));
};

template <>
struct RecordDef<runtime_control::CharacterState> {
  using R = runtime_control::CharacterState;
  static constexpr std::string_view name = "CharacterState";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &R::schema_version), required("sequence", &R::sequence),
      required("observedAtMs", &R::observed_at_ms), required("characterId", &R::character_id),
      required("assetRevision", &R::asset_revision), required("emotion", &R::emotion),
      optional("expression", &R::expression), required("mouth", &R::mouth), optional("gaze", &R::gaze),
      required("physicsQuality", &R::physics_quality), optional("motion", &R::motion),
      required("visible", &R::visible), required("scale", &R::scale), required("position", &R::position),
      required("interactionMode", &R::interaction_mode));
};

}  // namespace nuvel::json
