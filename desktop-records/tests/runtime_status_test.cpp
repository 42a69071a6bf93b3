/*
 * Checks the JSON form of a runtime status snapshot: a test fills a few fields, calls
 * to_json_value and compares either the whole compact text or single members looked up by key.
 * Keys come out in alphabetical order whatever order the fields were set in, so the full-text
 * comparisons also pin the exact set of keys. Unset parts and numbers that JSON cannot hold are
 * where the form is least obvious, and the tests concentrate there.
 */
#include "desktop_records/runtime_status.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::outcome;

TEST(RuntimeStatusForm, AbsentPartsAreNullButCrashLoopAndVisionSourceAlwaysPresent) {
  // Only the time, poll interval and crash loop limits are set below, so the other values in the
  // expected text are the defaults of a fresh snapshot.
  RuntimeStatusSnapshot snapshot;
  snapshot.observed_at_ms = 1718000000123;
  snapshot.recommended_poll_interval_ms = 500;
  snapshot.crash_loop.threshold = 3;
  snapshot.crash_loop.window_ms = 60000;
  snapshot.crash_loop.backoff_ms = 5000;
  auto value = snapshot.to_json_value();
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(
      json::to_compact(*value),
      R"({"characterState":null,"completedTurnRevision":0,"computerTaskProgress":null,)"
      R"("computerTaskProgressRevision":0,"crashLoop":{"backoffMs":5000,"blockedUntilMs":null,"detected":false,)"
      R"("exitCount":0,"lastExitAtMs":null,"recommendation":null,"threshold":3,"windowMs":60000},)"
      R"("eventSequence":0,"executablePath":null,"lastError":null,"observedAtMs":1718000000123,"phase":null,)"
      R"("pid":null,"recommendedPollIntervalMs":500,"sessionActive":false,"startedAtMs":null,"state":"not_running",)"
      R"("transcriptRevision":0,"visionEnabled":false,"visionSource":"screen","voiceReady":false})");
}

TEST(RuntimeStatusForm, ComputerTaskPhaseIsLeftOutWhenAbsent) {
  RuntimeStatusSnapshot snapshot;
  snapshot.state = RuntimeProcessState::running;
  snapshot.phase = RuntimePhase::reconnecting;
  snapshot.vision_source = VisionSource::camera;
  // An absent phase inside the task progress drops its key, whereas an absent phase of the
  // snapshot itself is written as null.
  snapshot.computer_task_progress = RuntimeComputerTaskProgress{"task-7", std::nullopt};
  auto value = snapshot.to_json_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_compact(*value->find("computerTaskProgress")), R"({"taskId":"task-7"})");
  EXPECT_EQ(*value->find("phase"), json::Value("reconnecting"));
  EXPECT_EQ(*value->find("visionSource"), json::Value("camera"));
  snapshot.computer_task_progress->phase = "clicking";
  EXPECT_EQ(json::to_compact(*snapshot.to_json_value()->find("computerTaskProgress")),
            R"({"phase":"clicking","taskId":"task-7"})");
}

// Millisecond times are held in 128 bits; one that does not fit 64 bits fails the whole form.
TEST(RuntimeStatusForm, TimeAbove64BitsFailsWithNumberOutOfRange) {
  // This is 18446744073709551616, one more than the largest unsigned 64-bit number.
  const json::u128 too_big = json::u128{1} << 64;
  const auto fails = [](const RuntimeStatusSnapshot& s) { return outcome(s.to_json_value()); };
  RuntimeStatusSnapshot base;
  // Resetting to base before the next field keeps a single value out of range at a time, so a
  // failure can only come from that field.
  RuntimeStatusSnapshot s = base;
  s.observed_at_ms = too_big;
  EXPECT_EQ(fails(s), "number out of range");
  s = base;
  s.started_at_ms = too_big;
  EXPECT_EQ(fails(s), "number out of range");
  s = base;
  s.crash_loop.window_ms = too_big;
  EXPECT_EQ(fails(s), "number out of range");
  s = base;
  s.crash_loop.blocked_until_ms = too_big;
  EXPECT_EQ(fails(s), "number out of range");
  s = base;
  // The limit is inclusive: 18446744073709551615 still fits and the form succeeds.
  s.crash_loop.last_exit_at_ms = too_big - 1;
  EXPECT_EQ(fails(s), "<ok>");
}

TEST(RuntimeStatusForm, CharacterStateFloatsBecomeTheirDoubles) {
  RuntimeStatusSnapshot snapshot;
  runtime_control::CharacterState state;
  state.sequence = 9;
  state.character_id = "hiyori";
  state.asset_revision = "r1";
  state.emotion = runtime_control::Emotion::joy;
  state.physics_quality = runtime_control::CharacterPhysicsQuality::battery_saver;
  // Neither 1.1 nor 0.1 is exact in a float, so widening to double exposes the rounding, and 1.1F
  // is written as 1.100000023841858.
  state.scale = 1.1F;
  state.mouth.open = 0.1F;
  snapshot.character_state = state;
  auto value = snapshot.to_json_value();
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(
      json::to_compact(*value->find("characterState")),
      R"({"assetRevision":"r1","characterId":"hiyori","emotion":"joy","expression":null,"gaze":null,)"
      R"("interactionMode":"interactive","motion":null,"mouth":{"form":0.0,"open":0.10000000149011612,)"
      R"("updatedAtMs":0},"observedAtMs":0,"physicsQuality":"battery_saver","position":{"x":0.0,"y":0.0},)"
      R"("scale":1.100000023841858,"schemaVersion":1,"sequence":9,"visible":true})");
  // JSON has no NaN; the scale turns into null and the form still succeeds, unlike a time that is
  // too large.
  snapshot.character_state->scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(snapshot.to_json_value()->find("characterState")->find("scale")->is_null());
}

TEST(RuntimeStatusForm, EnumerationTexts) {
  // The loop casts plain indexes, so reordering the enumerators fails here even when their texts
  // stay the same.
  const char* states[] = {"not_running", "starting", "running", "stopping", "crashed"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(json::enum_text(static_cast<RuntimeProcessState>(i)), states[i]);
  // Some texts occur in both enumerations at different indexes: "starting" is 0 here but 1 among
  // the process states.
  const char* phases[] = {"starting", "connecting", "reconnecting", "listening", "thinking",
                          "speaking", "idle",       "failed",       "stopping",  "stopped"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(json::enum_text(static_cast<RuntimePhase>(i)), phases[i]);
}

}  // namespace
}  // namespace nuvel::records
