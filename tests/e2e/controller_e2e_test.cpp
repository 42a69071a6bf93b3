// nuvel-runtime in its normal mode, driven through its real standard streams with a handoff file, a test
// agent selected by NUVEL_TEST_AGENT, and temporary application folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime_e2e_support.hpp"
#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::TempDir;

constexpr const char* kBackend = "http://127.0.0.1:9";

using nuvel::testing::read_file;

// The handoff of these tests, for a backend where nothing listens.
std::string offline_handoff(const std::string& character = "zo_ruda") {
  return handoff(kBackend, false, character);
}

// A test calls start() with its own handoff and agent, since there is no SetUp, then usually
// expect_start(), which reads the first four events. From there it sends commands and reads events
// through next_event(), which counts them in `sequence_`, and ends with finish(). Log and
// diagnostics files are looked at after the exit.
class ControllerTest : public ::testing::Test {
 protected:
  // Starts the runtime; `handoff_text` nullopt leaves NUVEL_RUNTIME_HANDOFF_PATH unset.
  void start(std::optional<std::string> handoff_text, const std::string& agent = "idle") {
    // A second call in the same test needs the earlier process to have ended, because its folder
    // is replaced here while `child_` still holds it. `sequence_` is left as it is and has to be
    // set to 0 by the caller.
    auto dir = TempDir::create("nuvel-e2e-controller");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    ChildOptions options;
    options.program = fs::path(::nuvel::testing::build_paths::kBinDir) / "nuvel-runtime";
    options.environment["LOCALAPPDATA"] = (*dir_ / "local").string();
    options.environment["APPDATA"] = (*dir_ / "roaming").string();
    options.environment["NUVEL_BACKEND_BASE_URL"] = kBackend;
    options.environment["NUVEL_TEST_AGENT"] = agent;
    options.environment["NUVEL_LOG_LEVEL"] = "debug";
    // Removed first, so that a value inherited from the shell cannot stand in for the missing file
    // when `handoff_text` is nullopt.
    options.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = std::nullopt;
    if (handoff_text) {
      const auto path = *dir_ / "runtime-config-v1.json";
      // The stream is a temporary that is closed at the end of this statement, so the file is
      // complete before the child starts.
      std::ofstream(path) << *handoff_text;
      options.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = path.string();
    }
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
  }

  // The next event, checked for its envelope and the contiguous sequence.
  json::Value next_event() {
    auto line = child_->read_line(kTimeout);
    // A missing or unreadable line is recorded as a failure and returned as a null value, which
    // callers can test with is_null() to stop reading.
    if (!line) {
      ADD_FAILURE() << "no event line";
      return {};
    }
    auto value = json::parse(*line);
    if (!value) {
      ADD_FAILURE() << value.error().message << ": " << *line;
      return {};
    }
    EXPECT_EQ(value->find("schemaVersion")->as_u64(), 3u);
    // The expected number goes up by one with each line parsed here, so a line read past this
    // method would make the next check fail. After a fresh start the first event must have 1.
    EXPECT_EQ(value->find("sequence")->as_u64(), ++sequence_) << *line;
    return *value->find("event");
  }

  // The events up to the first of `type` for which `wanted` holds (or the end of the stream).
  std::vector<json::Value> events_until(
      const std::string& type,
      const std::function<bool(const json::Value&)>& wanted = [](const json::Value&) { return true; }) {
    // The result holds the events passed over as well, with the one that ended the search last. It
    // has at least one element, so back() can be used, but callers check its type because the
    // search also ends on a null event or after 200 events.
    std::vector<json::Value> seen;
    for (int i = 0; i < 200; ++i) {
      seen.push_back(next_event());
      // `wanted` is called only for events of the right type, so a predicate may dereference
      // members that only this type has.
      if ((type_of(seen.back()) == type && wanted(seen.back())) || seen.back().is_null()) break;
    }
    return seen;
  }

  static std::string type_of(const json::Value& event) {
    // An event without a `type` gives a text that matches no real type, so comparisons fail
    // instead of dereferencing null.
    const auto* t = event.find("type");
    return t ? t->as_string() : "<none>";
  }

  void send(const std::string& line) {
    auto written = child_->write_stdin(line);
    ASSERT_TRUE(written) << written.error().message;
  }

  std::optional<ExitStatus> finish() {
    // Reading to the end first proves that the last event checked by the test was also the last
    // one written.
    EXPECT_EQ(child_->read_to_end(kTimeout), std::optional<std::string>(""));
    return child_->wait_exit(kTimeout);
  }

  // Both the log and the diagnostics files lie below this folder, which belongs to the latest
  // start().
  fs::path local(const fs::path& relative) const { return *dir_ / "local" / "Nuvel" / relative; }

  // ready, then the first cycle's status, empty caption and character state.
  void expect_start() {
    // These four events take the envelope's sequences 1 to 4, so the first answer to a command is
    // expected with 5 or later.
    auto ready = next_event();
    ASSERT_EQ(type_of(ready), "ready");
    EXPECT_EQ(ready.find("pid")->as_u64(), static_cast<std::uint64_t>(child_->pid()));
    EXPECT_EQ(
        json::to_compact(*ready.find("capabilities")),
        R"(["lifecycle","session_lifecycle","character_state","character_switch","voice_input","launcher_push_to_talk","vision"])");
    auto status = next_event();
    ASSERT_EQ(type_of(status), "status");
    EXPECT_EQ(status.find("phase")->as_string(), "idle");
    EXPECT_FALSE(status.find("transportReady")->as_bool());
    EXPECT_FALSE(status.find("sessionActive")->as_bool());
    auto caption = next_event();
    ASSERT_EQ(type_of(caption), "caption");
    EXPECT_EQ(caption.find("text")->as_string(), "");
    auto character = next_event();
    ASSERT_EQ(type_of(character), "character_state");
    const auto& state = *character.find("state");
    // The character state has a counter of its own: it is 1 here, while the envelope around it
    // already has sequence 4.
    EXPECT_EQ(state.find("sequence")->as_u64(), 1u);
    // This is the default character of offline_handoff(), so a test that starts with another one
    // cannot use this method.
    EXPECT_EQ(state.find("characterId")->as_string(), "zo_ruda");
    EXPECT_EQ(state.find("physicsQuality")->as_string(), "battery_saver");
    EXPECT_EQ(state.find("assetRevision")->as_string(), "legacy_runtime_v1");
  }

  std::optional<TempDir> dir_;
  std::optional<ChildProcess> child_;
  std::uint64_t sequence_ = 0;
};

TEST_F(ControllerTest, WithoutAHandoffFileTheRuntimeEndsBeforeReady) {
  start(std::nullopt);
  // finish() also checks that standard output stayed empty: the failure comes before `ready` and
  // is told only by the exit code and the log.
  EXPECT_EQ(finish(), ExitStatus::exited(70));
  const auto log = read_file(local("logs/nuvel-overlay.log"));
  EXPECT_NE(log.find("runtime failed: runtime config: RUNTIME_CONFIG_MISSING: NUVEL_RUNTIME_HANDOFF_PATH is "
                     "unavailable"),
            std::string::npos)
      << log;
}

TEST_F(ControllerTest, ABadHandoffFileIsLoggedWithItsCode) {
  // The file is there and can be read; it differs from the one used by the other tests only in the
  // character id.
  start(offline_handoff("Zo.Ruda"));
  EXPECT_EQ(finish(), ExitStatus::exited(70));
  EXPECT_NE(read_file(local("logs/nuvel-overlay.log"))
                .find("runtime config: RUNTIME_CONFIG_INVALID: character id is invalid"),
            std::string::npos);
}

TEST_F(ControllerTest, ShutdownAcknowledgesReportsStoppingAndWritesTelemetry) {
  start(offline_handoff());
  expect_start();
  send(command_line(1, R"({"type":"ping"})"));
  // The expected text has to follow the output of to_compact, in which `requestId` comes before
  // `type`, unlike the raw lines of the contract-test mode.
  EXPECT_EQ(json::to_compact(next_event()), R"({"requestId":")" + request_id(1) + R"(","type":"ack"})");
  send(command_line(2, R"({"type":"shutdown","reason":"user_quit"})"));
  EXPECT_EQ(type_of(next_event()), "ack");
  // Read with next_event() and not searched for, so the order is pinned: ack, status `stopping`,
  // `stopped`, with nothing in between.
  auto stopping = next_event();
  EXPECT_EQ(type_of(stopping), "status");
  EXPECT_EQ(stopping.find("phase")->as_string(), "stopping");
  auto stopped = next_event();
  EXPECT_EQ(json::to_compact(stopped), R"({"reason":"user_quit","type":"stopped"})");
  EXPECT_EQ(finish(), ExitStatus::exited(0));

  // Read after the exit, when the file is final. Its `reason` is a fixed one for the shutdown,
  // while the `user_quit` of the command appears only in the `stopped` event.
  const auto telemetry = json::parse(read_file(local("diagnostics/telemetry.json")));
  ASSERT_TRUE(telemetry) << telemetry.error().message;
  EXPECT_EQ(telemetry->find("kind")->as_string(), "local_telemetry");
  EXPECT_EQ(telemetry->find("reason")->as_string(), "runtime_shutdown");
  // The sizes are exact, so a counter or latency added to the telemetry needs a new number here.
  EXPECT_EQ(telemetry->find("counters")->as_object().size(), 16u);
  EXPECT_EQ(telemetry->find("latency_ms")->as_object().size(), 13u);
}

TEST_F(ControllerTest, InvalidLineAndEndOfInputStopTheRuntime) {
  start(offline_handoff());
  expect_start();
  // No id can be taken from this line, so the error has a null `requestId`. Unlike in the
  // contract-test mode, the runtime reports the bad line as an event and exits with 0.
  send("not json\n");
  EXPECT_EQ(json::to_compact(next_event()),
            R"({"code":"invalid_control_message","requestId":null,"retryable":false,"type":"error"})");
  EXPECT_EQ(json::to_compact(next_event()), R"({"reason":"invalid_control_message","type":"stopped"})");
  EXPECT_EQ(finish(), ExitStatus::exited(0));

  // The new process numbers its events from 1 again, and start() does not reset the count.
  sequence_ = 0;
  start(offline_handoff());
  expect_start();
  // The end of the input is no command, so no ack comes: `stopped` with its own reason is the only
  // event left.
  child_->close_stdin();
  EXPECT_EQ(json::to_compact(next_event()), R"({"reason":"ui_host_disconnected","type":"stopped"})");
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

TEST_F(ControllerTest, SessionPublishesTranscriptTurnsAndCharacterState) {
  start(offline_handoff(), "turns");
  expect_start();
  send(command_line(1, R"({"type":"start_session"})"));
  // A loaded machine may publish the state from before the turns first, and the agent records the second turn
  // and then the state while the loop publishes, so a cycle may carry the first turn and the state and the next
  // cycle the second turn: events are read until both turns and the state they leave have come.
  std::vector<std::string> turn_ids;
  std::optional<json::Value> joyful;
  bool transcript = false, active = false;
  // The bound of 200 events keeps a steady stream of other events from holding the test for ever;
  // the checks after the loop then tell what did not come.
  for (int i = 0; i < 200 && !(joyful && turn_ids.size() >= 2); ++i) {
    const json::Value e = next_event();
    if (e.is_null()) break;
    if (type_of(e) == "turn_completed") turn_ids.push_back(e.find("turn")->find("turnId")->as_string());
    if (type_of(e) == "transcript") transcript = e.find("text")->as_string() == "hello there";
    if (type_of(e) == "status" && e.find("sessionActive")->as_bool()) active = true;
    // The whole event is kept, so the mouth can be checked below on the same state that showed the
    // emotion.
    if (type_of(e) == "character_state" && e.find("state")->find("emotion")->as_string() == "joy") joyful = e;
  }
  EXPECT_TRUE(transcript);
  EXPECT_TRUE(active);
  // Both turns reach the desktop, in order.
  EXPECT_EQ(turn_ids, (std::vector<std::string>{"turn-1", "turn-2"}));
  ASSERT_TRUE(joyful);
  // 0.5 has an exact binary form, so comparing for equality is reliable.
  EXPECT_EQ(joyful->find("state")->find("mouth")->find("open")->as_f64(), 0.5);

  send(command_line(2, R"({"type":"set_character","characterId":"mika"})"));
  // States with the earlier character may still come first, so the predicate reads past them, and
  // past the ack, to the first state with the new one.
  auto switched = events_until("character_state", [](const json::Value& e) {
    return e.find("state")->find("characterId")->as_string() == "mika";
  });
  EXPECT_EQ(type_of(switched.back()), "character_state");

  send(command_line(3, R"({"type":"stop_session"})"));
  events_until("ack");
  send(command_line(4, R"({"type":"shutdown","reason":"done"})"));
  events_until("stopped");
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

TEST_F(ControllerTest, StopSessionResetsTheMouthAndTheCaption) {
  start(offline_handoff(), "turns");
  expect_start();
  send(command_line(1, R"({"type":"start_session"})"));
  bool speaking_mouth = false, caption = false;
  // Both flags are set anew by each event of their type, so the loop ends when the latest state
  // has the mouth open at 0.5 and the latest caption is "hi!". This gives the stop below something
  // to reset.
  for (int i = 0; i < 50 && !(speaking_mouth && caption); ++i) {
    const json::Value e = next_event();
    if (type_of(e) == "character_state")
      speaking_mouth = e.find("state")->find("mouth")->find("open")->as_f64() == 0.5;
    if (type_of(e) == "caption") caption = e.find("text")->as_string() == "hi!";
  }
  ASSERT_TRUE(speaking_mouth && caption);

  send(command_line(2, R"({"type":"stop_session"})"));
  // Events before the ack are dropped here, so the reset of mouth and caption has to be published
  // after it to be seen by the loop below.
  ASSERT_EQ(type_of(events_until("ack").back()), "ack");
  bool closed_mouth = false, empty_caption = false;
  for (int i = 0; i < 20 && !(closed_mouth && empty_caption); ++i) {
    const json::Value e = next_event();
    if (type_of(e) == "character_state") {
      const json::Value& mouth = *e.find("state")->find("mouth");
      closed_mouth = mouth.find("open")->as_f64() == 0.0 && mouth.find("form")->as_f64() == 0.0;
    }
    if (type_of(e) == "caption") empty_caption = e.find("text")->as_string().empty();
  }
  EXPECT_TRUE(closed_mouth);
  EXPECT_TRUE(empty_caption);
  send(command_line(3, R"({"type":"shutdown","reason":"done"})"));
  events_until("stopped");
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

TEST_F(ControllerTest, InsideASessionVisionAndTheLaunchersPushToTalkTakeEffect) {
  start(offline_handoff(), "idle");
  expect_start();
  send(command_line(1, R"({"type":"start_session"})"));
  // Reads up to 50 events for a status that meets the condition. False means that none came, and
  // the caller's check reports it.
  const auto status_where = [&](const std::function<bool(const json::Value&)>& wanted) {
    for (int i = 0; i < 50; ++i) {
      const json::Value e = next_event();
      if (type_of(e) == "status" && wanted(e)) return true;
    }
    return false;
  };
  // The session has to be listening before the next commands go out: outside a session, as
  // VisionOutsideASessionStaysOff shows, enabling vision is acknowledged but has no effect.
  ASSERT_TRUE(status_where([](const json::Value& e) { return e.find("phase")->as_string() == "listening"; }));

  send(command_line(2, R"({"type":"set_vision_enabled","enabled":true})"));
  EXPECT_TRUE(status_where([](const json::Value& e) {
    return e.find("visionEnabled")->as_bool() && e.find("visionSource")->as_string() == "screen";
  }));
  // The launcher's button held and let go: the held utterance goes to the assistant.
  send(command_line(3, R"({"type":"set_push_to_talk_active","active":true,"transcriptToLauncher":true})"));
  send(command_line(4, R"({"type":"set_push_to_talk_active","active":false,"transcriptToLauncher":true})"));
  EXPECT_TRUE(status_where([](const json::Value& e) { return e.find("phase")->as_string() == "thinking"; }));

  send(command_line(5, R"({"type":"shutdown","reason":"done"})"));
  events_until("stopped");
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

TEST_F(ControllerTest, AccountRecheckIsReportedOnce) {
  start(offline_handoff(), "recheck");
  expect_start();
  send(command_line(1, R"({"type":"start_session"})"));
  // expect_start() has already read the empty caption of the start, so the next caption is the one
  // with the message. The error is counted only up to there and therefore has to come before it.
  auto seen = events_until("caption");
  int errors = 0;
  for (const auto& e : seen) {
    if (type_of(e) == "error" && e.find("code")->as_string() == "account_access_recheck_required") ++errors;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(seen.back().find("text")->as_string(),
            "Checking your account. Return to the launcher to continue.");
  send(command_line(2, R"({"type":"shutdown","reason":"done"})"));
  // No further error may follow while the runtime shuts down, so the recheck is reported once in
  // the whole run.
  for (const auto& e : events_until("stopped")) {
    EXPECT_NE(type_of(e), "error");
  }
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

TEST_F(ControllerTest, ACrashedAgentIsRestartedOnceThenTheRuntimeEnds) {
  start(offline_handoff(), "crash");
  expect_start();
  send(command_line(1, R"({"type":"start_session"})"));
  bool restarting = false;
  for (int i = 0; i < 50; ++i) {
    // Lines are read directly because the end of the stream is expected here, and next_event()
    // would record it as a failure. `sequence_` is not kept up, so next_event() cannot be used
    // after this loop.
    auto line = child_->read_line(kTimeout);
    if (!line) break;
    if (line->find("\"agent_restarting\"") != std::string::npos) restarting = true;
  }
  EXPECT_TRUE(restarting);
  EXPECT_EQ(child_->wait_exit(kTimeout), ExitStatus::exited(70));
  const std::string log = read_file(local("logs/nuvel-overlay.log"));
  EXPECT_NE(log.find("runtime failed: agent stopped again after its automatic restart"), std::string::npos);

  // Both crashes went through the panic hook: its log line and the crash report, with the location
  // relative to the source tree and without the exception's text.
  const std::string panic_line = " ERROR nuvel_runtime::control_loop - PANIC at apps/runtime/src/";
  // The second search begins one character after the first hit, so it can only find a separate log
  // line.
  const auto first = log.find(panic_line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(panic_line, first + 1), std::string::npos) << "the restarted agent's crash too";
  EXPECT_EQ(log.find("scripted crash"), std::string::npos);
  const std::string report_text = read_file(local("diagnostics/crash-report.json"));
  auto report = json::parse(report_text);
  ASSERT_TRUE(report) << report_text;
  EXPECT_EQ(report->find("kind")->as_string(), "crash_report");
  const std::string summary = report->find("panic_summary")->as_string();
  // A position of 0 means that the summary starts with this text; the 17 below is the length of ";
  // payload omitted".
  EXPECT_EQ(summary.find("PANIC at apps/runtime/src/application/"), 0u) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 17), "; payload omitted");
  const json::Value& counters = *report->find("metrics")->find("counters");
  // The report on disk is the one of the second crash. Its hook had already counted both panics in
  // `process_panics`, while `agent_thread_panics` is raised only after the report is written and
  // so still holds the first crash alone: 2 and 1.
  EXPECT_EQ(counters.find("process_panics")->as_u64(), 2u);
  EXPECT_EQ(counters.find("agent_thread_panics")->as_u64(), 1u) << "counted after the report";
  EXPECT_EQ(report->find("metrics")->find("reason")->as_string(), "panic");
}

TEST_F(ControllerTest, AnAgentThatIgnoresTheStopEndsTheRuntimeAfterTheDeadline) {
  start(offline_handoff(), "hang");
  expect_start();
  send(command_line(1, R"({"type":"start_session"})"));
  ASSERT_EQ(type_of(events_until("ack").back()), "ack");
  // Taken before the command is written, so the measured time cannot be shorter than the runtime's
  // own wait. The limit of 9500 ms leaves half a second of slack below the ten seconds.
  const auto stop_sent = std::chrono::steady_clock::now();
  send(command_line(2, R"({"type":"stop_session"})"));
  // The runtime may write nothing while it waits for the agent, so kTimeout has to be longer than
  // those ten seconds.
  const auto seen = events_until("error");
  ASSERT_EQ(type_of(seen.back()), "error");
  const auto waited = std::chrono::steady_clock::now() - stop_sent;
  EXPECT_EQ(seen.back().find("code")->as_string(), "shutdown_timeout");
  // The timeout is not an answer to the `stop_session` command, whose id is therefore absent.
  EXPECT_TRUE(seen.back().find("requestId")->is_null());
  EXPECT_FALSE(seen.back().find("retryable")->as_bool());
  EXPECT_GE(waited, 9500ms) << "the stop waits ten seconds for the agent";
  // The error is the last line: no `stopped` event follows when the deadline passes.
  EXPECT_EQ(finish(), ExitStatus::exited(70));
  EXPECT_NE(read_file(local("logs/nuvel-overlay.log"))
                .find("runtime failed: agent did not stop within the runtime shutdown deadline"),
            std::string::npos);
}

TEST_F(ControllerTest, AnAgentThatGivesUpIsNotRestartedAndTheRuntimeGoesOn) {
  start(offline_handoff(), "exit");
  expect_start();
  send(command_line(1, R"({"type":"start_session"})"));
  ASSERT_EQ(type_of(events_until("ack").back()), "ack");
  // The session becomes inactive once the agent's end is seen, with no restart.
  bool inactive_again = false;
  for (int i = 0; i < 50 && !inactive_again; ++i) {
    const json::Value e = next_event();
    // Checked before the status, so an error that comes ahead of the inactive status ends the test
    // at once and is printed.
    ASSERT_NE(type_of(e), "error") << json::to_compact(e);
    inactive_again = type_of(e) == "status" && !e.find("sessionActive")->as_bool();
  }
  EXPECT_TRUE(inactive_again);
  // The ack of this ping shows that the runtime still handles commands after its agent has gone.
  send(command_line(2, R"({"type":"ping"})"));
  for (const auto& e : events_until("ack")) EXPECT_NE(type_of(e), "error") << json::to_compact(e);
  send(command_line(3, R"({"type":"shutdown","reason":"done"})"));
  for (const auto& e : events_until("stopped")) EXPECT_NE(type_of(e), "error") << json::to_compact(e);
  EXPECT_EQ(finish(), ExitStatus::exited(0));
  // An agent that gives up does not pass through the panic hook, so no crash report is left
  // behind.
  EXPECT_FALSE(fs::exists(local("diagnostics/crash-report.json")));
}

TEST_F(ControllerTest, VisionOutsideASessionStaysOff) {
  start(offline_handoff());
  expect_start();
  send(command_line(1, R"({"type":"set_vision_enabled","enabled":true})"));
  // The ack only says that the command was taken. That it changed nothing is seen from the status
  // events read before `stopped`.
  EXPECT_EQ(type_of(next_event()), "ack");
  send(command_line(2, R"({"type":"set_push_to_talk_active","active":true,"transcriptToLauncher":false})"));
  EXPECT_EQ(type_of(next_event()), "ack");
  send(command_line(3, R"({"type":"shutdown","reason":"done"})"));
  // No status is required to come, but each one that does has to show vision off.
  for (const auto& e : events_until("stopped")) {
    if (type_of(e) == "status") {
      EXPECT_FALSE(e.find("visionEnabled")->as_bool());
    }
  }
  EXPECT_EQ(finish(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace nuvel::e2e
