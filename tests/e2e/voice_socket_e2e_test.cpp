// nuvel-runtime's voice socket against the test backend, through the real program: the upgrade with its
// headers and `session.start`, the session trace that begins with "session.started", a backend that falls
// silent and the reconnect that follows, the close codes that end the voice loop, and the backend's
// diagnostics in the trace (chunks reassembled, credentials redacted, images as digests, large model
// payloads in provider files). Every run has its own application folders and its own protection key.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/digest.hpp"
#include "support/json.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

VoiceStep step(VoiceStep::Kind kind, std::string payload = {}, std::chrono::milliseconds duration = 0ms,
               std::optional<std::uint16_t> code = std::nullopt) {
  return VoiceStep{kind, std::move(payload), duration, code};
}

// These tests are about the socket: the fixture's microphone hears nothing and its speaker plays nothing,
// which keeps the session free of the machine's sound devices and speech model.
class VoiceSocketEndToEndTest : public VoiceSessionFixture {
 protected:
  // The observer writes into this fixture's members, which go before the backend does.
  ~VoiceSocketEndToEndTest() override {
    if (backend_) backend_->set_voice_observer({});
  }

  void SetUp() override {
    VoiceSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    backend_->set_voice_observer([this](const testing::VoiceRecord& record) {
      std::lock_guard lock(times_mutex_);
      if (record.kind == "text") texts_at_.push_back(Clock::now());
    });
  }

  std::optional<json::Value> caption(const std::string& text) {
    return event_where(
        [&](const json::Value& e) { return type_of(e) == "caption" && text_member(e, "text") == text; });
  }

  bool wait_for_voice(const std::function<bool(const std::vector<RecordedVoiceConnection>&)>& done) {
    return backend_->wait_for_voice(done, kTimeout);
  }

  fs::path trace_folder() const {
    return *dir_ / "local" / "Nuvel" / "logs" / "zo-ruda-traces" / std::string(kSessionId);
  }

  // The trace's lines once one has the event `last`; the writer is on a thread of its own.
  std::vector<json::Value> trace_lines_until(std::string_view last) {
    const auto deadline = Clock::now() + kTimeout;
    std::vector<json::Value> lines;
    while (Clock::now() < deadline) {
      lines.clear();
      std::istringstream in(read_file(trace_folder() / "trace.jsonl"));
      bool found = false;
      for (std::string line; std::getline(in, line);) {
        auto value = json::parse(line);
        if (!value) continue;
        found = found || text_member(*value, "event") == last;
        lines.push_back(*value);
      }
      if (found) return lines;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no trace line " << last << " in " << read_file(trace_folder() / "trace.jsonl");
    return lines;
  }

  // Waits until the observers have seen `upgrades` upgrades and `texts` text messages.
  bool wait_for_arrivals(std::size_t upgrades, std::size_t texts, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(times_mutex_);
        if (upgrades_at_.size() >= upgrades && texts_at_.size() >= texts) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void expect_account_recheck_without_reconnect() {
    auto error = event_where([](const json::Value& e) { return type_of(e) == "error"; });
    ASSERT_TRUE(error) << log();
    EXPECT_EQ(text_member(*error, "code"), "account_access_recheck_required");
    EXPECT_TRUE(caption(std::string(kRecheckCaption)));
    drain_for(2500ms);
    EXPECT_EQ(backend_->requests().size(), 2u) << "one configuration request and one upgrade, no reconnect";
    EXPECT_EQ(backend_->voice_connections().size(), 1u);
    shut_down();
  }

  // Guarded by times_mutex_.
  std::vector<Clock::time_point> texts_at_;
};

TEST_F(VoiceSocketEndToEndTest, TheUpgradeCarriesTheHeadersThenSessionStartAndTheTraceBeginsWithTheSession) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(kVoicePath, ready_then({}));
  start_runtime();

  ASSERT_TRUE(wait_for_voice([](const auto& all) { return !all.empty() && !all[0].texts.empty(); }));
  const RecordedVoiceConnection voice = backend_->voice_connections()[0];
  EXPECT_EQ(voice.upgrade.method, "GET");
  EXPECT_EQ(voice.upgrade.target, kVoicePath);
  EXPECT_EQ(voice.upgrade.header("authorization"), "Token " + std::string(kToken));
  EXPECT_EQ(voice.upgrade.header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_EQ(voice.upgrade.header("upgrade"), "websocket");
  EXPECT_EQ(voice.upgrade.header("sec-websocket-version"), "13");
  EXPECT_EQ(
      voice.texts[0],
      R"({"character":"zo_ruda","clientVersion":"2.0.0","language":"en","micMode":"ptt","protocolVersion":1,)"
      R"("sttModel":"parakeet-tdt-0.6b-v3-int8","sttProvider":"local","type":"session.start"})");

  const auto started = trace_lines_until("session.started");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(text_member(started[0], "event"), "session.started");
  EXPECT_EQ(started[0].find("sequence")->as_u64(), 1u);
  EXPECT_EQ(text_member(started[0], "session_id"), kSessionId);
  EXPECT_EQ(json::to_compact(*started[0].find("data")->find("session_start")), voice.texts[0]);
  EXPECT_NE(log().find("ZO Ruda local diagnostic trace: " + trace_folder().string()), std::string::npos);

  // A stop ends the session: its trace records the end without an error.
  shut_down();
  const auto lines = trace_lines_until("session.ended");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::to_compact(*lines.back().find("data")),
            R"({"error":null,"session_id":")" + std::string(kSessionId) + R"(","status":"completed"})");
  EXPECT_EQ(read_file(trace_folder() / "trace.jsonl").find(kToken), std::string::npos);
  EXPECT_EQ(log().find(kToken), std::string::npos);
}

TEST_F(VoiceSocketEndToEndTest, ABackendThatFallsSilentIsDroppedAfterTenSecondsAndTheRuntimeReconnects) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(kVoicePath, ready_then({step(VoiceStep::Kind::pause, {}, 30s)}));
  backend_->add_voice_session(kVoicePath, ready_then({}));
  start_runtime();

  ASSERT_TRUE(wait_for_arrivals(2, 2, 40s));
  std::lock_guard lock(times_mutex_);
  ASSERT_EQ(upgrades_at_.size(), 2u);
  // session.ready went out as session.start arrived; nothing came from the backend after it.
  const double silent_for = std::chrono::duration<double>(upgrades_at_[1] - texts_at_[0]).count();
  EXPECT_GE(silent_for, 9.5) << "the read deadline is ten seconds";
  EXPECT_NE(log().find("Voice connection failed; retrying in 1s: voice socket heartbeat timed out"),
            std::string::npos)
      << log();
}

TEST_F(VoiceSocketEndToEndTest, Close4403AsksForTheAccountRecheckAndIsNotRetried) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath, ready_then({step(VoiceStep::Kind::close, "account suspended", 0ms, std::uint16_t{4403})}));
  start_runtime();
  expect_account_recheck_without_reconnect();
}

// Servers and proxies may reset the connection right after their close frame, so the client's close reply
// and the closing handshake fail: the received code still decides.
TEST_F(VoiceSocketEndToEndTest, AnAccountCloseFollowedByAResetStillAsksForTheRecheck) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then({step(VoiceStep::Kind::close_then_drop, "account refused", 0ms, std::uint16_t{4401})}));
  start_runtime();
  expect_account_recheck_without_reconnect();
}

TEST_F(VoiceSocketEndToEndTest, Close4406IsShownAndNotRetried) {
  // The orderly close, and the close frame followed at once by a reset.
  for (const auto kind : {VoiceStep::Kind::close, VoiceStep::Kind::close_then_drop}) {
    SCOPED_TRACE(kind == VoiceStep::Kind::close ? "close" : "close then reset");
    if (kind != VoiceStep::Kind::close) SetUp();  // a fresh backend and folders for the second run
    backend_->add_reply("GET", kConfigPath, config_reply());
    backend_->add_reply("GET", kConfigPath, config_reply());
    backend_->add_voice_session(kVoicePath,
                                ready_then({step(kind, "client version retired", 0ms, std::uint16_t{4406})}));
    start_runtime();

    EXPECT_TRUE(caption("voice socket closed (4406): client version retired"));
    drain_for(2500ms);
    bool failed = false;
    for (const auto& e : events_)
      failed = failed || (type_of(e) == "status" && text_member(e, "phase") == "failed");
    EXPECT_TRUE(failed);
    EXPECT_EQ(backend_->requests().size(), 2u) << "no reconnect";
    shut_down();
    child_.reset();
    events_.clear();
  }
}

// The advertised socket URL is checked by the host it would connect to: a percent-encoded NUL that would
// cut the name short (and reach another host) is refused before any connection, and not retried.
TEST_F(VoiceSocketEndToEndTest, AnAdvertisedHostThatDecodesToAnotherIsRefused) {
  ScriptedReply reply = config_reply();
  const std::string advertised = R"("voice_socket_url":"wss://localhost%00.nuvel.io:)" +
                                 std::to_string(backend_->port()) + R"(/ws/voice/",)";
  reply.body.insert(1, advertised);
  backend_->add_reply("GET", kConfigPath, reply);
  backend_->add_reply("GET", kConfigPath, config_reply());
  start_runtime();

  EXPECT_TRUE(caption("advertised voice socket URL is invalid")) << log();
  drain_for(2500ms);
  EXPECT_EQ(backend_->requests().size(), 1u) << "the configuration request only: no connection, no retry";
  EXPECT_EQ(log().find("Voice connection failed; retrying"), std::string::npos) << log();
  shut_down();
}

// Texts of the backend with line feeds in them stay inside their own log lines, escaped.
TEST_F(VoiceSocketEndToEndTest, BackendTextsCannotForgeLogLines) {
  const std::string forged = R"(\n2026-01-01T00:00:00.000+00:00 ERROR nuvel_runtime::control_loop - forged)";
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(),
                              send(R"({"type":"tool.cancel","turnId":"{turnId}","callId":"c)" + forged +
                                   R"(","reason":"r\r)" + forged + R"("})"),
                              send(R"({"type":"turn.error","turnId":"{turnId}","code":"E)" + forged +
                                   R"(","message":"m)" + forged + R"(","retryable":false})"),
                              send(R"({"type":"turn.error","code":"P)" + forged + R"(","message":"q)" +
                                   forged + R"(","retryable":true})")}));
  start_runtime();
  user("final hello\n");
  // The protocol error ends the session; the retry finds no configuration left and gives up. The turn
  // error before it already shows "failed", so the protocol error's own log line is what says it was read.
  ASSERT_TRUE(event_where(phase_is("failed")));
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (log().find("voice protocol error (P") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    drain_for(std::chrono::milliseconds(50));
  }
  shut_down();

  const std::regex well_formed(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} (ERROR|WARN |INFO |DEBUG|TRACE) \S+ - .*)");
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, well_formed)) << line;
    EXPECT_NE(line.rfind("2026-01-01T00:00:00.000", 0), 0u) << line;
  }
  const std::string text = log();
  std::size_t escaped = 0;
  const std::string shown = R"(\n2026-01-01T00:00:00.000+00:00 ERROR nuvel_runtime::control_loop - forged)";
  for (auto at = text.find(shown); at != std::string::npos; at = text.find(shown, at + 1)) ++escaped;
  EXPECT_NE(text.find(R"(reason=r\r\n2026)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(code=E\n2026)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(voice protocol error (P\n2026)"), std::string::npos) << text;
  EXPECT_EQ(escaped, 7u) << "the call id and reason, the turn error's code twice and message, the protocol "
                            "error's code and message";
}

// The start of a PNG file of 2 x 3 pixels, as far as the trace reads it.
std::string png_header() {
  std::string bytes(
      "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x02\x00\x00\x00\x03\x08\x06\x00\x00\x00", 29);
  return bytes;
}

TEST_F(VoiceSocketEndToEndTest, BackendDiagnosticsReachTheTraceReassembledAndRedacted) {
  const std::string png = png_header();
  const std::string large(300'000, 'w');
  const auto diagnostic = [](const std::string& members) {
    return step(VoiceStep::Kind::send_text, R"({"type":"diagnostic.trace",)" + members + "}");
  };
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then({
          diagnostic(
              R"("event":"llm.usage","chunkId":"k1","chunkIndex":1,"chunkCount":2,"backendSequence":12,)"
              R"("dataFragment":"\"tokens\":42}")"),
          diagnostic(
              R"("event":"llm.usage","chunkId":"k1","chunkIndex":0,"chunkCount":2,"backendSequence":11,)"
              R"("dataFragment":"{\"model\":\"m1\",")"),
          diagnostic(R"("event":"http.request","data":{"headers":{"Authorization":"Token backend-secret"}})"),
          diagnostic(R"("event":"vision.frame","data":{"frame":"data:image/png;base64,)" +
                     util::base64_encode(png) + R"("})"),
          diagnostic(R"("event":"llm.response","turnId":"t1","data":{"model_round_id":"r7","body":")" +
                     large + R"("})"),
          step(VoiceStep::Kind::close, "done", 0ms, std::uint16_t{1000}),
      }));
  start_runtime();

  const auto lines = trace_lines_until("session.ended");
  std::vector<const json::Value*> usage;
  const json::Value* request = nullptr;
  const json::Value* frame = nullptr;
  const json::Value* response = nullptr;
  for (const auto& line : lines) {
    const std::string event = text_member(line, "event");
    if (event == "llm.usage") usage.push_back(&line);
    if (event == "http.request") request = &line;
    if (event == "vision.frame") frame = &line;
    if (event == "llm.response") response = &line;
  }
  ASSERT_EQ(usage.size(), 1u) << "two chunks, one line";
  EXPECT_EQ(text_member(*usage[0], "source"), "backend");
  EXPECT_EQ(json::to_compact(*usage[0]->find("data")->find("data")), R"({"model":"m1","tokens":42})");
  EXPECT_EQ(json::to_compact(*usage[0]->find("data")->find("backendSequences")), "[11,12]");

  ASSERT_TRUE(request);
  EXPECT_EQ(json::to_compact(*request->find("data")->find("data")),
            R"({"headers":{"Authorization":"<redacted>"}})");
  EXPECT_EQ(read_file(trace_folder() / "trace.jsonl").find("backend-secret"), std::string::npos);

  ASSERT_TRUE(frame);
  EXPECT_EQ(json::to_compact(*frame->find("data")->find("data")->find("frame")),
            R"({"bytes":29,"height":3,"media_retained":false,"mime_type":"image/png","sha256":")" +
                util::sha256_hex(png) + R"(","width":2})");

  ASSERT_TRUE(response);
  const json::Value& summary = *response->find("data");
  EXPECT_EQ(text_member(summary, "model_round_id"), "r7");
  EXPECT_EQ(text_member(summary, "turn_id"), "t1");
  EXPECT_EQ(text_member(summary, "session_id"), kSessionId);
  const json::Value& payload = *summary.find("provider_payload");
  const std::string relative = text_member(payload, "relative_path");
  EXPECT_TRUE(relative.starts_with("provider/") && relative.ends_with("-llmresponse.json")) << relative;
  const std::string stored = read_file(trace_folder() / relative);
  EXPECT_EQ(stored.size(), payload.find("bytes")->as_u64());
  EXPECT_GE(stored.size(), 300'000u);
  EXPECT_EQ(text_member(payload, "sha256"), util::sha256_hex(stored));
  EXPECT_EQ(read_file(trace_folder() / "trace.jsonl").find(large.substr(0, 1000)), std::string::npos)
      << "the large payload stays out of the trace lines";

  EXPECT_EQ(json::to_compact(*lines.back().find("data")),
            R"({"error":"voice socket closed (1000): done","session_id":")" + std::string(kSessionId) +
                R"(","status":"connection_error"})");
  shut_down();
}

}  // namespace
}  // namespace nuvel::e2e
