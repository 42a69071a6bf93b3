/*
 * Pins down how a character state is checked and how it travels as JSON. The validation tests
 * start from the valid record of `sample_state()`, change it and compare the first broken rule
 * with the expected kind, once as an optional error and once as a number. The JSON tests compare
 * the written text byte for byte, read it back into an equal record, and feed hand-written texts
 * to the reader to fix what it accepts. Validation and reading are tested apart: the JSON tests
 * never call `validate()`, so a text being accepted here says nothing about the ranges of its
 * values.
 */
#include "runtime_protocol/character_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "sample_records.hpp"
#include "support/json.hpp"

namespace nuvel::runtime_control {
namespace {

using testing::sample_state;
using E = CharacterStateError;

// One row of the validation table: a change made to a valid state, and the outcome that change
// must produce.
struct CharacterValidationCase {
  const char* name;
  std::function<void(CharacterState&)> change;
  // The first rule broken after the change; empty means the changed state must still be valid.
  std::optional<CharacterStateError> expected;
};

// Most rows break a single rule, so the kind reported can come from that rule alone. The rows that
// break several rules at once fix the order of the checks. Limits are tested from both sides, such
// as 128 bytes accepted and 129 refused for `characterId`, or 96 and 97 for `expression`.
TEST(CharacterStateValidation, ReportsTheFirstBrokenRuleInOrder) {
  // NaN compares false with every number, so a range check written as "below the minimum or above
  // the maximum" would let it through. The NaN rows catch a check rewritten that way.
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const CharacterValidationCase cases[] = {
      {"the sample is valid", [](CharacterState&) {}, std::nullopt},
      {"schema 2 wins over every other broken rule",
       [](CharacterState& s) {
         // Five members are made invalid together, and only the schema version may be reported.
         // This holds the version check in first place, ahead of the sequence, time, id and scale
         // checks.
         s.schema_version = 2;
         s.sequence = 0;
         s.observed_at_ms = 0;
         s.character_id = "";
         s.scale = 0;
       },
       E::UnsupportedSchemaVersion},
      {"sequence 0", [](CharacterState& s) { s.sequence = 0; }, E::InvalidSequence},
      {"observedAtMs 0",
       [](CharacterState& s) {
         // The mouth's time is set to 0 as well. Otherwise it would lie after `observed_at_ms` and
         // give the same InvalidTimestamp through the ordering rule, and the row would no longer
         // prove that 0 itself is refused.
         s.observed_at_ms = 0;
         s.mouth.updated_at_ms = 0;
       },
       E::InvalidTimestamp},
      {"observedAtMs equal to mouth.updatedAtMs is valid",
       [](CharacterState& s) { s.mouth.updated_at_ms = s.observed_at_ms; }, std::nullopt},
      {"observedAtMs one millisecond before mouth.updatedAtMs",
       [](CharacterState& s) { s.mouth.updated_at_ms = s.observed_at_ms + 1; }, E::InvalidTimestamp},
      {"observedAtMs before gaze.updatedAtMs",
       [](CharacterState& s) {
         // The coordinates are in range, so the time one millisecond after the observation is the
         // only thing wrong with this gaze.
         s.gaze = GazeTarget{0, 0, s.observed_at_ms + 1};
       },
       E::InvalidTimestamp},
      {"gaze at observedAtMs is valid",
       [](CharacterState& s) {
         // Both coordinates sit on their limits and the time equals the observation, which shows
         // that these three bounds are inclusive.
         s.gaze = GazeTarget{1, -1, s.observed_at_ms};
       },
       std::nullopt},
      {"characterId of 128 bytes", [](CharacterState& s) { s.character_id = std::string(128, 'a'); },
       std::nullopt},
      {"characterId of 129 bytes", [](CharacterState& s) { s.character_id = std::string(129, 'a'); },
       E::InvalidCharacterId},
      {"characterId with upper case, dots and inner blanks",
       [](CharacterState& s) { s.character_id = "Hiyori v2.1"; }, std::nullopt},
      {"characterId of blanks only", [](CharacterState& s) { s.character_id = " \t\xE3\x80\x80"; },
       E::InvalidCharacterId},
      {"characterId with a line feed", [](CharacterState& s) { s.character_id = "hi\nyori"; },
       E::InvalidCharacterId},
      {"characterId with U+0085", [](CharacterState& s) { s.character_id = "hi\xC2\x85yori"; },
       E::InvalidCharacterId},
      {"assetRevision empty", [](CharacterState& s) { s.asset_revision = ""; }, E::InvalidAssetRevision},
      {"assetRevision of 129 bytes", [](CharacterState& s) { s.asset_revision = std::string(129, 'r'); },
       E::InvalidAssetRevision},
      {"expression of 96 bytes", [](CharacterState& s) { s.expression = std::string(96, 'e'); },
       std::nullopt},
      {"expression of 97 bytes", [](CharacterState& s) { s.expression = std::string(97, 'e'); },
       E::InvalidExpression},
      {"expression empty", [](CharacterState& s) { s.expression = ""; }, E::InvalidExpression},
      {"expression with a tab", [](CharacterState& s) { s.expression = "smile\t"; }, E::InvalidExpression},
      {"motion empty", [](CharacterState& s) { s.motion = ""; }, E::InvalidMotion},
      {"motion of 97 bytes", [](CharacterState& s) { s.motion = std::string(97, 'm'); }, E::InvalidMotion},
      {"mouth.open 0", [](CharacterState& s) { s.mouth.open = 0.0F; }, std::nullopt},
      {"mouth.open negative zero", [](CharacterState& s) { s.mouth.open = -0.0F; }, std::nullopt},
      {"mouth.open 1", [](CharacterState& s) { s.mouth.open = 1.0F; }, std::nullopt},
      {"mouth.open -0.01", [](CharacterState& s) { s.mouth.open = -0.01F; }, E::InvalidMouth},
      {"mouth.open 1.01", [](CharacterState& s) { s.mouth.open = 1.01F; }, E::InvalidMouth},
      {"mouth.open NaN", [=](CharacterState& s) { s.mouth.open = kNan; }, E::InvalidMouth},
      {"mouth.form -1", [](CharacterState& s) { s.mouth.form = -1.0F; }, std::nullopt},
      {"mouth.form -1.01", [](CharacterState& s) { s.mouth.form = -1.01F; }, E::InvalidMouth},
      {"mouth.form NaN", [=](CharacterState& s) { s.mouth.form = kNan; }, E::InvalidMouth},
      {"gaze x 1.5",
       [](CharacterState& s) {
         // The time is valid here, so the x coordinate above 1 is what gives InvalidGaze.
         s.gaze = GazeTarget{1.5F, 0, s.observed_at_ms};
       },
       E::InvalidGaze},
      {"gaze y NaN",
       [=](CharacterState& s) {
         s.gaze = GazeTarget{0, kNan, s.observed_at_ms};
       },
       E::InvalidGaze},
      {"scale 0.1", [](CharacterState& s) { s.scale = 0.1F; }, std::nullopt},
      {"scale 4", [](CharacterState& s) { s.scale = 4.0F; }, std::nullopt},
      {"scale 0.09", [](CharacterState& s) { s.scale = 0.09F; }, E::InvalidScale},
      {"scale 4.01", [](CharacterState& s) { s.scale = 4.01F; }, E::InvalidScale},
      {"scale NaN", [=](CharacterState& s) { s.scale = kNan; }, E::InvalidScale},
      {"position (65536, -65536)",
       [](CharacterState& s) {
         // Both ends of the position range are inclusive: 65536 on one axis and -65536 on the
         // other are accepted together.
         s.position = {65536.0F, -65536.0F};
       },
       std::nullopt},
      {"position (65536.5, 0)",
       [](CharacterState& s) {
         // A float holds 65536.5 exactly, so the value is really above the limit and does not
         // round back to 65536.
         s.position = {65536.5F, 0.0F};
       },
       E::InvalidPosition},
      {"position y infinite",
       [=](CharacterState& s) {
         s.position = {0.0F, kInfinity};
       },
       E::InvalidPosition},
      {"invalid expression and invalid mouth give the expression",
       [](CharacterState& s) {
         // Two broken rules again: the empty expression must be reported before the mouth opening
         // of 2, so the text checks may not be moved behind the mouth check.
         s.expression = "";
         s.mouth.open = 2.0F;
       },
       E::InvalidExpression},
  };
  for (const auto& c : cases) {
    // Each row gets its own fresh state, so a change made by one row cannot leak into the next.
    CharacterState state = sample_state();
    c.change(state);
    EXPECT_EQ(state.validate(), c.expected) << c.name;
    // The numeric form must agree with the optional one: a row expecting InvalidMouth needs code
    // 7, and a row expecting no error needs `kCharacterStateValidCode`, which is 11.
    const std::uint8_t code = c.expected ? static_cast<std::uint8_t>(*c.expected) : kCharacterStateValidCode;
    EXPECT_EQ(validation_code(state), code) << c.name;
  }
}

// Inserting or reordering kinds shifts these numbers and fails here. The code for a valid state is
// one above InvalidPosition, 10, so a new kind added after it would collide with 11 unless that
// constant moves too.
TEST(CharacterStateValidation, NumbersOfTheKindsFollowTheirOrder) {
  EXPECT_EQ(static_cast<int>(E::UnsupportedSchemaVersion), 0);
  EXPECT_EQ(static_cast<int>(E::InvalidMouth), 7);
  EXPECT_EQ(static_cast<int>(E::InvalidPosition), 10);
  EXPECT_EQ(kCharacterStateValidCode, 11);
  EXPECT_EQ(to_string(E::InvalidGaze), "InvalidGaze");
}

// The comparison is on exact text, so member order, the absence of spaces and the form of numbers
// all count. Empty optional members must appear as null, and whole floats keep a decimal part, as
// in `"scale":1.0`.
TEST(CharacterStateJson, IsWrittenWithEveryMemberInDeclaredOrder) {
  const struct {
    const char* name;
    CharacterState state;
    std::string expected;
  } cases[] = {
      {"empty optional members are null", sample_state(),
       R"({"schemaVersion":1,"sequence":1,"observedAtMs":1767225600000,"characterId":"hiyori",)"
       R"("assetRevision":"legacy_runtime_v1","emotion":"joy","expression":null,)"
       R"("mouth":{"open":0.52,"form":-0.25,"updatedAtMs":1767225600000},"gaze":null,)"
       R"("physicsQuality":"high","motion":null,"visible":true,"scale":1.0,"position":{"x":0.0,"y":0.0},)"
       R"("interactionMode":"interactive"})"},
      {"every member filled",
       [] {
         // Fills the optional members and moves the enumerations off the sample's values, so that
         // a member left out by the writer or mixed up by the reader shows in this case.
         CharacterState s = sample_state();
         s.emotion = Emotion::surprise;
         s.expression = "wink";
         s.gaze = GazeTarget{0.1F, -1.0F, 5};
         s.physics_quality = CharacterPhysicsQuality::battery_saver;
         s.motion = "idle_02";
         s.visible = false;
         // 0.1F widened to a double is about 0.10000000149, yet the expected text is `0.1`: floats
         // must be written with the short digits that read back to the same float.
         s.scale = 0.1F;
         s.position = {-65536.0F, 12.5F};
         s.interaction_mode = InteractionMode::click_through;
         return s;
       }(),
       R"({"schemaVersion":1,"sequence":1,"observedAtMs":1767225600000,"characterId":"hiyori",)"
       R"("assetRevision":"legacy_runtime_v1","emotion":"surprise","expression":"wink",)"
       R"("mouth":{"open":0.52,"form":-0.25,"updatedAtMs":1767225600000},)"
       R"("gaze":{"x":0.1,"y":-1.0,"updatedAtMs":5},"physicsQuality":"battery_saver","motion":"idle_02",)"
       R"("visible":false,"scale":0.1,"position":{"x":-65536.0,"y":12.5},"interactionMode":"click_through"})"},
  };
  for (const auto& c : cases) {
    const std::string text = json::write_compact(c.state);
    EXPECT_EQ(text, c.expected) << c.name;
    auto back = json::read<CharacterState>(text);
    // The result is dereferenced on the next line, so a failed read has to end the test here; the
    // message names the case and the reader's complaint.
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.state) << c.name;
  }
}

TEST(CharacterStateJson, ReaderRefusesUnknownMembersAndTakesMissingOptionalOnes) {
  // An unfinished object: each text that uses it adds the remaining members and the closing brace.
  // It leaves out `expression`, `gaze` and `motion`, places members out of declared order, and
  // gives whole numbers such as `"scale":1` for float members, which the accepted cases show to be
  // allowed.
  const std::string head =
      R"({"schemaVersion":1,"sequence":1,"observedAtMs":9,"characterId":"c","assetRevision":"r",)"
      R"("mouth":{"open":0,"form":0,"updatedAtMs":9},"visible":true,"scale":1,"position":{"x":0,"y":0},)";
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"enumerations as strings, optional members missing",
       head + R"("emotion":"joy","physicsQuality":"high","interactionMode":"hidden"})", true},
      {"enumerations as single-key maps with null or {}",
       head + R"("emotion":{"joy":null},"physicsQuality":{"high":{}},"interactionMode":{"hidden":null}})",
       true},
      {"enumeration in another letter case",
       head + R"("emotion":"Joy","physicsQuality":"high","interactionMode":"hidden"})", false},
      {"enumeration map with a non-empty value",
       head + R"("emotion":{"joy":{"a":1}},"physicsQuality":"high","interactionMode":"hidden"})", false},
      {"enumeration map with two keys",
       head + R"("emotion":{"joy":null,"fear":null},"physicsQuality":"high","interactionMode":"hidden"})",
       false},
      {"enumeration as a number", head + R"("emotion":4,"physicsQuality":"high","interactionMode":"hidden"})",
       false},
      {"unknown member",
       head + R"("emotion":"joy","physicsQuality":"high","interactionMode":"hidden","mood":"x"})", false},
      {"unknown member in the mouth",
       R"({"schemaVersion":1,"sequence":1,"observedAtMs":9,"characterId":"c","assetRevision":"r",)"
       R"("mouth":{"open":0,"form":0,"updatedAtMs":9,"width":1},"visible":true,"scale":1,)"
       R"("position":{"x":0,"y":0},"emotion":"joy","physicsQuality":"high","interactionMode":"hidden"})",
       false},
      {"required member missing", head + R"("emotion":"joy","physicsQuality":"high"})", false},
      {"member given twice",
       head + R"("emotion":"joy","emotion":"joy","physicsQuality":"high","interactionMode":"hidden"})",
       false},
  };
  for (const auto& c : cases) {
    auto state = json::read<CharacterState>(c.text);
    EXPECT_EQ(static_cast<bool>(state), c.accepted) << c.name;
    // Members can be looked at only after a successful read. Both accepted texts set the
    // interaction mode to hidden, one as a string and one as a single-key map, so the same
    // expectations serve both; the missing optional members must come out empty.
    if (state) {
      EXPECT_EQ(state->expression, std::nullopt) << c.name;
      EXPECT_EQ(state->gaze, std::nullopt) << c.name;
      EXPECT_EQ(state->interaction_mode, InteractionMode::hidden) << c.name;
    }
  }
}

// Checks the index and the text of the same value together, so moving `battery_saver` away from
// index 0 fails here even if its text stays right.
TEST(CharacterStateJson, PhysicsQualityIndexOrderIsItsOwn) {
  EXPECT_EQ(static_cast<int>(CharacterPhysicsQuality::battery_saver), 0);
  EXPECT_EQ(json::enum_text(CharacterPhysicsQuality::battery_saver), "battery_saver");
  EXPECT_EQ(json::enum_text(Emotion::surprise), "surprise");
}

}  // namespace
}  // namespace nuvel::runtime_control
