/*
 * Drives a RuntimeState through its writers and reads it back through its snapshots. Phase,
 * transport and caption come out together in the visual snapshot, while the transcript, task
 * progress and completed turns carry revisions that grow with accepted writes. A reader of
 * completed turns passes the last revision it saw and gets what came after it. Watchers are told
 * of changes, which the last state test counts. Order matters within a test, because each call
 * starts from what the earlier ones left.
 */
#include "agent/state/runtime_state/runtime_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "doubles/support/counting_waker.hpp"

namespace nuvel::runtime::runtime_state {
namespace {

using runtime_control::RuntimeCompletedTurn;

RuntimeCompletedTurn turn(std::string id, std::string user = "hello", std::string assistant = "hi") {
  RuntimeCompletedTurn t;
  t.turn_id = std::move(id);
  t.user_text = std::move(user);
  t.assistant_text = std::move(assistant);
  t.completion_status = "completed";
  return t;
}

TEST(RuntimeState, FreshState) {
  RuntimeState state;
  const auto visual = state.visual_snapshot();
  EXPECT_EQ(visual.caption, "");
  EXPECT_EQ(visual.transport, TransportState::down);
  EXPECT_EQ(visual.phase, AgentPhase::idle);
  EXPECT_EQ(state.transcript_snapshot().revision, 0u);
  EXPECT_TRUE(state.completed_turns_since(0).turns.empty());
  EXPECT_FALSE(state.task_progress_snapshot().progress);
  EXPECT_EQ(state.mouth_pose().open, 0.0F);
  EXPECT_EQ(state.emotion(), 0u);
}

TEST(RuntimeState, ConnectAttemptsAndPushToTalk) {
  RuntimeState state;
  state.begin_connect_attempt(std::chrono::nanoseconds(0));
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::connecting);
  // The second call alone turns connecting into reconnecting; no success has to come between the
  // two, and the transport stays down through both.
  state.begin_connect_attempt(std::chrono::nanoseconds(1));
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::reconnecting);
  EXPECT_EQ(state.visual_snapshot().transport, TransportState::down);

  state.set_launcher_push_to_talk(true);  // transport down: nothing changes
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::reconnecting);
  state.mark_transport_ready();
  state.set_thinking();
  state.set_launcher_push_to_talk(false);  // released while thinking: nothing changes
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::thinking);
  state.set_launcher_push_to_talk(true);
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::listening);
  // Release takes listening to thinking, not to idle.
  state.set_launcher_push_to_talk(false);
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::thinking);
}

TEST(RuntimeState, CaptionsOfTheAssistantTurn) {
  RuntimeState state;
  state.set_caption({true, false, false, "  speaking now  "});
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::speaking);
  EXPECT_EQ(state.visual_snapshot().caption, "speaking now");
  // Only the second flag differs from the call before: while it is false the phase is speaking and
  // the text is trimmed, once it is true the phase is thinking and the blanks are kept.
  state.set_caption({true, true, false, "  speaking now  "});
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::thinking);
  EXPECT_EQ(state.visual_snapshot().caption, "  speaking now  ");
  state.append_caption(" more ");
  // The two closing blanks of the caption and the leading blank of the added text survive, giving
  // three in a row, so append_caption must join without trimming.
  EXPECT_EQ(state.visual_snapshot().caption, "  speaking now   more ");
}

TEST(RuntimeState, ErrorsAndFailures) {
  RuntimeState state;
  state.mark_transport_ready();
  state.set_error("  broken  ");
  // An error fails the phase and leaves the transport as it was; set_failed below fails the
  // transport too.
  EXPECT_EQ(state.visual_snapshot().transport, TransportState::ready);
  EXPECT_EQ(state.visual_snapshot().phase, AgentPhase::failed);
  EXPECT_EQ(state.visual_snapshot().caption, "broken");
  state.set_failed("gone");
  EXPECT_EQ(state.visual_snapshot().transport, TransportState::failed);
  state.report_start_failure("no session ");
  EXPECT_EQ(state.visual_snapshot().caption, "Voice agent could not start: no session");
}

TEST(RuntimeState, MouthPoseIsClampedAndFinite) {
  RuntimeState state;
  // NaN cannot be clamped by comparison, so it needs its own rule and becomes 0. The open value is
  // held between 0 and 1 (1.5 gives 1, -0.2 gives 0), and form stops at -1 from below.
  state.set_mouth_pose(1.5F, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(state.mouth_pose().open, 1.0F);
  EXPECT_EQ(state.mouth_pose().form, 0.0F);
  state.set_mouth_pose(-0.2F, -3.0F);
  EXPECT_EQ(state.mouth_pose().open, 0.0F);
  EXPECT_EQ(state.mouth_pose().form, -1.0F);
}

TEST(RuntimeState, CompletedTurnsAreCutCheckedAndQueued) {
  RuntimeState state;
  // 7,998 ASCII bytes and one three-byte character starting at offset 7,998: 8,001 bytes in all.
  std::string long_text(7998, 'a');
  long_text += "\xE3\x81\x82";
  ASSERT_TRUE(state.record_completed_turn(turn("t1", "hello", long_text)));
  auto first = state.completed_turns_since(0);
  ASSERT_EQ(first.turns.size(), 1u);
  EXPECT_EQ(first.revision, 1u);
  // The cut would fall inside the three-byte character, so the whole character goes and 7,998
  // bytes stay; keeping part of it would leave broken UTF-8.
  EXPECT_EQ(first.turns[0].assistant_text.size(), 7998u);

  EXPECT_FALSE(state.record_completed_turn(turn("t2", "   ")));
  // A refused turn must not use up a revision: t3 then gets 2 and t4 gets 3, which the reads below
  // rely on.
  EXPECT_EQ(state.completed_turns_since(0).revision, 1u);

  // Two turns between two reads both reach the reader, in order.
  ASSERT_TRUE(state.record_completed_turn(turn("t3")));
  ASSERT_TRUE(state.record_completed_turn(turn("t4")));
  auto both = state.completed_turns_since(1);
  ASSERT_EQ(both.turns.size(), 2u);
  EXPECT_EQ(both.turns[0].turn_id, "t3");
  EXPECT_EQ(both.turns[1].turn_id, "t4");
  EXPECT_EQ(both.revision, 3u);
  EXPECT_TRUE(state.completed_turns_since(3).turns.empty());
}

TEST(RuntimeState, ProgressAndTranscript) {
  RuntimeState state;
  EXPECT_TRUE(state.record_computer_task_progress("call-1", std::string_view("acting")));
  EXPECT_FALSE(state.record_computer_task_progress("bad id", std::nullopt));
  EXPECT_EQ(state.task_progress_snapshot().revision, 1u);
  state.set_transcript("  what time is it  ");
  EXPECT_EQ(state.transcript_snapshot().text, "what time is it");
  // Blanks trim to nothing, yet the write still counts and takes the revision from 1 to 2.
  state.set_transcript("   ");
  EXPECT_EQ(state.transcript_snapshot().revision, 2u);
}

// The controller sleeps until the state tells it of a change, so every write that changes what it publishes
// must tell, and a repeated mouth pose or emotion (the session copies the pose after nearly everything it
// handles) must not wake it.
TEST(RuntimeState, TellsItsWatchersOfEveryChange) {
  RuntimeState state;
  auto watcher = std::make_shared<util::CountingWaker>();
  state.watch(watcher);
  // The entries run in this order on one state, and each must differ from what the entries before
  // it left. The form goes from 0.25 to negative zero, for example, so that write is a real
  // change.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"phase", [&] { state.set_listening(); }},
      {"caption", [&] { state.append_caption("hello"); }},
      {"transport", [&] { state.mark_transport_ready(); }},
      {"transcript", [&] { state.set_transcript("hi"); }},
      {"mouth", [&] { state.set_mouth_pose(0.5F, 0.25F); }},
      {"negative zero form", [&] { state.set_mouth_pose(0.5F, -0.0F); }},
      {"emotion", [&] { state.set_emotion(runtime_control::Emotion::joy); }},
      {"progress",
       [&] { ASSERT_TRUE(state.record_computer_task_progress("call-1", std::string_view("acting"))); }},
      {"turn", [&] { ASSERT_TRUE(state.record_completed_turn(turn("t1"))); }},
  };
  for (const auto& [what, change] : changes) {
    const int before = watcher->count;
    change();
    EXPECT_EQ(watcher->count, before + 1) << what;
  }
  const int before = watcher->count;
  state.set_mouth_pose(0.5F, -0.0F);
  state.set_emotion(runtime_control::Emotion::joy);
  EXPECT_EQ(watcher->count, before) << "a value that did not change";
}

TEST(RuntimeState, RevisionsNeverReturnToZero) {
  EXPECT_EQ(next_revision(0), 1u);
  // The largest value plus one would wrap to 0, the revision of a state with nothing written, so
  // the count goes on at 1.
  EXPECT_EQ(next_revision(std::numeric_limits<std::uint64_t>::max()), 1u);
}

}  // namespace
}  // namespace nuvel::runtime::runtime_state
