// The controller with the real runtime supervisor and a scripted stand-in runtime program: the launch
// shows "Nuvel started" and the monitor brings every event to the models, a finished voice turn reaches
// the history once, a crash is brought back with the session, and the quit stops the program.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <string>
#include <vector>

#include "gui_test_application.hpp"
#include "supervised_controller_fixture.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::process_events_until;

// The body is pasted in unquoted, so it must already be a JSON object: event(2, kStopped) gives
// {"schemaVersion":3,"sequence":2,"event":{"type":"stopped",...}}. The scripts number their events
// from 2 because kReady already carries sequence 1.
std::string event(std::uint64_t sequence, const std::string& body) {
  return R"({"schemaVersion":3,"sequence":)" + std::to_string(sequence) + R"(,"event":)" + body + "}";
}
// A complete line with its envelope, unlike kListening, kTurn and kStopped, which are bare bodies
// that have to go through event().
const std::string kReady =
    R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":77,"capabilities":["lifecycle"]}})";
const std::string kListening =
    R"({"type":"status","phase":"listening","transportReady":true,"sessionActive":true,"visionEnabled":false,"visionSource":"screen"})";
const std::string kTurn =
    R"({"type":"turn_completed","turn":{"turnId":"t-1","userText":"hello","assistantText":"hi","completionStatus":"completed"}})";
const std::string kStopped = R"({"type":"stopped","reason":"ui_host_shutdown"})";

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RuntimeSupervisionTest : public SupervisedControllerFixture {
 protected:
  void SetUp() override {
    SupervisedControllerFixture::SetUp();
    start_controller();
  }

  // The turns the history was given so far, read under the store's lock.
  auto recorded_turns() {
    // The auto return type makes this a copy, taken before the lock is released, so a test can
    // inspect the turns while other threads go on recording.
    std::lock_guard lock(fakes_.store->mutex);
    return fakes_.store->voice_turns;
  }
  // The condition also holds when nothing has been started, so this belongs after the call whose
  // operation is awaited.
  bool settle() {
    return process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }
};

TEST_F(RuntimeSupervisionTest, TheInstalledSpeechModelsFolderReachesTheHandoffAndTheEnvironment) {
  script({kReady, "@await shutdown", event(2, kStopped), "@exit 0"});
  const fs::path model = *dir_ / "content/packages/speech.parakeet-tdt-0.6b-v3-int8/1.0.0";
  // This test builds its own supervisor to supply the model folder. The lambda holds its own copy
  // of the path, so it stays valid however late it is called.
  auto supervisor =
      runtime_supervision::make_runtime_supervisor(fakes_.account, fakes_.store, util::system_wall_clock,
                                                   [model] { return std::optional<fs::path>(model); });
  auto started = supervisor->start_runtime(stage());
  ASSERT_TRUE(started) << started.error().message;
  const std::string handoff =
      ::nuvel::testing::read_file(*dir_ / "appdata/Nuvel/runtime/runtime-config-v1.json");
  EXPECT_NE(handoff.find("\"speechModelDir\": \"" + model.string() + "\""), std::string::npos) << handoff;
  // The newline in the pattern makes the match cover the whole value, so a longer path with the
  // same beginning does not count.
  EXPECT_EQ(count_of(::nuvel::testing::read_file(stage() / "fake-runtime-env.log"),
                     "NUVEL_SPEECH_MODEL_DIR=" + model.string() + "\n"),
            1u);
  (void)supervisor->stop_runtime();  // the stand-in ends on the shutdown command
}

TEST_F(RuntimeSupervisionTest, ALaunchedRuntimesEventsReachTheModelsAndItsTurnTheHistoryOnce) {
  script({kReady, "@await start_session", event(2, kListening), event(3, kTurn),
          event(4, R"({"type":"caption","text":"hi"})"), "@await shutdown", event(5, kStopped), "@exit 0"});
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Nuvel started"))
      << controller_->errorMessage().toStdString();

  // The caption and the finished turn reach the desktop by different paths, in either order.
  ASSERT_TRUE(process_events_until(
      [&] { return runtime_.caption() == QStringLiteral("hi") && !recorded_turns().empty(); }));
  EXPECT_EQ(runtime_.state(), QStringLiteral("running"));
  EXPECT_EQ(runtime_.phase(), QStringLiteral("listening"));
  EXPECT_TRUE(runtime_.sessionActive());
  // One copy serves the size check and the element checks, and the ASSERT on the size guards the
  // indexing that follows.
  const auto turns = recorded_turns();
  ASSERT_EQ(turns.size(), 1U);
  EXPECT_EQ(turns[0].turn.turn_id, "t-1");
  EXPECT_EQ(turns[0].character_id, "tamsel");

  // The spy must be connected before shutdown() is called, or an early signal would go uncounted.
  QSignalSpy ready(controller_.get(), &app_controller::AppController::shutdownReady);
  controller_->shutdown();
  ASSERT_TRUE(settle());
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(controller_->status(), QStringLiteral("Ready to quit"));
  EXPECT_EQ(controller_->state().services.runtime->read_status().snapshot.state,
            records::RuntimeProcessState::not_running);
  EXPECT_EQ(count_of(received(), R"("type":"shutdown")"), 1U);
  // Counted again after the quit, to show that ending the program does not record the turn a
  // second time.
  EXPECT_EQ(recorded_turns().size(), 1U);
}

TEST_F(RuntimeSupervisionTest, AnUnexpectedExitIsBroughtBackWithTheSessionByTheMonitor) {
  // The first child exits with code 3 on set_vision_enabled, which lets the test choose the moment
  // of the crash.
  script({kReady, "@await start_session", event(2, kListening), "@await set_vision_enabled", "@exit 3"});
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller_->status(), QStringLiteral("Nuvel started"))
      << controller_->errorMessage().toStdString();
  ASSERT_TRUE(process_events_until([&] { return runtime_.phase() == QStringLiteral("listening"); }));
  // Both children announce pid 77 in kReady, so the comparison below depends on the snapshot's pid
  // differing from that announced one.
  const std::optional<std::uint32_t> first =
      controller_->state().services.runtime->read_status().snapshot.pid;

  // The next child the restore starts serves the session until the quit.
  script({kReady, "@await set_vision_enabled", event(2, kListening), "@await shutdown", event(3, kStopped),
          "@exit 0"});
  // This command triggers the crash, so the second script has to be in place before it. The test
  // sends it once; the second child waits for it too and gets it from the replay.
  ASSERT_TRUE(controller_->setRuntimeVisionEnabled(true));
  // The first child also reached sequence 2, so the number alone would not tell the two apart; the
  // changed pid does.
  ASSERT_TRUE(process_events_until([&] {
    const records::RuntimeStatus status = controller_->state().services.runtime->read_status();
    // Its status comes once it has read the whole replay.
    return status.snapshot.pid != first && status.snapshot.event_sequence == 2;
  }));
  ASSERT_TRUE(process_events_until([&] { return runtime_.state() == QStringLiteral("running"); }));
  // One start_session comes from the launch and one from the restore.
  EXPECT_EQ(count_of(received(), R"("type":"start_session")"), 2U);
  EXPECT_EQ(controller_->state().services.runtime->read_status().snapshot.crash_loop.exit_count, 1U);

  controller_->shutdown();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Ready to quit"));
}

TEST_F(RuntimeSupervisionTest, WithoutASessionTheLaunchShowsTheAccountsText) {
  fakes_.account->session = fail("Sign in to send launcher messages.");
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("runtime"));
  EXPECT_NE(controller_->errorMessage().indexOf(QStringLiteral("Sign in")), -1)
      << controller_->errorMessage().toStdString();
  EXPECT_FALSE(fs::exists(stage() / "fake-runtime-stdin.log"));
}

}  // namespace
}  // namespace nuvel::desktop
