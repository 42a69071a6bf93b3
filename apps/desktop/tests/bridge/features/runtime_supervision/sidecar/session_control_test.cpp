#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "bridge/features/runtime_supervision/sidecar/commands.hpp"
#include "bridge/features/runtime_supervision/sidecar/stop.hpp"
#include "staged_runtime.hpp"

namespace nuvel::desktop::sidecar {
namespace {

using namespace testing_support;
using records::RuntimeProcessState;

// Only the body of an event: event() wraps it with the schema version and a sequence number, which
// is what the waits look at.
const std::string kSessionStatus =
    R"({"type":"status","phase":"listening","transportReady":true,"sessionActive":true,"visionEnabled":true,"visionSource":"screen"})";
const std::string kCaption = R"({"type":"caption","text":"replayed"})";

// The command lines the stand-in received, by type, each checked for a 32-digit request id.
std::vector<std::string> received_types(const StagedRuntime& staged) {
  std::vector<std::string> types;
  // Reads the whole log each time, so a test that wants one child's lines removes the file before
  // the next launch.
  std::istringstream lines(read_file(staged.stage() / "fake-runtime-stdin.log"));
  // The match must span the whole line; group 1 captures the command type and the trailing .*
  // leaves its other fields open.
  const std::regex shape(
      R"re(^\{"schemaVersion":3,"requestId":"[0-9a-f]{32}","command":\{"type":"([a-z_]+)".*)re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
    // After a failed match the result is empty, so the raw line goes into the list and shows up in
    // the caller's comparison.
    types.push_back(match.size() > 1 ? match[1].str() : line);
  }
  return types;
}

// Lives outside the test because test_clock takes no arguments; atomic so that another thread may
// read it while the test moves it.
std::atomic<std::int64_t> clock_ms{1767225600000};
std::chrono::system_clock::time_point test_clock() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
}

TEST(RuntimeSessionControl, ACrashIsRestoredWithTheSavedChoicesUntilTheCrashLoopBlocks) {
  StagedRuntime staged(fake_runtime(), true, test_clock);
  const RuntimeSupervisor& supervisor = staged.supervisor;
  // set_vision_enabled is the last line of the expected replay, so event 2 is sent only after the
  // earlier ones were read as well.
  staged.script({kReadyLine, "@await set_vision_enabled", event(2, kSessionStatus), "@await never"});
  ASSERT_TRUE(start_runtime(supervisor, staged.sources()));

  // Chosen before the session: kept, sent by the start.
  ASSERT_TRUE(set_launcher_microphone(supervisor, true));
  ASSERT_TRUE(set_voice_input_mode(supervisor, runtime_control::VoiceInputMode::open_mic));
  ASSERT_TRUE(set_screen_sharing(supervisor, true));
  EXPECT_TRUE(received_types(staged).empty());
  ASSERT_TRUE(start_session(supervisor));
  wait_for(supervisor, [](const RuntimeStatus& s) { return s.snapshot.event_sequence == 2; });
  // The order is part of the check: the session is started first and the saved choices follow it.
  const std::vector<std::string> replay{"start_session", "set_push_to_talk_active", "set_voice_input_mode",
                                        "set_vision_enabled"};
  EXPECT_EQ(received_types(staged), replay);

  // Each further child crashes once it has the session back; three crashes within two minutes block.
  staged.script({kReadyLine, "@await set_vision_enabled", event(2, kCaption), "@exit 5"});
  std::optional<std::uint32_t> pid = read_status(supervisor).snapshot.pid;
  // The first child waits for a command that never comes, so its crash has to be made from here;
  // the restored children end themselves with @exit 5.
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  for (int crash = 1; crash <= 3; ++crash) {
    auto status = wait_for(supervisor, [](const RuntimeStatus& s) { return !s.snapshot.pid; });
    EXPECT_EQ(status.snapshot.state, RuntimeProcessState::crashed);
    EXPECT_EQ(status.snapshot.crash_loop.exit_count, static_cast<std::uint64_t>(crash));
    // A restore after the third crash would be refused, which is checked separately below.
    if (crash == 3) break;
    std::filesystem::remove(staged.stage() / "fake-runtime-stdin.log");
    // The crashes are stamped 0, 10 and 20 s after the clock's first value, well within the two
    // minutes that count.
    clock_ms += 10000;
    const auto restored = restore_session(supervisor, staged.sources());
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->snapshot.state, RuntimeProcessState::running);
    // The child exits right behind its caption, so the wait also accepts a child that is already
    // gone; without that it could run to its 30 s limit.
    wait_for(supervisor, [](const RuntimeStatus& s) { return s.caption.has_value() || !s.snapshot.pid; });
    EXPECT_EQ(received_types(staged), replay);
  }
  auto blocked = read_status(supervisor);
  EXPECT_TRUE(blocked.snapshot.crash_loop.detected);
  ASSERT_TRUE(blocked.snapshot.crash_loop.blocked_until_ms);
  // The clock has not moved since the third crash at 20 s, so the block ends at 20 + 300 = 320 s.
  EXPECT_TRUE(*blocked.snapshot.crash_loop.blocked_until_ms == static_cast<UnixMs>(clock_ms.load()) + 300000);

  std::filesystem::remove(staged.stage() / "fake-runtime-stdin.log");
  clock_ms += 1000;
  const auto refused = restore_session(supervisor, staged.sources());
  ASSERT_FALSE(refused);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(refused.error().message.rfind(
                "RUNTIME_CRASH_LOOP_DETECTED: runtime launch blocked after 3 unexpected exits", 0),
            0U)
      << refused.error().message;
  // The log was removed just before the refused restore, so its absence shows that nothing was
  // sent to a child.
  EXPECT_FALSE(std::filesystem::exists(staged.stage() / "fake-runtime-stdin.log"));

  // Once the block is over, the next restore brings the session back.
  clock_ms += 300000;
  // The clock now stands at 20 + 1 + 300 = 321 s, one second past the block. The refused restore
  // did not drop the wish for a session, so this one starts a child again.
  staged.script({kReadyLine, "@await never"});
  const auto after = restore_session(supervisor, staged.sources());
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->snapshot.state, RuntimeProcessState::running);
}

TEST(RuntimeSessionControl, OnlyARequestedSessionIsRestoredAndAStopEndsIt) {
  StagedRuntime staged(fake_runtime());
  staged.script({kReadyLine, "@ignore-input"});
  const auto started = start_runtime(staged.supervisor, staged.sources());
  ASSERT_TRUE(started && started->snapshot.pid);
  // Ended from outside once ready: an exit right behind the readiness line could be seen before it.
  ::kill(static_cast<pid_t>(*started->snapshot.pid), SIGKILL);
  wait_for(staged.supervisor, [](const RuntimeStatus& s) { return !s.snapshot.pid; });
  // No session was asked for: the crash is shown, nothing is started.
  auto status = restore_session(staged.supervisor, staged.sources());
  ASSERT_TRUE(status);
  // With no session to bring back, restore_session succeeds and reports the crash as it stands,
  // rather than returning an error.
  EXPECT_EQ(status->snapshot.state, RuntimeProcessState::crashed);
  EXPECT_FALSE(status->snapshot.pid);
  // Stopping the session without a child clears the crash.
  status = stop_session(staged.supervisor);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->snapshot.state, RuntimeProcessState::not_running);
}

TEST(RuntimeSessionControl, CommandsWithoutASessionAreKeptAndACharacterSwitchIsChecked) {
  StagedRuntime staged(fake_runtime());
  staged.script({kReadyLine, "@await set_character", event(2, kCaption), "@await never"});
  ASSERT_TRUE(start_runtime(staged.supervisor, staged.sources()));
  ASSERT_TRUE(set_global_push_to_talk(staged.supervisor, true));
  // Differs from the accepted id below only in its capital letter, and must be refused before
  // anything is written to the child.
  const auto refused = switch_character(staged.supervisor, "Hiyori");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "RUNTIME_PROTOCOL_ERROR: invalid character switch command: InvalidEvent");
  ASSERT_TRUE(switch_character(staged.supervisor, "hiyori"));
  wait_for(staged.supervisor, [](const RuntimeStatus& s) { return s.caption.has_value(); });
  // Without a session the push-to-talk choice is held back, while the character switch goes
  // straight to the running child.
  EXPECT_EQ(received_types(staged), std::vector<std::string>{"set_character"});
}

TEST(RuntimeSessionControl, AChildThatStopsReadingIsGivenUpOnceALineWaitsTooLong) {
  StagedRuntime staged(fake_runtime());
  staged.script({kReadyLine, "@stall-input", "@await never"});
  ASSERT_TRUE(start_runtime(staged.supervisor, staged.sources()));
  ASSERT_TRUE(start_session(staged.supervisor));
  // Lines go on into the pipe until it is full; then one waits out its bound and the child is given up.
  Result<void> sent;
  int lines = 0;
  // Stops at the first failed send, which is counted too; the upper limit keeps the loop finite
  // should no send ever fail.
  for (; lines < 100'000 && sent; ++lines) sent = set_screen_sharing(staged.supervisor, lines % 2 == 0);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("the runtime stopped reading its input"), std::string::npos)
      << sent.error().message;
  // Shows that the pipe took a number of lines first, so the failure comes from a full pipe and
  // not from the first write.
  EXPECT_GT(lines, 10);
  const RuntimeStatus status = read_status(staged.supervisor);
  EXPECT_NE(status.snapshot.state, RuntimeProcessState::running);
  EXPECT_EQ(set_screen_sharing(staged.supervisor, true).has_value(), true);  // kept for the next session
}

TEST(RuntimeStop, TwoStopsSendOneShutdownAndTheOrderlyEndIsNotACrash) {
  StagedRuntime staged(fake_runtime());
  staged.script({kReadyLine, "@await shutdown", event(2, R"({"type":"stopped","reason":"ui_host_shutdown"})"),
                 "@exit 0"});
  ASSERT_TRUE(start_runtime(staged.supervisor, staged.sources()));
  std::optional<Result<RuntimeStatus>> first;
  std::optional<Result<RuntimeStatus>> second;
  std::thread a([&] { first = stop_runtime(staged.supervisor); });
  std::thread b([&] { second = stop_runtime(staged.supervisor); });
  a.join();
  b.join();
  // The outer check is that the thread stored a result, the inner one that its stop succeeded;
  // both are read only after the joins.
  for (const auto* result : {&first, &second}) {
    ASSERT_TRUE(*result && **result);
    EXPECT_EQ((**result)->snapshot.state, RuntimeProcessState::not_running);
    EXPECT_EQ((**result)->snapshot.crash_loop.exit_count, 0U);
  }
  EXPECT_EQ(received_types(staged), std::vector<std::string>{"shutdown"});
  EXPECT_NE(read_file(staged.stage() / "fake-runtime-stdin.log").find(R"("reason":"ui_host_shutdown")"),
            std::string::npos);
}

TEST(RuntimeStop, AChildIgnoringTheShutdownIsTerminatedAtTheDeadlineAndNotCounted) {
  StagedRuntime staged(fake_runtime());
  staged.script({kReadyLine, "@ignore-input"});
  ASSERT_TRUE(start_runtime(staged.supervisor, staged.sources()));
  // Without a requested session the restore at the end would start nothing anyway, and would not
  // show that the stop cancelled it.
  ASSERT_TRUE(start_session(staged.supervisor));
  const auto begun = std::chrono::steady_clock::now();
  const auto stopped = stop_runtime(staged.supervisor);
  ASSERT_TRUE(stopped);
  // A lower bound only: the child must be given its full ten seconds before it is terminated.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  // The timeout is reported as a crash with its own error text, yet the exit count stays 0, so it
  // brings no launch block nearer.
  EXPECT_EQ(stopped->snapshot.state, RuntimeProcessState::crashed);
  EXPECT_EQ(stopped->snapshot.last_error, std::optional<std::string>(kShutdownTimeoutText));
  EXPECT_EQ(stopped->snapshot.crash_loop.exit_count, 0U);
  EXPECT_FALSE(std::filesystem::exists(staged.handoff()));
  // A stop is never restored.
  const auto restored = restore_session(staged.supervisor, staged.sources());
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->snapshot.pid);
}

}  // namespace
}  // namespace nuvel::desktop::sidecar
