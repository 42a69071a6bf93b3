/*
 * Runs scripted child processes under a supervisor and checks how their event streams and exits
 * show up in the status. SupervisedFake writes a script into a temporary folder, starts the fake
 * runtime there and ends it when the test is over. The fake plays the script on its standard
 * output, the supervisor takes the events into its shared state, and the tests wait on that state
 * before they compare fields. A child that has ended shows as a snapshot without a pid, so failure
 * cases wait for that first.
 */
#include "bridge/features/runtime_supervision/sidecar/event_intake.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "bridge/features/runtime_supervision/sidecar/child_start.hpp"
#include "staged_runtime.hpp"
#include "testing/build_paths.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::desktop::sidecar {
namespace {

using records::RuntimeProcessState;
using testing_support::event;
using testing_support::fake_runtime;
using testing_support::read_file;

const std::string kReady = R"({"type":"ready","pid":77,"capabilities":["lifecycle"]})";
std::string status_body(const std::string& phase, bool transport) {
  return R"({"type":"status","phase":")" + phase + R"(","transportReady":)" + (transport ? "true" : "false") +
         R"(,"sessionActive":true,"visionEnabled":false,"visionSource":"screen"})";
}

// One fake runtime child under a fresh supervisor, playing `script`.
class SupervisedFake {
 public:
  explicit SupervisedFake(const std::vector<std::string>& script) {
    auto dir = testing::TempDir::create("nuvel-fake-runtime");
    EXPECT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    std::ofstream out(*dir_ / "fake-runtime-script.txt");
    for (const auto& line : script) out << line << '\n';
    // The child opens this file as soon as it runs, so the script must be flushed before the start
    // below; otherwise it could read a shortened script or none.
    out.close();
    // The fake never opens this file. It only has to exist, so that tests can see it gone once the
    // child has failed.
    std::ofstream(handoff()) << "{}";
    const auto started = supervisor.with_state([&](RuntimeSupervisorState& state) {
      return start_supervised_child(state, supervisor,
                                    {fake_runtime(), dir_->path(), {"PATH=/usr/bin:/bin"}, handoff()});
    });
    EXPECT_TRUE(started) << started.error().message;
  }

  ~SupervisedFake() {
    (void)supervisor.with_state([this](RuntimeSupervisorState& state) {
      // A fake that reached @ignore-input pauses forever, even after its input closes, so it has
      // to be ended here. When the child is already over there is nothing left to give up.
      if (state.running) give_up_child(state, "test over", supervisor.now_ms());
    });
  }
  SupervisedFake(const SupervisedFake&) = delete;
  SupervisedFake& operator=(const SupervisedFake&) = delete;

  std::filesystem::path handoff() const { return *dir_ / "runtime-config-v1.json"; }
  std::filesystem::path folder() const { return dir_->path(); }

  // Reads the status until `done` holds, woken by the reader or every 25 ms for an exit; 30 s at most.
  RuntimeStatus wait_for(const std::function<bool(const RuntimeStatus&)>& done) {
    return testing_support::wait_for(supervisor, done);
  }
  RuntimeStatus wait_for_end() {
    return wait_for([](const RuntimeStatus& s) { return !s.snapshot.pid.has_value(); });
  }

  RuntimeSupervisor supervisor = new_shared_state();

 private:
  std::optional<testing::TempDir> dir_;
};

// Sequence 3 is missing between 2 and 4. The script ends in @ignore-input, so the fake would never
// leave by itself and the end must come from the supervisor noticing the gap.
TEST(RuntimeEventIntake, AGapEndsTheChildAfterTheContiguousEventsAndCountsIt) {
  SupervisedFake fake({event(1, kReady), event(2, status_body("listening", true)),
                       event(4, status_body("idle", true)), "@ignore-input"});
  const auto status = fake.wait_for_end();
  EXPECT_EQ(status.snapshot.state, RuntimeProcessState::crashed);
  EXPECT_EQ(status.snapshot.last_error, std::optional<std::string>(kSequenceGapText));
  EXPECT_EQ(status.snapshot.crash_loop.exit_count, 1U);
  EXPECT_EQ(status.snapshot.phase, runtime_control::RuntimePhase::failed);
  EXPECT_EQ(status.snapshot.recommended_poll_interval_ms, 500U);
  EXPECT_FALSE(std::filesystem::exists(fake.handoff()));
}

TEST(RuntimeEventIntake, EventsReachTheSnapshotWithTheirRevisions) {
  const std::string turn =
      R"({"type":"turn_completed","turn":{"turnId":"t1","userText":"hi","assistantText":"hello","completionStatus":"completed"}})";
  SupervisedFake fake({
      event(1, kReady),
      event(2, R"({"type":"error","requestId":null,"code":"session_start_failed","retryable":false})"),
      event(3, status_body("failed", true)),
      event(4, R"({"type":"transcript","text":"a"})"),
      "@crlf " + event(5, R"({"type":"transcript","text":"ab"})"),
      event(6, turn),
      event(7, R"({"type":"caption","text":"cap"})"),
      event(8, turn),
      event(9, R"({"type":"computer_task_progress","progress":{"taskId":"task-1","phase":"running"}})"),
      "@await shutdown",
  });
  // Event 9 is the last one, and the fake then waits for a shutdown line, so the child is still
  // running when this status is read.
  auto status = fake.wait_for([](const RuntimeStatus& s) { return s.snapshot.event_sequence == 9; });
  const auto& snapshot = status.snapshot;
  EXPECT_EQ(snapshot.state, RuntimeProcessState::running);
  EXPECT_EQ(snapshot.recommended_poll_interval_ms, 250U);
  // A failed phase keeps the reported error code.
  EXPECT_EQ(snapshot.last_error, std::optional<std::string>("session_start_failed"));
  // Transcript revisions count the transcript events: numbers 4 and 5 give 2. The turn and task
  // revisions below hold the sequence number of their latest event instead, 8 and 9.
  EXPECT_EQ(snapshot.transcript_revision, 2U);
  EXPECT_EQ(status.transcript, std::optional<std::string>("ab"));
  // Events 6 and 8 carry the same turn t1, yet the revision moves on to 8, so a repeated turn
  // still shows as a change.
  EXPECT_EQ(snapshot.completed_turn_revision, 8U);
  ASSERT_TRUE(status.completed_turn);
  EXPECT_EQ(status.completed_turn->assistant_text, "hello");
  EXPECT_EQ(status.caption, std::optional<std::string>("cap"));
  ASSERT_TRUE(snapshot.computer_task_progress);
  EXPECT_EQ(snapshot.computer_task_progress->phase, std::optional<std::string>("running"));
  EXPECT_EQ(snapshot.computer_task_progress_revision, 9U);
  EXPECT_TRUE(snapshot.voice_ready && snapshot.session_active);
  EXPECT_EQ(snapshot.executable_path, std::optional<std::string>(fake_runtime().string()));
  EXPECT_TRUE(snapshot.started_at_ms.has_value());
}

// The failed phase above also came with transportReady true but kept its code. Here the phase is
// listening, and the code from event 2 is dropped.
TEST(RuntimeEventIntake, ATransportReadyStatusClearsTheErrorCode) {
  SupervisedFake fake(
      {event(1, kReady),
       event(2, R"({"type":"error","requestId":null,"code":"backend_down","retryable":true})"),
       event(3, status_body("listening", true)), "@ignore-input"});
  const auto status = fake.wait_for([](const RuntimeStatus& s) { return s.snapshot.event_sequence == 3; });
  EXPECT_EQ(status.snapshot.last_error, std::nullopt);
}

// Each script breaks the stream in one way and then idles, so the recorded text comes from the
// supervisor's check and not from an exit of the fake.
TEST(RuntimeEventIntake, BadStreamsEndTheChildWithTheirText) {
  // Sequence 2 follows kReady, so the caption is valid in itself. The cases using it fail only
  // because its line feed is missing or its line is one byte too long.
  const std::string caption = event(2, R"({"type":"caption","text":"x"})");
  const struct {
    const char* name;
    std::vector<std::string> script;
    std::string expected;
  } cases[] = {
      {"first event not ready", {event(1, status_body("idle", false)), "@ignore-input"}, kNotReadyFirstText},
      {"a second ready", {event(1, kReady), event(2, kReady), "@ignore-input"}, kNotReadyFirstText},
      {"a garbage line", {event(1, kReady), "not json", "@ignore-input"}, kInvalidEventText},
      {"a partial last line",
       {event(1, kReady), "@raw " + caption, "@close-output", "@ignore-input"},
       kInvalidEventText},
      {"a line of 65,537 bytes",
       {event(1, kReady), "@pad 65537 " + caption, "@ignore-input"},
       kInvalidEventText},
  };
  // A new fake and supervisor for each script, so an exit count of 1 stands for this child alone.
  for (const auto& c : cases) {
    SupervisedFake fake(c.script);
    const auto status = fake.wait_for_end();
    EXPECT_EQ(status.snapshot.state, RuntimeProcessState::crashed) << c.name;
    EXPECT_EQ(status.snapshot.last_error, std::optional<std::string>(c.expected)) << c.name;
    EXPECT_EQ(status.snapshot.crash_loop.exit_count, 1U) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fake.handoff())) << c.name;
  }
}

// The limit counts the line feed: 65,535 bytes of JSON and padding plus the line feed make 65,536
// and pass, while the 65,537 of the case above is refused. The padding is spaces after the closing
// brace, which JSON allows.
TEST(RuntimeEventIntake, ALineOf65536BytesWithItsLineFeedIsTakenIn) {
  SupervisedFake fake(
      {event(1, kReady), "@pad 65536 " + event(2, R"({"type":"caption","text":"x"})"), "@ignore-input"});
  // Stopping on a missing pid too lets a refused line fail at once instead of running into the 30
  // second limit.
  const auto status =
      fake.wait_for([](const RuntimeStatus& s) { return s.snapshot.event_sequence == 2 || !s.snapshot.pid; });
  EXPECT_EQ(status.snapshot.event_sequence, 2U);
  EXPECT_EQ(status.caption, std::optional<std::string>("x"));
}

// An exit counts as unexpected unless a stopped event came first. After stopped, the case with an
// earlier error code ends as crashed with that code, and the one without ends as not_running.
TEST(RuntimeEventIntake, ExitsAreClassifiedByWhatCameBefore) {
  {
    SupervisedFake fake({event(1, kReady), "@exit 3"});
    const auto status = fake.wait_for_end();
    EXPECT_EQ(status.snapshot.last_error,
              std::optional<std::string>("RUNTIME_EXITED: runtime exited unexpectedly with exit code: 3"));
    EXPECT_EQ(status.snapshot.crash_loop.exit_count, 1U);
    EXPECT_FALSE(std::filesystem::exists(fake.handoff()));
  }
  {
    SupervisedFake fake({event(1, kReady), "@ignore-input"});
    const auto running = fake.wait_for([](const RuntimeStatus& s) { return s.snapshot.event_sequence == 1; });
    ASSERT_TRUE(running.snapshot.pid);
    ::kill(static_cast<pid_t>(*running.snapshot.pid), SIGKILL);
    const auto status = fake.wait_for_end();
    EXPECT_EQ(status.snapshot.last_error,
              std::optional<std::string>("RUNTIME_EXITED: runtime exited unexpectedly with signal: 9"));
    EXPECT_EQ(status.snapshot.phase, runtime_control::RuntimePhase::failed);
  }
  {
    // After `stopped` the runtime's own last error code stays, and the exit is not counted.
    SupervisedFake fake(
        {event(1, kReady),
         event(2, R"({"type":"error","requestId":null,"code":"session_start_failed","retryable":false})"),
         event(3, R"({"type":"stopped","reason":"ui_host_shutdown"})"), "@exit 0"});
    const auto status = fake.wait_for_end();
    EXPECT_EQ(status.snapshot.state, RuntimeProcessState::crashed);
    EXPECT_EQ(status.snapshot.last_error, std::optional<std::string>("session_start_failed"));
    EXPECT_EQ(status.snapshot.crash_loop.exit_count, 0U);
  }
  {
    SupervisedFake fake({event(1, kReady), event(2, R"({"type":"stopped","reason":"done"})"), "@exit 0"});
    const auto status = fake.wait_for_end();
    EXPECT_EQ(status.snapshot.state, RuntimeProcessState::not_running);
    EXPECT_EQ(status.snapshot.phase, runtime_control::RuntimePhase::stopped);
  }
}

// The number belongs to the read and not to a change of state, so two reads of an idle supervisor
// still differ and the larger number is the newer one.
TEST(RuntimeEventIntake, StatusReadsAreNumberedInTheOrderTheyWereRead) {
  RuntimeSupervisor supervisor = new_shared_state();
  const auto first = read_status(supervisor);
  const auto second = read_status(supervisor);
  EXPECT_GT(first.read_order, 0U);
  EXPECT_LT(first.read_order, second.read_order);
}

// with_state passes the exception on to its caller, but the interrupted update leaves its mark: a
// later read_status reports crashed with kStateLockPoisoned rather than throwing.
TEST(RuntimeEventIntake, ADamagedLockGivesACrashedStatus) {
  RuntimeSupervisor supervisor = new_shared_state();
  const auto fresh = read_status(supervisor);
  EXPECT_EQ(fresh.snapshot.state, RuntimeProcessState::not_running);
  EXPECT_EQ(fresh.snapshot.phase, runtime_control::RuntimePhase::stopped);
  EXPECT_EQ(fresh.snapshot.recommended_poll_interval_ms, 500U);
  EXPECT_THROW(
      (void)supervisor.with_state([](RuntimeSupervisorState&) { throw std::runtime_error("mid-update"); }),
      std::runtime_error);
  const auto status = read_status(supervisor);
  EXPECT_EQ(status.snapshot.state, RuntimeProcessState::crashed);
  EXPECT_EQ(status.snapshot.last_error, std::optional<std::string>(kStateLockPoisoned));
  EXPECT_EQ(status.snapshot.crash_loop.threshold, 3U);
  EXPECT_FALSE(status.snapshot.crash_loop.detected);
}

TEST(RuntimeEventIntake, TheChildGetsThePipesAndTheGivenFolderAndEnvironment) {
  SupervisedFake fake({event(1, kReady), "@ignore-input"});
  // The fake writes both logs and closes them before it plays its script, so once event 1 has
  // arrived they are complete.
  fake.wait_for([](const RuntimeStatus& s) { return s.snapshot.event_sequence == 1; });
  EXPECT_EQ(read_file(fake.folder() / "fake-runtime-cwd.log"), fake.folder().string());
  // The whole log must be this one entry, which shows that the child inherits nothing from the
  // test's own environment.
  EXPECT_EQ(read_file(fake.folder() / "fake-runtime-env.log"), "PATH=/usr/bin:/bin\n");
}

}  // namespace
}  // namespace nuvel::desktop::sidecar
