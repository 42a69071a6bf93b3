// The runtime's statuses and the voice player's status in the user interface, and the jobs of the runtime
// commands, with fakes behind the services: the account recheck, the voice turns written to the history
// once, the status model's words, the typed reply's mood kept while its voice plays, the lip-sync
// threshold; the texts of prepare, launch, stop and shutdown, a launch cancelled while the program starts,
// and a quit that goes on when the stop fails.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/snapshot_application.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"
#include "test_gate.hpp"

namespace nuvel::desktop {
namespace {

using testing::InstalledFakes;
using testing::process_events_until;

// Feeds made-up runtime and voice player statuses to a controller whose services are fakes, and
// checks what reaches the models, the history store and the error text. Statuses passed straight
// to apply_runtime_status or apply_tts_status take effect before the call returns, so those checks
// follow at once. Commands and the monitor work in the background, so their tests wait with
// settle() or process_events_until. The fakes record the calls they receive, and tests that
// prepare the supervisor for a new monitor take its mutex and do so before the controller is made.
// The two builders fill in only what the tests compare and leave the rest at its default.
records::RuntimeStatus with_turn(std::optional<std::uint32_t> pid, std::uint64_t revision,
                                 std::string turn_id = "turn-1") {
  records::RuntimeStatus status;
  status.snapshot.pid = pid;
  status.snapshot.completed_turn_revision = revision;
  status.completed_turn.emplace();
  status.completed_turn->turn_id = std::move(turn_id);
  status.completed_turn->user_text = "hello";
  status.completed_turn->assistant_text = "hi";
  status.completed_turn->completion_status = "completed";
  return status;
}

// Only the character and emotion are set; a test that needs an expression or a mouth position adds
// it to the result.
runtime_control::CharacterState character(std::string id, runtime_control::Emotion emotion) {
  runtime_control::CharacterState state;
  state.character_id = std::move(id);
  state.emotion = emotion;
  return state;
}

// Each test starts with a controller that is already wired to its models and the fakes. Tests of
// the monitor throw that controller away and make another once the supervisor's status is
// prepared.
class RuntimeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_application();
    controller_ = std::make_unique<app_controller::AppController>();
    controller_->setAuth(&auth_);
    controller_->setChat(&chat_);
    controller_->setRuntimeStatus(&runtime_);
    controller_->setTtsStatus(&tts_);
    controller_->setCharacterState(&character_);
    // These values come back in the recorded voice turns: the address as backend_base_url and the
    // email as account_key, with the label standing in when the email is blank.
    auth_.setBackendBaseUrl(QStringLiteral("http://127.0.0.1:9"));
    auth_.setEmail(QStringLiteral("ada@example.test"));
    auth_.setAccountLabel(QStringLiteral("Ada"));
  }
  // Runs on the test's own thread without the event loop, so a test can look at the models on the
  // next line.
  void apply(records::RuntimeStatus status) {
    app_controller::apply_runtime_status(*controller_, std::move(status));
  }
  testing::FakeStore& store() { return *installed_.fakes.store; }
  testing::FakeSupervisor& supervisor() { return *installed_.fakes.runtime; }
  // The count runs over the whole test and is not reset between steps, so a second refresh shows
  // as 2.
  int refreshes() {
    const std::vector<std::string> commands = installed_.fakes.operations->commands();
    return static_cast<int>(std::count(commands.begin(), commands.end(), "refresh"));
  }
  // Waits until no operation is in flight and gives false if that does not happen in time. It
  // looks at nothing else, so work the monitor does by itself needs a wait on its own condition.
  bool settle() {
    return process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }

  // Declared first so that the fakes are in place before SetUp makes the controller and are still
  // there when it is destroyed.
  InstalledFakes installed_;
  models::AuthModel auth_;
  models::ChatModel chat_;
  models::RuntimeStatusModel runtime_;
  models::TtsStatusModel tts_;
  models::CharacterStateModel character_;
  // Declared last because members are destroyed in reverse order: the controller goes before the
  // models it points to and before the fakes, which it still calls on its way out.
  std::unique_ptr<app_controller::AppController> controller_;
};

// A crash the supervisor records after the wake-up that its stream's end gave, or a failed restore waiting
// out its back-off, has no later wake-up: the monitor brings the runtime back at its own time-outs, and
// leaves a crash loop alone.
TEST_F(RuntimeStatusTest, ACrashThatNoWakeUpReportsIsRestoredAtTheMonitorsTimeOut) {
  // The fake supervisor is the same in both passes, so its list of calls keeps growing and each
  // pass compares with the count taken at its start.
  const auto restores = [&] {
    const std::vector<std::string> calls = supervisor().lifecycle_calls_made();
    return std::count(calls.begin(), calls.end(), "restore_session");
  };
  for (const bool crash_loop : {false, true}) {
    // Ends the previous controller and its monitor first; otherwise a restore by the old monitor
    // could be counted for the new pass.
    controller_.reset();
    records::RuntimeStatus crashed;
    crashed.snapshot.state = records::RuntimeProcessState::crashed;
    crashed.snapshot.crash_loop.detected = crash_loop;
    const auto before = restores();
    {
      // The monitor reads these fields from another thread. The block closes before the new
      // controller exists, so its monitor never waits for this lock.
      std::lock_guard lock(supervisor().mutex);
      supervisor().status = crashed;
      supervisor().wakeups_time_out = true;
    }
    // Made only now, so that the crash is already there when the monitor first looks and no
    // wake-up announces it.
    controller_ = std::make_unique<app_controller::AppController>();
    controller_->setRuntimeStatus(&runtime_);
    // The two limits serve different ends. The 30 seconds are an upper bound, left as soon as a
    // restore is seen, while the crash loop pass has to sit out its full 1.5 seconds because only
    // waiting can show that nothing happens.
    const bool restored = process_events_until([&] { return restores() > before; },
                                               std::chrono::milliseconds(crash_loop ? 1500 : 30'000));
    EXPECT_EQ(restored, !crash_loop) << "crash loop " << crash_loop;
  }
}

// A runtime that ended unexpectedly and is started again by the monitor is counted once, for the window to
// say so; the statuses of the new runtime that follow are no restart.
TEST_F(RuntimeStatusTest, ARuntimeStartedAgainAfterAnUnexpectedEndIsCountedOnce) {
  // The monitor of the first controller must be gone before the supervisor turns to crashed, or it
  // might restore the runtime before the controller under test exists.
  controller_.reset();
  records::RuntimeStatus crashed;
  crashed.snapshot.state = records::RuntimeProcessState::crashed;
  crashed.snapshot.last_error = "RUNTIME_EXITED: runtime exited unexpectedly with signal 9";
  records::RuntimeStatus running;
  running.snapshot.state = records::RuntimeProcessState::running;
  running.snapshot.pid = 42;
  {
    std::lock_guard lock(supervisor().mutex);
    supervisor().status = crashed;
    supervisor().wakeups_time_out = true;
    // Acts as the restored runtime: when restore_session is called the status becomes running with
    // pid 42, so later reads find a live process. Other calls pass through unchanged.
    supervisor().before_answer = [&](const std::string& call) {
      if (call != "restore_session") return;
      std::lock_guard started(supervisor().mutex);
      supervisor().status = running;
    };
  }
  controller_ = std::make_unique<app_controller::AppController>();
  controller_->setRuntimeStatus(&runtime_);
  ASSERT_TRUE(process_events_until([&] { return runtime_.restartCount() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(runtime_.state(), QStringLiteral("running"));
  apply(running);
  EXPECT_EQ(runtime_.restartCount(), 1);
}

// What counts is the change into the recheck error, not each status that carries it. Eleven such
// statuses in a row give one refresh; a different error ends the run, and the next recheck gives
// the second.
TEST_F(RuntimeStatusTest, TheAccountRecheckStartsOneRefreshPerRunOfStatusesThatAskForIt) {
  records::RuntimeStatus recheck;
  recheck.snapshot.last_error = "account_access_recheck_required";
  apply(recheck);
  // The first refresh has ended before the repeats arrive, so they are held back by the run itself
  // and not merely because a refresh is still in flight.
  ASSERT_TRUE(settle());
  for (int i = 0; i < 10; ++i) apply(recheck);
  ASSERT_TRUE(settle());
  EXPECT_EQ(refreshes(), 1);

  records::RuntimeStatus other;
  other.snapshot.last_error = "RUNTIME_EXITED: something else";
  apply(other);
  apply(recheck);
  ASSERT_TRUE(settle());
  EXPECT_EQ(refreshes(), 2);
}

// A turn is known by its process and revision together: 7 with 3 is written once although it comes
// twice, 7 with 4 is the second entry and 8 with 1 the third. Comparing only for a higher revision
// would lose the first turns of a restarted runtime.
TEST_F(RuntimeStatusTest, AVoiceTurnIsWrittenToTheHistoryOncePerRevisionAndAfreshForANewProcess) {
  controller_->setActiveCharacter(QStringLiteral("tamsel"));
  apply(with_turn(7, 3));
  apply(with_turn(7, 3));
  ASSERT_EQ(store().voice_turns.size(), 1U);
  EXPECT_EQ(store().voice_turns[0].character_id, "tamsel");  // the turn names none
  EXPECT_EQ(store().voice_turns[0].backend_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(store().voice_turns[0].account_key, "ada@example.test");
  // The repeated status must not double the message in the displayed history either.
  EXPECT_EQ(chat_.history().toMap().value(QStringLiteral("user")).toList().size(), 1);

  apply(with_turn(7, 4));
  EXPECT_EQ(store().voice_turns.size(), 2U);
  apply(with_turn(8, 1));  // a new runtime counts afresh, even from a lower revision
  EXPECT_EQ(store().voice_turns.size(), 3U);

  // Revision 0 or no turn: nothing to record.
  records::RuntimeStatus none = with_turn(9, 0);
  // Here a turn is present but its revision is 0; the next status has revision 5 but no turn.
  // Either one alone is enough to record nothing.
  apply(none);
  none = with_turn(9, 5);
  none.completed_turn.reset();
  apply(none);
  EXPECT_EQ(store().voice_turns.size(), 3U);
}

// An email of two spaces counts as blank, so the account key becomes the label "Ada". The turn's
// own character is used here, in contrast to the fallback to the active one in the test above.
TEST_F(RuntimeStatusTest, AVoiceTurnUsesItsOwnCharacterAndTheAccountLabelForABlankEmail) {
  auth_.setEmail(QStringLiteral("  "));
  records::RuntimeStatus status = with_turn(7, 1);
  status.completed_turn->character_id = "mira";
  apply(status);
  ASSERT_EQ(store().voice_turns.size(), 1U);
  EXPECT_EQ(store().voice_turns[0].character_id, "mira");
  EXPECT_EQ(store().voice_turns[0].account_key, "Ada");
}

// A turn counts as recorded only when its write succeeds. The fake store lists failed attempts as
// well, so the size is 2 after the retry, one failure and one success, and a third status with the
// same turn adds nothing.
TEST_F(RuntimeStatusTest, AFailedHistoryWriteIsShownAndTheSameTurnIsTriedAgain) {
  store().voice_turn_failure = "Could not save local conversation cache: disk full";
  apply(with_turn(7, 1));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("chat"));
  EXPECT_EQ(controller_->errorMessage(),
            QStringLiteral("Could not save local conversation cache: disk full"));
  store().voice_turn_failure.reset();
  apply(with_turn(7, 1));
  EXPECT_EQ(store().voice_turns.size(), 2U);
  apply(with_turn(7, 1));
  EXPECT_EQ(store().voice_turns.size(), 2U);
}

// The account model supplies the address and key a turn is stored under, so without it the turn is
// skipped rather than stored under no account.
TEST_F(RuntimeStatusTest, WithoutAnAccountModelNoVoiceTurnIsRecorded) {
  controller_->setAuth(nullptr);
  apply(with_turn(7, 1));
  EXPECT_TRUE(store().voice_turns.empty());
}

TEST_F(RuntimeStatusTest, TheStatusModelTakesTheRuntimesWords) {
  records::RuntimeStatus status;
  status.snapshot.state = records::RuntimeProcessState::running;
  status.snapshot.phase = records::RuntimePhase::listening;
  status.snapshot.transcript_revision = 4;
  status.snapshot.voice_ready = true;
  status.snapshot.session_active = true;
  status.snapshot.vision_enabled = true;
  status.snapshot.vision_source = records::VisionSource::camera;
  status.snapshot.computer_task_progress = records::RuntimeComputerTaskProgress{"task-1", "acting"};
  status.transcript = "what is";
  status.caption = "Listening";
  apply(status);
  EXPECT_EQ(runtime_.state(), QStringLiteral("running"));
  EXPECT_EQ(runtime_.phase(), QStringLiteral("listening"));
  EXPECT_EQ(runtime_.transcript(), QStringLiteral("what is"));
  EXPECT_EQ(runtime_.transcriptRevision(), 4U);
  EXPECT_EQ(runtime_.caption(), QStringLiteral("Listening"));
  EXPECT_EQ(runtime_.computerTaskPhase(), QStringLiteral("acting"));
  EXPECT_TRUE(runtime_.voiceReady());
  EXPECT_TRUE(runtime_.sessionActive());
  EXPECT_TRUE(runtime_.visionEnabled());
  EXPECT_EQ(runtime_.visionSource(), QStringLiteral("camera"));

  // Applied on top of the full status, so the empty values below show that old words are cleared
  // and not left standing. The vision source has no empty form and falls back to "screen", and a
  // task without a phase gives an empty phase.
  records::RuntimeStatus bare;
  bare.snapshot.state = records::RuntimeProcessState::crashed;
  bare.snapshot.computer_task_progress = records::RuntimeComputerTaskProgress{"task-1", std::nullopt};
  apply(bare);
  EXPECT_EQ(runtime_.state(), QStringLiteral("crashed"));
  EXPECT_EQ(runtime_.phase(), QString());
  EXPECT_EQ(runtime_.transcript(), QString());
  EXPECT_EQ(runtime_.caption(), QString());
  EXPECT_EQ(runtime_.computerTaskPhase(), QString());
  EXPECT_EQ(runtime_.visionSource(), QStringLiteral("screen"));
}

// A command's result and the monitor read the supervisor on different threads; the older read can arrive
// last and must not take back what the newer one showed (a session shown as starting while it listens).
TEST_F(RuntimeStatusTest, AStatusReadBeforeTheOneShownIsDropped) {
  // Builds a status with a chosen place in the order of reads. The process stays 7 throughout, so
  // a new turn revision is the only thing that can cause another history entry.
  const auto read = [](std::uint64_t order, records::RuntimePhase phase, std::uint64_t turn_revision) {
    records::RuntimeStatus status = with_turn(7, turn_revision);
    status.read_order = order;
    status.snapshot.state = records::RuntimeProcessState::running;
    status.snapshot.phase = phase;
    return status;
  };
  apply(read(5, records::RuntimePhase::listening, 2));
  // Order 4 comes after 5 has been shown and is dropped whole: the phase stays "listening", and
  // revision 1 is not written although it differs from the recorded 2.
  apply(read(4, records::RuntimePhase::starting, 1));
  EXPECT_EQ(runtime_.phase(), QStringLiteral("listening"));
  EXPECT_EQ(store().voice_turns.size(), 1U);

  apply(read(5, records::RuntimePhase::listening, 2));  // the same read again changes nothing
  // Order 6 is newer, so both its phase and its turn with revision 3 get through, which makes two
  // entries.
  apply(read(6, records::RuntimePhase::thinking, 3));
  EXPECT_EQ(runtime_.phase(), QStringLiteral("thinking"));
  EXPECT_EQ(store().voice_turns.size(), 2U);

  // A status no supervisor read (a stand-in service's) is always shown.
  records::RuntimeStatus unordered;
  // The read order is left at its default, and the status is shown even though order 6 came before
  // it.
  unordered.snapshot.state = records::RuntimeProcessState::crashed;
  apply(unordered);
  EXPECT_EQ(runtime_.state(), QStringLiteral("crashed"));
}

TEST_F(RuntimeStatusTest, TheTypedReplysMoodStaysWhileItsVoicePlaysOrNoSessionRuns) {
  // The typed reply is given joy and the runtime's own states below are neutral, so the emotion
  // shown tells which of the two was used.
  controller_->state().chat_reply_character_state = character("tamsel", runtime_control::Emotion::joy);
  controller_->state().chat_reply_character_state->expression = "joy";

  struct Case {
    tasks::TtsState voice;
    bool session_active;
    std::string character_id;
    QString emotion;
  };
  // The reply's mood wins when the character is the same and either its voice is loading or
  // playing, or no session is active. The fourth row has an idle voice and an active session, so
  // the runtime's neutral shows.
  const std::vector<Case> cases{
      {tasks::TtsState::playing, true, "tamsel", QStringLiteral("joy")},
      {tasks::TtsState::loading, true, "tamsel", QStringLiteral("joy")},
      {tasks::TtsState::idle, false, "tamsel", QStringLiteral("joy")},
      {tasks::TtsState::idle, true, "tamsel", QStringLiteral("neutral")},
      {tasks::TtsState::playing, true, "mira", QStringLiteral("neutral")},  // another character's reply
  };
  for (const Case& c : cases) {
    // The status passed to apply says nothing about the voice player, so the player's state has to
    // be set in the fake voice service beforehand.
    installed_.fakes.voice->status.state = c.voice;
    records::RuntimeStatus status;
    status.snapshot.session_active = c.session_active;
    status.snapshot.character_state = character(c.character_id, runtime_control::Emotion::neutral);
    apply(status);
    EXPECT_EQ(character_.emotion(), c.emotion) << c.character_id << " session " << c.session_active;
  }

  // A status without a character state keeps the current one.
  apply(records::RuntimeStatus{});
  // The last case above left "mira" as the current character.
  EXPECT_EQ(controller_->state().current_character_state->character_id, "mira");
}

// Small movements are swallowed so that the window is not told of each tiny change: from 0.5 to
// 0.5004 gives no signal, from 0.5 to 0.4 gives one. The form stays at 0.2 all the while, so its
// count stays at 1.
TEST_F(RuntimeStatusTest, TheMouthFollowsThePlayerPastAThreshold) {
  QSignalSpy open(controller_.get(), &app_controller::AppController::mouthOpenChanged);
  QSignalSpy form(controller_.get(), &app_controller::AppController::mouthFormChanged);
  tasks::TtsStatus playing;
  playing.state = tasks::TtsState::playing;
  playing.mouth_open = 0.5F;
  playing.mouth_form = 0.2F;
  app_controller::apply_tts_status(*controller_, playing);
  EXPECT_EQ(open.count(), 1);
  EXPECT_EQ(form.count(), 1);

  playing.mouth_open = 0.5004F;
  app_controller::apply_tts_status(*controller_, playing);
  EXPECT_EQ(open.count(), 1);
  playing.mouth_open = 0.4F;
  app_controller::apply_tts_status(*controller_, playing);
  EXPECT_EQ(open.count(), 2);
  EXPECT_EQ(form.count(), 1);
  // The expected value is widened from float as well, because 0.4F becomes about 0.400000006 as a
  // double and would not equal a plain 0.4.
  EXPECT_DOUBLE_EQ(controller_->mouthOpen(), static_cast<double>(0.4F));

  // Not a number gives no signal. Ordered comparisons with it are false, so a threshold check
  // turned round, such as one asking for "not below the limit", would let it through.
  playing.mouth_open = std::numeric_limits<float>::quiet_NaN();
  app_controller::apply_tts_status(*controller_, playing);
  EXPECT_EQ(open.count(), 2);

  // Idle without a character state: both go to 0.
  app_controller::apply_tts_status(*controller_, tasks::TtsStatus{});
  EXPECT_EQ(controller_->mouthOpen(), 0.0);
  EXPECT_EQ(controller_->mouthForm(), 0.0);
  // The third signal for the opening is the step from 0.4 to 0, and the second for the form is the
  // step from 0.2 to 0.
  EXPECT_EQ(open.count(), 3);
  EXPECT_EQ(form.count(), 2);

  // Idle with one: its mouth.
  runtime_control::CharacterState held = character("tamsel", runtime_control::Emotion::neutral);
  // 0.25 is exact in both float and double, so no widening is needed in the comparison.
  held.mouth.open = 0.25F;
  controller_->state().current_character_state = held;
  app_controller::apply_tts_status(*controller_, tasks::TtsStatus{});
  EXPECT_DOUBLE_EQ(controller_->mouthOpen(), 0.25);
}

// A playback failure is reported twice, as the state of the voice model and as the controller's
// error, with the player's message passed on unchanged.
TEST_F(RuntimeStatusTest, AFailedPlaybackShowsItsMessageUnderChat) {
  tasks::TtsStatus failed;
  failed.state = tasks::TtsState::failed;
  failed.message = "Voice playback failed: no output device";
  app_controller::apply_tts_status(*controller_, failed);
  EXPECT_EQ(tts_.state(), QStringLiteral("failed"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("chat"));
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("Voice playback failed: no output device"));
}

// The runtime commands' jobs.
TEST_F(RuntimeStatusTest, EachRuntimeCommandShowsItsTextWithTheSupervisorsStatus) {
  // The fake keeps this status whatever is called, so even after a stop the model shows "running":
  // the state comes from the supervisor, not from the command's name.
  supervisor().status.snapshot.state = records::RuntimeProcessState::running;
  struct Case {
    void (app_controller::AppController::*command)();
    QString status;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {&app_controller::AppController::prepareRuntime, QStringLiteral("Nuvel is ready"), {"start_runtime"}},
      {&app_controller::AppController::launchRuntime,
       QStringLiteral("Nuvel started"),
       {"start_runtime", "start_session"}},
      {&app_controller::AppController::stopRuntime, QStringLiteral("Nuvel stopped"), {"stop_session"}},
  };
  for (const Case& c : cases) {
    // Both lines clear what the previous command left, so neither its calls nor its state can
    // satisfy the checks of this one.
    supervisor().lifecycle_calls.clear();
    runtime_.setState(QString());
    (controller_.get()->*c.command)();
    // The flag has to be up before the command returns, since the event loop has not run yet at
    // this point.
    EXPECT_TRUE(controller_->runtimeBusy());
    ASSERT_TRUE(settle());
    EXPECT_EQ(controller_->status(), c.status);
    EXPECT_EQ(runtime_.state(), QStringLiteral("running"));
    EXPECT_FALSE(controller_->runtimeBusy());
    EXPECT_EQ(supervisor().lifecycle_calls_made(), c.calls);
  }
}

TEST_F(RuntimeStatusTest, ALaunchWhoseStartFailsShowsTheErrorAndStartsNoSession) {
  // The failure is met at start_runtime, and the launch must not go on to start_session. The
  // message reaches the user with its code still in front.
  supervisor().lifecycle_failure =
      "RUNTIME_CRASH_LOOP_DETECTED: runtime launch blocked after 3 unexpected exits; retry after cooldown";
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  EXPECT_EQ(supervisor().lifecycle_calls_made(), std::vector<std::string>{"start_runtime"});
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("runtime"));
  EXPECT_EQ(controller_->errorMessage(), QString::fromStdString(*supervisor().lifecycle_failure));
}

TEST_F(RuntimeStatusTest, ALaunchStoppedWhileTheProgramStartsEndsItsSessionAndReportsOnlyTheStop) {
  // The first gate tells the test that the launch has entered start_runtime, and the second keeps
  // it there until the stop has been requested.
  testing::Gate starting;
  testing::Gate release;
  supervisor().before_answer = [&](const std::string& call) {
    if (call != "start_runtime") return;
    starting.open();
    EXPECT_TRUE(release.wait());
  };
  controller_->launchRuntime();
  ASSERT_TRUE(starting.wait());
  supervisor().before_answer = nullptr;
  // Has to come before the release below. If the program's start could finish first, the launch
  // might go on to open a session before it was cancelled.
  controller_->stopRuntime();  // cancels the launch, then runs its own job
  release.open();
  ASSERT_TRUE(settle());
  // No operation in flight is not enough here, because the cancelled launch may still be cleaning
  // up. The wait is for three calls: one start and two stops.
  ASSERT_TRUE(process_events_until([&] { return supervisor().lifecycle_calls_made().size() == 3; }));
  std::vector<std::string> calls = supervisor().lifecycle_calls_made();
  // The stop's own job and the launch's clean-up race; neither starts a session.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"start_runtime", "stop_session", "stop_session"}));
  // The cancelled launch must not write its own result over the text of the stop.
  EXPECT_EQ(controller_->status(), QStringLiteral("Nuvel stopped"));
}

TEST_F(RuntimeStatusTest, ShutdownIsReadyToQuitWhetherOrNotTheStopWorked) {
  for (const bool stop_fails : {false, true}) {
    if (stop_fails)
      supervisor().lifecycle_failure = "RUNTIME_CONTROL_FAILED: could not request shutdown: gone";
    // Each shutdown gets a new spy, so the count of 1 belongs to this pass although the same
    // controller is shut down repeatedly.
    QSignalSpy ready(controller_.get(), &app_controller::AppController::shutdownReady);
    controller_->shutdown();
    ASSERT_TRUE(settle());
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(controller_->status(), QStringLiteral("Ready to quit"));
    if (stop_fails) {
      EXPECT_EQ(controller_->errorDomain(), QStringLiteral("runtime"));
      EXPECT_EQ(controller_->errorMessage(),
                QStringLiteral("RUNTIME_CONTROL_FAILED: could not request shutdown: gone"));
    }
  }
  // Even a fault of the supervisor lets the application quit.
  supervisor().throws = true;
  QSignalSpy ready(controller_.get(), &app_controller::AppController::shutdownReady);
  controller_->shutdown();
  ASSERT_TRUE(settle());
  EXPECT_EQ(ready.count(), 1);
  // The general text appears although the failure message from the loop is still set, so a thrown
  // fault is reported in its own way.
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("shutdown failed unexpectedly"));
  // The fixture destroys the controller after the test, and that calls the supervisor again, so it
  // must no longer throw by then.
  supervisor().throws = false;
}

TEST_F(RuntimeStatusTest, DestroyingTheControllerStopsTheMonitorAndTheRuntime) {
  // The state goes away with the controller. Holding a share of the flag keeps it readable after
  // the reset.
  std::shared_ptr<std::atomic<bool>> stop = controller_->state().runtime_monitor_stop;
  controller_.reset();
  EXPECT_TRUE(stop->load());
  // Leaving by destruction uses a call of its own, and the exact list shows that no stop_session
  // is sent besides it.
  EXPECT_EQ(supervisor().lifecycle_calls_made(), std::vector<std::string>{"stop_runtime_on_exit"});
}

}  // namespace
}  // namespace nuvel::desktop
