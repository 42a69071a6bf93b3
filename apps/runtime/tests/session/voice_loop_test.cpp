/*
 * Tests run_voice_loop, which fetches the backend configuration, runs a voice session with it and
 * then retries, gives up or stops, along with the helpers that compute the retry delay and check
 * the configuration. Where no real waiting is needed, a Script replaces fetch, session, sleep and
 * clock: queued outcomes go in, and the delays, phases and session contexts the loop produced are
 * read back. The two tests that stop the loop in the middle of a wait use a second thread and real
 * timers, because that stop has to come from outside. Once run() returns, the tests compare the
 * RuntimeState, the VoiceControl flags and the captured log lines. Script::state must be set
 * before the loop runs, since the scripted fetch reads the phase through it.
 */
#include "agent/session/voice_session/voice_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/telemetry/telemetry.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::voice_session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::AgentError;
using agent::AgentResult;
using agent::VoiceControl;
using agent::VoiceInput;
using realtime_config::PcConfigResponse;
using runtime_state::AgentPhase;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using test_support::run_coroutine;

// Passes both configuration checks as it stands: protocol 1, a socket path that is not blank, both
// streaming flags on and no minimum client version. Tests take a copy and spoil one thing, so a
// failure points at that field.
PcConfigResponse ready_config() {
  PcConfigResponse config;
  config.api_version.text = "1";
  config.default_character = "zo_ruda";
  config.default_language = "en";
  config.max_image_bytes = 2'000'000;
  config.voice_socket_path = "/ws/voice/";
  config.voice_protocol_version = 1;
  config.features = realtime_config::PcFeatureFlags{};
  config.features->streamed_text = true;
  config.features->streamed_pcm = true;
  return config;
}

// The second member is the retryable flag. Failures meant to end the loop are written out in the
// tests with false instead.
AgentError retryable(std::string message) { return {std::move(message), true}; }

// Scripted stand-ins for the backend, the session, the timer and the clock. The clock moves only when a
// scripted session says how long it lasted.
struct Script {
  // Each fetch takes one entry from the front. When the queue is empty the fetch returns a
  // non-retryable error, so a loop that goes round more often than scripted ends with "script
  // ended" instead of spinning.
  std::deque<AgentResult<PcConfigResponse>> configs;
  // Each session's outcome and how long it lasted.
  std::deque<std::pair<AgentResult<void>, nanoseconds>> sessions;
  // The delays the loop asked for, in order. Sleeping does not move the clock, so the loop's time
  // measurements contain session time alone.
  std::vector<nanoseconds> slept;
  // Holds one entry per fetch, taken on entry, so its size is also the number of attempts.
  std::vector<AgentPhase> phases_at_fetch;
  std::vector<SessionContext> session_contexts;
  // Runs inside the fetch, after the phase is recorded and before the reply is taken, which lets a
  // test change something in the middle of an attempt.
  std::function<void()> on_fetch;
  steady_clock::time_point now{};
  runtime_state::RuntimeState* state = nullptr;

  // The functions capture this Script by address, so it must stay in place and outlive the loop
  // that uses them.
  VoiceLoopDependencies dependencies() {
    VoiceLoopDependencies deps;
    deps.fetch_config =
        [this](const agent_host::AgentSettings&) -> asio::awaitable<AgentResult<PcConfigResponse>> {
      phases_at_fetch.push_back(state->visual_snapshot().phase);
      if (on_fetch) on_fetch();
      if (configs.empty()) co_return AgentError{"script ended", false};
      auto next = std::move(configs.front());
      configs.pop_front();
      co_return next;
    };
    deps.run_session = [this](SessionContext context) -> asio::awaitable<AgentResult<void>> {
      session_contexts.push_back(context);
      if (sessions.empty()) co_return AgentError{"script ended", false};
      auto [outcome, lasted] = std::move(sessions.front());
      sessions.pop_front();
      // The clock moves before the outcome is returned, so the loop already sees the full length
      // when it works out the next delay.
      now += lasted;
      co_return outcome;
    };
    // Records the delay and returns at once; a scripted run with 30-second back-offs therefore
    // takes no real time.
    deps.sleep = [this](nanoseconds delay) -> asio::awaitable<void> {
      slept.push_back(delay);
      co_return;
    };
    deps.now = [this] { return now; };
    return deps;
  }
};

class VoiceLoopTest : public ::testing::Test {
 protected:
  // Both launcher flags start as true so that expect_given_up_with can tell that giving up has
  // cleared them.
  void SetUp() override {
    logging::install_logger(sink_, logging::LogLevel::info);
    script_.state = &state_;
    voice_.launcher_ptt_active.store(true);
    voice_.transcript_to_launcher.store(true);
  }
  // Takes the capture sink out of the process-wide logger, so the next test does not write into
  // this one's lines.
  void TearDown() override { logging::install_logger(nullptr, logging::LogLevel::off); }

  // The time limit turns a loop that does not end into a test failure. The loop works on the
  // fixture's own state, voice control and stop flag, which tests read afterwards.
  void run(const VoiceLoopDependencies& deps, std::chrono::milliseconds give_up = 30s) {
    ASSERT_TRUE(run_coroutine(run_voice_loop(deps, settings_, state_, voice_, vision_, stop_), give_up));
  }
  void run() {
    const VoiceLoopDependencies deps = script_.dependencies();
    run(deps);
  }

  // rfind with position 0 matches at the start of a line only, so a message that merely contains
  // the word is not counted.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : sink_->full_lines())
      if (line.rfind("WARN ", 0) == 0) out.push_back(line);
    return out;
  }

  // Compares the whole line, with level and target, so a change of wording or level fails the test
  // too.
  bool logged(const std::string& line) {
    const auto lines = sink_->full_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The full picture of a give-up: phase and transport failed, the message as caption, the three
  // voice control flags cleared and one ERROR line with the same text.
  void expect_given_up_with(const std::string& message) {
    const auto visual = state_.visual_snapshot();
    EXPECT_EQ(visual.phase, AgentPhase::failed);
    EXPECT_EQ(visual.transport, runtime_state::TransportState::failed);
    EXPECT_EQ(visual.caption, message);
    EXPECT_FALSE(voice_.session_requested.load());
    EXPECT_FALSE(voice_.launcher_ptt_active.load());
    EXPECT_FALSE(voice_.transcript_to_launcher.load());
    EXPECT_TRUE(logged("ERROR nuvel_runtime::agent - " + message));
  }

  std::shared_ptr<nuvel::testing::LogCapture> sink_ = std::make_shared<nuvel::testing::LogCapture>();
  Script script_;
  agent_host::AgentSettings settings_;
  runtime_state::RuntimeState state_;
  VoiceControl voice_{"zo_ruda", VoiceInput{}};
  vision_control::VisionControl vision_;
  // Atomic because two tests set it from a second thread while the loop is running.
  std::atomic<bool> stop_{false};
};

// The rule is twice the previous delay, held between 1 and 30 seconds, unless the attempt lasted
// at least 60 seconds, which gives 1 second again. So 8s becomes 16s even after 59 seconds, 16s
// becomes 32s and is cut to 30s, and 300ms becomes 600ms and is raised to 1s. The last row checks
// that doubling the largest duration does not overflow into a negative delay.
TEST(VoiceLoopRetryDelay, DoublesFromOneSecondToThirtyAndResetsAfterALongAttempt) {
  const struct {
    const char* name;
    nanoseconds previous;
    nanoseconds lasted;
    nanoseconds expected;
  } cases[] = {
      {"first failure", 0s, 0s, 1s},
      {"second", 1s, 2s, 2s},
      {"doubling", 8s, 59s, 16s},
      {"capped", 16s, 0s, 30s},
      {"stays capped", 30s, 0s, 30s},
      {"below a second rises to one", 300ms, 0s, 1s},
      {"59.9 seconds is not a minute", 30s, 59'900ms, 30s},
      {"a minute resets", 30s, 60s, 1s},
      {"a long session resets", 16s, 75s, 1s},
      {"doubling saturates", nanoseconds::max(), 0s, 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(next_retry_delay(c.previous, c.lasted), c.expected) << c.name;
}

// The client counts as 2.0.0 and pieces are compared as numbers, with missing ones as 0: "2"
// equals 2.0.0 and passes, while "3" and "2.1" are above it. A blank minimum is the same as none.
// The message shows the minimum trimmed, so " 2.1 " appears as 2.1.
TEST(VoiceLoopChecks, MinimumClientVersion) {
  const struct {
    std::optional<std::string> minimum;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2.0.0", std::nullopt},
      {"1.9.9", std::nullopt},
      {"2", std::nullopt},
      {"v2.0.0-beta.3", std::nullopt},
      {"99999999999999999999.1", std::nullopt},  // a piece past 64 bits counts as 0
      {"2.0.1", "Nuvel Desktop 2.0.0 is below backend minimum 2.0.1"},
      {" 2.1 ", "Nuvel Desktop 2.0.0 is below backend minimum 2.1"},
      {"3", "Nuvel Desktop 2.0.0 is below backend minimum 3"},
  };
  for (const auto& c : cases) {
    PcConfigResponse config = ready_config();
    config.min_client_version = c.minimum;
    EXPECT_EQ(check_min_client_version(config), c.expected) << c.minimum.value_or("<absent>");
  }
}

// The checks run in a fixed order and the first that fails gives the message: protocol, socket
// path, feature block, then the two streaming flags. The row that removes three things at once
// proves this, as it still reports the protocol. An absent flag counts the same as false.
TEST(VoiceLoopChecks, VoiceCapabilitiesInOrder) {
  const struct {
    const char* name;
    std::function<void(PcConfigResponse&)> change;
    std::optional<std::string> expected;
  } cases[] = {
      {"everything there", [](PcConfigResponse&) {}, std::nullopt},
      {"protocol 2", [](PcConfigResponse& c) { c.voice_protocol_version = 2; },
       "Backend does not advertise voice WebSocket protocol v1"},
      {"protocol absent, nothing else either",
       [](PcConfigResponse& c) {
         c.voice_protocol_version.reset();
         c.voice_socket_path.reset();
         c.features.reset();
       },
       "Backend does not advertise voice WebSocket protocol v1"},
      {"blank socket path", [](PcConfigResponse& c) { c.voice_socket_path = " \t"; },
       "Backend did not provide a voice WebSocket path"},
      {"no features", [](PcConfigResponse& c) { c.features.reset(); },
       "Backend did not provide PC voice capabilities"},
      {"streamed PCM absent", [](PcConfigResponse& c) { c.features->streamed_pcm.reset(); },
       "Backend does not support streamed voice captions and PCM"},
      {"streamed text false", [](PcConfigResponse& c) { c.features->streamed_text = false; },
       "Backend does not support streamed voice captions and PCM"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's change cannot reach the next.
    PcConfigResponse config = ready_config();
    c.change(config);
    EXPECT_EQ(validate_voice_capabilities(config), c.expected) << c.name;
  }
}

// Seven retryable fetch failures and then a final one make eight fetches and seven delays. No
// session runs, so nothing resets the back-off: 1, 2, 4, 8 and 16 seconds, then 32 cut to 30, then
// 30 again.
TEST_F(VoiceLoopTest, QuickFailuresBackOffOneTwoFourEightSixteenThenThirtyAndCountReconnects) {
  for (int i = 0; i < 7; ++i)
    script_.configs.push_back(retryable("backend returned 503 Service Unavailable: x"));
  script_.configs.push_back(AgentError{"PC config rejected: 404 Not Found", false});
  // The counter belongs to the whole process and other tests may have raised it, so the test
  // checks the difference.
  const auto reconnects_before =
      telemetry::LocalTelemetry::global().counter(telemetry::Counter::websocket_reconnects);

  run();

  const std::vector<nanoseconds> expected_delays = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(script_.slept, expected_delays);
  const auto logged_warnings = warnings();
  ASSERT_EQ(logged_warnings.size(), 7u);
  EXPECT_EQ(
      logged_warnings[0],
      "WARN nuvel_runtime::agent - Voice connection failed; retrying in 1s: backend returned 503 Service "
      "Unavailable: x");
  // Index 5 is the sixth failure, the first whose delay reaches the cap.
  EXPECT_EQ(logged_warnings[5].find("retrying in 30s: "), logged_warnings[5].find("retrying in "));
  ASSERT_EQ(script_.phases_at_fetch.size(), 8u);
  EXPECT_EQ(script_.phases_at_fetch[0], AgentPhase::connecting) << "the first attempt has no delay";
  for (std::size_t i = 1; i < script_.phases_at_fetch.size(); ++i)
    EXPECT_EQ(script_.phases_at_fetch[i], AgentPhase::reconnecting) << i;
  // Counts the seven retries; neither the first attempt nor the final failure adds one.
  EXPECT_EQ(telemetry::LocalTelemetry::global().counter(telemetry::Counter::websocket_reconnects),
            reconnects_before + 7);
  EXPECT_TRUE(logged("INFO nuvel_runtime::agent - Voice transport preconnecting (input_mode=push_to_talk)"));
  expect_given_up_with("PC config rejected: 404 Not Found");
}

// Six sessions of 2 seconds each let the delay grow as if they had failed at once; the seventh
// lasts 75 seconds and brings it back from 30s to 1s. The eighth fetch finds the script empty, and
// its non-retryable error ends the loop.
TEST_F(VoiceLoopTest, AFailureAfterAMinuteOfSessionWaitsOneSecondAgain) {
  for (int i = 0; i < 7; ++i) script_.configs.push_back(ready_config());
  for (int i = 0; i < 6; ++i) script_.sessions.push_back({retryable("voice socket closed"), 2s});
  script_.sessions.push_back({retryable("voice socket closed"), 75s});

  run();

  const std::vector<nanoseconds> expected_delays = {1s, 2s, 4s, 8s, 16s, 30s, 1s};
  EXPECT_EQ(script_.slept, expected_delays);
  // The last warning belongs to the seventh failure, because the error that ends the loop is
  // logged as ERROR.
  EXPECT_EQ(warnings().back(),
            "WARN nuvel_runtime::agent - Voice connection failed; retrying in 1s: voice socket closed");
}

// Covers three ways to a final failure: an error marked non-retryable, a configuration that fails
// a check, and a retryable error whose text names a cause that a new attempt would not cure, such
// as the local speech model. In that third group the text outweighs the flag.
TEST_F(VoiceLoopTest, FinalFailuresAreReportedOnceWithoutRetry) {
  PcConfigResponse too_new = ready_config();
  too_new.min_client_version = "2.0.1";
  PcConfigResponse protocol_two = ready_config();
  protocol_two.voice_protocol_version = 2;
  const struct {
    const char* name;
    AgentResult<PcConfigResponse> config;
    std::optional<AgentError> session;
    std::string message;
  } cases[] = {
      {"account re-check", AgentError{"account_access_recheck_required", false}, std::nullopt,
       "account_access_recheck_required"},
      {"rejected request", AgentError{"PC config rejected: 400 Bad Request", false}, std::nullopt,
       "PC config rejected: 400 Bad Request"},
      {"client too old", too_new, std::nullopt, "Nuvel Desktop 2.0.0 is below backend minimum 2.0.1"},
      {"missing capability", protocol_two, std::nullopt,
       "Backend does not advertise voice WebSocket protocol v1"},
      {"retryable but names Parakeet", ready_config(), retryable("Parakeet encoder could not load"),
       "Parakeet encoder could not load"},
      {"retryable but names the speech model", ready_config(), retryable("local speech model missing"),
       "local speech model missing"},
      {"retryable but names Silero VAD", ready_config(), retryable("Silero VAD failed"), "Silero VAD failed"},
      {"retryable but names the re-check", ready_config(),
       retryable("close 4401: account_access_recheck_required"),
       "close 4401: account_access_recheck_required"},
      {"the session seam of this build", ready_config(), AgentError{std::string(kSessionUnavailable), false},
       std::string(kSessionUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.state = &state_;
    script.configs.push_back(c.config);
    // Rows that fail at the fetch or at a check have no session entry, since the loop must not get
    // that far.
    if (c.session) script.sessions.push_back({*c.session, 1s});
    // The previous row's give-up cleared this flag, so it is raised again to make the next
    // clearing visible.
    voice_.session_requested.store(true);
    const VoiceLoopDependencies deps = script.dependencies();
    run(deps);
    EXPECT_EQ(script.phases_at_fetch.size(), 1u);
    EXPECT_TRUE(script.slept.empty());
    expect_given_up_with(c.message);
  }
}

TEST_F(VoiceLoopTest, ASessionGetsTheConfigurationAndEndsTheLoopWhenItEndsWithoutError) {
  PcConfigResponse config = ready_config();
  config.features->vision_frame = true;
  config.features->desktop_tools = false;
  script_.configs.push_back(config);
  // A result without error ends the loop at once, so one configuration and one session are enough.
  script_.sessions.push_back({AgentResult<void>(), 10s});

  run();

  // Asserted and not just expected, because the next line indexes the vector.
  ASSERT_EQ(script_.session_contexts.size(), 1u);
  const SessionContext& session = script_.session_contexts[0];
  EXPECT_EQ(session.max_image_bytes, 2'000'000u);
  EXPECT_TRUE(session.vision_frames_allowed);
  EXPECT_FALSE(session.desktop_tools_allowed);
  EXPECT_TRUE(voice_.session_requested.load()) << "a normal end is not a give-up";
  EXPECT_NE(state_.visual_snapshot().phase, AgentPhase::failed);
  EXPECT_TRUE(
      logged("INFO nuvel_runtime::agent - Backend PC voice WebSocket v1 ready (default=zo_ruda/en, max "
             "image=2000000 bytes)"));
}

TEST_F(VoiceLoopTest, AStopEndsTheLoopWithoutAReport) {
  // Before the first attempt: logged, nothing fetched, idle.
  stop_.store(true);
  run();
  EXPECT_TRUE(script_.phases_at_fetch.empty());
  EXPECT_EQ(state_.visual_snapshot().phase, AgentPhase::idle);
  EXPECT_TRUE(logged("INFO nuvel_runtime::agent - Agent shutdown requested before voice activation"));

  // During a failed attempt: no report, no back-off.
  stop_.store(false);
  // A second script for the second half, so its fetch count starts at zero.
  Script script;
  script.state = &state_;
  script.configs.push_back(AgentError{"account_access_recheck_required", false});
  // The stop is raised inside the fetch, so the error comes back with the flag already set. On its
  // own this error would be a give-up, as the table of final failures shows; the stop takes
  // precedence.
  script.on_fetch = [this] { stop_.store(true); };
  const VoiceLoopDependencies deps = script.dependencies();
  run(deps);
  EXPECT_EQ(script.phases_at_fetch.size(), 1u);
  EXPECT_TRUE(script.slept.empty());
  EXPECT_NE(state_.visual_snapshot().phase, AgentPhase::failed);
  EXPECT_TRUE(voice_.session_requested.load());
}

// One retryable failure puts the loop into its back-off, where the replaced sleep reports that it
// has begun and then waits. The other thread answers with the stop, so the flag cannot be seen
// before the wait.
TEST_F(VoiceLoopTest, AStopEndsAPendingBackOff) {
  script_.configs.push_back(retryable("backend returned 503 Service Unavailable: x"));
  VoiceLoopDependencies deps = script_.dependencies();
  // A back-off far longer than the test is willing to wait: only the stop can end it. The stop comes once
  // the back-off has begun.
  auto backing_off = util::make_channel<bool>(util::kUnboundedCapacity);
  deps.sleep = [begun = backing_off.first](nanoseconds) -> asio::awaitable<void> {
    (void)begun.try_send(true);  // unbounded: only a gone receiver refuses, and then nobody waits for it
    // Built on the coroutine's own executor, so the wait runs on the same context as the loop that
    // has to abandon it.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10min);
    co_await timer.async_wait(asio::use_awaitable);
  };
  std::thread stopper([this, &begun = backing_off.second] {
    EXPECT_TRUE(begun.receive());
    stop_.store(true);
  });
  run(deps, 20s);
  // The thread uses the channel and the stop flag by reference, so it has to be finished before
  // the test leaves this scope.
  stopper.join();
  EXPECT_EQ(script_.phases_at_fetch.size(), 1u);
  EXPECT_EQ(state_.visual_snapshot().phase, AgentPhase::reconnecting) << "left as it was, no report";
}

// Uses the production dependencies over real HTTP, as a scripted fetch could not show that a
// transfer in progress is broken off.
TEST_F(VoiceLoopTest, AStopAbortsAPendingConfigurationRequest) {
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend) << backend.error().message;
  testing::ScriptedReply late;
  late.delay = 10min;
  late.body = "{}";
  (*backend)->add_reply("GET", "/api/realtime/config/", late);
  settings_.backend_base_url = (*backend)->origin();
  settings_.session_token = "t";

  VoiceLoopDependencies deps = default_voice_loop_dependencies();
  // The stop waits until the backend has the request, so it meets a pending transfer and not a
  // loop that has yet to send one.
  std::thread stopper([&] {
    (*backend)->wait_for_requests(1, 20s);
    stop_.store(true);
  });
  run(deps, 20s);
  stopper.join();
  // One request means that the aborted fetch was not taken for a failure worth a retry.
  EXPECT_EQ((*backend)->requests().size(), 1u);
  EXPECT_TRUE((*backend)->wait_for_abandoned_replies(1, 20s)) << "the transfer was aborted";
}

}  // namespace
}  // namespace nuvel::runtime::voice_session
