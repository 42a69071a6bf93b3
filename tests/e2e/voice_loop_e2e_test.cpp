// nuvel-runtime's real voice agent against the test backend: the stored session read from auth.json with
// its protected token, the configuration request with its headers, the account re-check, the back-off
// schedule and a stop during it, the minimum client version, and a start without a stored session. Every
// run has its own application folders and its own protection key.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/token_protection.hpp"
#include "runtime_e2e_support.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestBackend;

// `extra` goes in just before the closing brace, so a non-empty value must bring its own leading
// comma, as `,"min_client_version":"2.0.1"` does; the empty default closes the plain
// configuration.
std::string config_body(const std::string& extra = "") {
  return R"({"api_version":"1","default_character":"zo_ruda","default_language":"en","max_image_bytes":0,)"
         R"("voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
         R"("features":{"streamed_text":true,"streamed_pcm":true})" +
         extra + "}";
}

using testing::scripted_reply;

// SetUp makes the folder, the backend and the key folder in that order; a test then stores a
// session and scripts replies before start_runtime, because the runtime is pointed at both when it
// starts. Request times reach the test through arrivals_, the runtime's events through events_.
class VoiceLoopEndToEndTest : public ::testing::Test, protected RuntimeDriver {
 protected:
  // The program goes before the backend it talks to.
  ~VoiceLoopEndToEndTest() override { child_.reset(); }

  // Besides the framework, the loop over start failures calls this again for each later case, so
  // it must replace the folder and the backend of the run before.
  void SetUp() override {
    auto dir = TempDir::create("nuvel-e2e-voice");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    auto backend = TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    // The observer runs on the backend's server thread while the test thread waits in arrivals(),
    // hence the lock around the shared list and the wake-up after each entry.
    backend_->set_request_observer([this](const testing::RecordedRequest&) {
      std::lock_guard lock(arrivals_mutex_);
      arrivals_.push_back(Clock::now());
      arrived_.notify_all();
    });
    // The protection key of this run lives in its own folder, for the test and the runtime alike.
    if (!saved_config_home_) {
      // Saved on the first call only: a repeated SetUp would otherwise take the previous case's
      // folder for the user's own value. The text is copied because setenv may invalidate the
      // pointer from getenv.
      const char* old = std::getenv("XDG_CONFIG_HOME");
      saved_config_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
  }

  void TearDown() override {
    // Nothing was saved when SetUp gave up before touching the variable, so the environment is
    // left alone.
    if (!saved_config_home_) return;
    if (*saved_config_home_) {
      ::setenv("XDG_CONFIG_HOME", (*saved_config_home_)->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // auth.json for `backend_base_url` holding the protected token.
  void store_session(const std::string& backend_base_url) {
    // The token is stored after SetUp has redirected XDG_CONFIG_HOME, so that it is protected with
    // this run's key, the one the runtime will use to open it.
    auto stored = store_signed_in_session(*dir_ / "roaming", backend_base_url, kToken);
    ASSERT_TRUE(stored) << stored.error().message;
  }

  void store_auth_json(const std::string& text) {
    // An output stream creates the file but not its parent folders. The stream below is a
    // temporary that closes at the end of its statement, so the text is on disk before the runtime
    // starts.
    fs::create_directories(*dir_ / "roaming" / "Nuvel");
    std::ofstream(*dir_ / "roaming" / "Nuvel" / "auth.json") << text;
  }

  // Starts the runtime pointed at the test backend (or at `override_backend` for NUVEL_BACKEND_BASE_URL)
  // and reads past the first cycle's events.
  void start_runtime(std::optional<std::string> override_backend = std::nullopt) {
    // The handoff file names the test backend's own origin even when an override is given; only
    // the runtime's options take the override. That is how a test makes the two disagree.
    const fs::path handoff_path = *dir_ / "runtime-config-v1.json";
    std::ofstream(handoff_path) << handoff(backend_->origin());
    start_program(runtime_options(dir_->path(), handoff_path, override_backend.value_or(backend_->origin())));
  }

  std::optional<json::Value> event_of_type(const std::string& type,
                                           std::chrono::milliseconds timeout = kTimeout) {
    return event_where([&](const json::Value& e) { return type_of(e) == type; }, timeout);
  }

  // Matches the whole text, so a growing or longer caption that merely contains `text` does not
  // count.
  std::optional<json::Value> caption(const std::string& text, std::chrono::milliseconds timeout = kTimeout) {
    return event_where(
        [&](const json::Value& e) { return type_of(e) == "caption" && text_member(e, "text") == text; },
        timeout);
  }

  // Looks only at events already read and waits for none; call drain_for first when a count has to
  // cover a span of time. An empty `code` counts events of the type whatever their code.
  std::size_t count_events(const std::string& type, const std::string& code = "") const {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (type_of(e) == type && (code.empty() || text_member(e, "code") == code)) ++n;
    return n;
  }

  // A phase counts even if a later status has replaced it, so short-lived phases can be checked
  // afterwards.
  bool saw_phase(const std::string& phase) const {
    for (const auto& e : events_)
      if (type_of(e) == "status" && text_member(e, "phase") == phase) return true;
    return false;
  }

  // The arrival times of the first `count` requests, once that many have come (fewer after `timeout`).
  std::vector<Clock::time_point> arrivals(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(arrivals_mutex_);
    // The predicate is tested before sleeping, so requests that came before this call count too.
    // The returned copy may hold more or fewer than `count`; callers check its size before
    // indexing.
    arrived_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; });
    return arrivals_;
  }

  // The outer optional says whether the old value has been saved, the inner one whether the
  // variable was set at all. TearDown needs both to choose between leaving, restoring and
  // unsetting it.
  std::optional<std::optional<std::string>> saved_config_home_;
  std::optional<TempDir> dir_;
  // Declared before the backend, whose server thread records into them until it is gone.
  std::mutex arrivals_mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> arrivals_;
  std::unique_ptr<TestBackend> backend_;
};

TEST_F(VoiceLoopEndToEndTest, A401AsksForTheAccountRecheckOnceAndIsNotRetried) {
  store_session(backend_->origin());
  backend_->add_reply("GET", kConfigPath, scripted_reply(401, R"({"detail":"Invalid token."})"));
  start_runtime();
  send_command(command_line(1, R"({"type":"start_session"})"));

  auto error = event_where([](const json::Value& e) { return type_of(e) == "error"; });
  ASSERT_TRUE(error);
  EXPECT_EQ(text_member(*error, "code"), "account_access_recheck_required");
  EXPECT_EQ(*error->find("retryable"), json::Value(false));
  EXPECT_TRUE(caption(std::string(kRecheckCaption)));
  // A retry would come after one second.
  drain_for(2500ms);
  EXPECT_EQ(count_events("error"), 1u);
  EXPECT_TRUE(saw_phase("failed"));

  const auto requests = backend_->requests();
  // Fatal, because the lines below index the first request. One request after the 2.5 seconds of
  // draining shows that no retry followed.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kConfigPath);
  // The header carries the plain token, which shows that the runtime opened the protected one from
  // auth.json.
  EXPECT_EQ(requests[0].header("authorization"), "Token " + std::string(kToken));
  EXPECT_EQ(requests[0].header("x-nuvel-client-version"), "desktop/2.0.0");
  shut_down();
}

TEST_F(VoiceLoopEndToEndTest, ServerErrorsAreRetriedAfterOneTwoAndFourSecondsAndAStopEndsTheWait) {
  store_session(backend_->origin());
  // Four failures give three measurable gaps and leave the runtime in its fourth wait, the one the
  // stop has to end.
  for (int i = 0; i < 4; ++i) backend_->add_reply("GET", kConfigPath, scripted_reply(503, "maintenance"));
  start_runtime();
  send_command(command_line(1, R"({"type":"start_session"})"));

  // With waits of 1, 2 and 4 seconds the fourth request is due about 7 seconds after the first; 30
  // seconds leaves room for a slow machine.
  const auto at = arrivals(4, 30s);
  ASSERT_GE(at.size(), 4u);
  // Seconds between request i - 1 and request i, so the first valid index is 1.
  const auto gap = [&](std::size_t i) { return std::chrono::duration<double>(at[i] - at[i - 1]).count(); };
  // Each wait is at least its back-off; how much longer a loaded machine takes is no fault of the runtime.
  EXPECT_GE(gap(1), 0.8);
  EXPECT_GE(gap(2), 1.8);
  EXPECT_GE(gap(3), 3.8);
  // arrivals() watches the backend and reads no events, so they have to be gathered before the
  // checks on events_ mean anything.
  drain_for(300ms);
  EXPECT_TRUE(saw_phase("reconnecting"));
  EXPECT_EQ(count_events("error"), 0u) << "server errors are not reported while retrying";

  // The runtime now waits eight seconds before the next attempt; a stop ends the wait at once.
  send_command(command_line(2, R"({"type":"stop_session"})"));
  // The request id ties the acknowledgement to the stop, not to the earlier start command.
  auto ack = event_where([](const json::Value& e) {
    return type_of(e) == "ack" && text_member(e, "requestId") == request_id(2);
  });
  ASSERT_TRUE(ack);
  EXPECT_EQ(count_events("error", "shutdown_timeout"), 0u);
  EXPECT_EQ(backend_->requests().size(), 4u) << "no attempt after the back-off: the stop ended it";
  shut_down();

  const std::string log = read_file(*dir_ / "local" / "Nuvel" / "logs" / "nuvel-overlay.log");
  // All four waits appear although the last was cut short, because the line announces the wait
  // before it begins. The scripted body "maintenance" is not JSON, and the log shows a placeholder
  // in its place.
  for (const char* seconds : {"1", "2", "4", "8"}) {
    EXPECT_NE(log.find(std::string(" WARN  nuvel_runtime::agent - Voice connection failed; retrying in ") +
                       seconds + "s: backend returned 503 Service Unavailable: <non-json body omitted>\n"),
              std::string::npos)
        << seconds << "\n"
        << log;
  }
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the session token never reaches the log";
}

// The configuration request itself succeeds with 200; it is the comparison of 2.0.0 with the
// minimum 2.0.1 that fails the start. Draining for 2.5 seconds outlasts the first one-second
// back-off, so a retry would show as a second request.
TEST_F(VoiceLoopEndToEndTest, AClientBelowTheBackendMinimumIsToldSoAndNotRetried) {
  store_session(backend_->origin());
  backend_->add_reply("GET", kConfigPath,
                      scripted_reply(200, config_body(R"(,"min_client_version":"2.0.1")")));
  start_runtime();
  send_command(command_line(1, R"({"type":"start_session"})"));

  EXPECT_TRUE(caption("Nuvel Desktop 2.0.0 is below backend minimum 2.0.1"));
  drain_for(2500ms);
  EXPECT_TRUE(saw_phase("failed"));
  EXPECT_EQ(backend_->requests().size(), 1u);
  shut_down();
}

// Each case is a full run of its own with new folders, backend and program. All three must fail
// before the backend is contacted, and each has its own caption to tell the reasons apart.
TEST_F(VoiceLoopEndToEndTest, AStartWithoutAUsableStoredSessionFails) {
  const struct {
    const char* name;
    // Two markers are replaced in the loop: `<session>` as the whole value stores a proper
    // signed-in session, and `<origin>` inside the text becomes the backend's address.
    std::string auth_json;  // empty: no file
    bool other_backend_override;
    std::string caption;
  } cases[] = {
      {"no auth.json", "", false,
       "Voice agent could not start: runtime auth handoff: Sign in to send launcher messages."},
      {"a token that does not open",
       R"({"backend_base_url":"<origin>","token_dpapi":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
       false,
       "Voice agent could not start: runtime auth handoff: Stored session could not be decrypted. Sign in "
       "again."},
      {"a handoff for another backend than the session's", "<session>", true,
       "Voice agent could not start: runtime auth handoff backend does not match runtime config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp for the first case. `c` is a reference into the array,
    // so comparing addresses identifies that case.
    if (&c != &cases[0]) SetUp();
    // The fixture lives through all the cases, so events left from the previous one could be taken
    // for this one's error or caption.
    events_.clear();
    std::optional<std::string> override_backend;
    // The same backend port under the name localhost, which the runtime is expected to treat as
    // another backend than the origin in the handoff file.
    if (c.other_backend_override) override_backend = "http://localhost:" + std::to_string(backend_->port());
    if (c.auth_json == "<session>") {
      // The session follows the override, so those two agree and the handoff file is the only one
      // that differs.
      store_session(override_backend.value_or(backend_->origin()));
    } else if (!c.auth_json.empty()) {
      std::string text = c.auth_json;
      // 8 is the length of `<origin>`.
      text.replace(text.find("<origin>"), 8, backend_->origin());
      store_auth_json(text);
    }
    start_runtime(override_backend);
    send_command(command_line(1, R"({"type":"start_session"})"));
    auto error = event_of_type("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(text_member(*error, "code"), "session_start_failed");
    EXPECT_EQ(text_member(*error, "requestId"), request_id(1));
    // Unlike the 401 case, these failures are reported as retryable.
    EXPECT_EQ(*error->find("retryable"), json::Value(true));
    EXPECT_TRUE(caption(c.caption));
    EXPECT_TRUE(backend_->requests().empty());
    // The program has to end before the next pass, whose SetUp replaces the folder and backend it
    // is using.
    shut_down();
  }
}

TEST_F(VoiceLoopEndToEndTest, ARedirectToAnotherOriginIsRefusedAndTheTokenNeverLeavesTheBackend) {
  // A second backend stands for the other origin. It has a valid configuration ready, so a
  // followed redirect would succeed and leave a recorded request there.
  auto elsewhere = TestBackend::start();
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  store_session(backend_->origin());
  // One redirect for the first attempt and one for the retry that the test waits for.
  for (int i = 0; i < 2; ++i) {
    backend_->add_reply("GET", kConfigPath,
                        scripted_reply(302, "", {{"Location", (*elsewhere)->url(kConfigPath)}}));
  }
  (*elsewhere)->add_reply("GET", kConfigPath, scripted_reply(200, config_body("")));
  start_runtime();
  send_command(command_line(1, R"({"type":"start_session"})"));

  // The refusal is a failure the runtime tries again after its back-off, as it would a lost connection.
  ASSERT_GE(arrivals(2, 30s).size(), 2u);
  send_command(command_line(2, R"({"type":"stop_session"})"));
  ASSERT_TRUE(event_where([](const json::Value& e) {
    return type_of(e) == "ack" && text_member(e, "requestId") == request_id(2);
  }));
  shut_down();

  const auto requests = backend_->requests();
  // A lower bound only, since a further attempt may slip in before the stop takes effect.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Token " + std::string(kToken));
  EXPECT_TRUE((*elsewhere)->requests().empty()) << "nothing reaches the other origin";
  const std::string log = read_file(*dir_ / "local" / "Nuvel" / "logs" / "nuvel-overlay.log");
  EXPECT_NE(log.find(" WARN  nuvel_runtime::agent - Voice connection failed; retrying in 1s: PC config "
                     "request failed\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace nuvel::e2e
