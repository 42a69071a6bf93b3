// nuvel-runtime's voice session through the real program: the test backend scripts the voice socket, a
// speech script file stands in for the microphone and the recogniser (the test appends lines to it as the
// user speaks), and the fake speech output plays the backend's PCM in real time. What the desktop would
// see is read from the runtime's standard output; what the backend receives from its records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/token_protection.hpp"
#include "child_process.hpp"
#include "runtime_e2e_support.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "temp_dir.hpp"
#include "test_backend.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::RecordedVoiceConnection;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestBackend;
using testing::VoiceSession;
using testing::VoiceStep;

constexpr auto kTimeout = 20s;
constexpr std::string_view kToken = "e2e-session-token";
constexpr std::string_view kConfigPath = "/api/realtime/config/";
constexpr std::string_view kVoicePath = "/ws/voice/";
constexpr std::string_view kSessionId = "7c0f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b";

ScriptedReply config_reply(std::uint64_t max_image_bytes = 0, bool vision_frames = false) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body =
      R"({"api_version":"1","default_character":"zo_ruda","default_language":"en","max_image_bytes":)" +
      std::to_string(max_image_bytes) +
      R"(,"voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
      R"("features":{"streamed_text":true,"streamed_pcm":true,"vision_frame":)" +
      (vision_frames ? "true" : "false") + "}}";
  return reply;
}

VoiceStep receive() { return VoiceStep{VoiceStep::Kind::receive_text, {}, 0ms, std::nullopt}; }
VoiceStep send(std::string text) {
  return VoiceStep{VoiceStep::Kind::send_text, std::move(text), 0ms, std::nullopt};
}
VoiceStep pause(std::chrono::milliseconds how_long) {
  return VoiceStep{VoiceStep::Kind::pause, {}, how_long, std::nullopt};
}

std::string turn_message(std::string_view type, std::string members = {}) {
  return R"({"type":")" + std::string(type) + R"(","turnId":"{turnId}")" + (members.empty() ? "" : ",") +
         members + "}";
}

// `seconds` of a loud square wave for the latest turn, in frames of half a second.
std::vector<VoiceStep> speech(double seconds) {
  std::vector<VoiceStep> frames;
  const auto total = static_cast<std::size_t>(seconds * 24'000);
  for (std::size_t done = 0; done < total; done += 12'000) {
    std::string bytes(1, '\x01');
    bytes += testing::kTurnIdBytesPlaceholder;
    for (std::size_t i = 0; i < std::min<std::size_t>(12'000, total - done); ++i) {
      const auto value = static_cast<std::uint16_t>(i % 48 < 24 ? 10'000 : -10'000);
      bytes.push_back(static_cast<char>(value & 0xff));
      bytes.push_back(static_cast<char>(value >> 8));
    }
    frames.push_back(VoiceStep{VoiceStep::Kind::send_binary, std::move(bytes), 0ms, std::nullopt});
  }
  return frames;
}

VoiceSession ready_then(std::vector<VoiceStep> rest) {
  VoiceSession session;
  session.steps = {receive(), send(R"({"type":"session.ready","protocolVersion":1,"sessionId":")" +
                                   std::string(kSessionId) + R"("})")};
  session.steps.insert(session.steps.end(), rest.begin(), rest.end());
  return session;
}

std::vector<VoiceStep> operator+(std::vector<VoiceStep> a, const std::vector<VoiceStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

class VoiceSessionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-e2e-voice-session");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    auto backend = TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    backend_->set_request_observer([this](const testing::RecordedRequest& request) {
      std::lock_guard lock(times_mutex_);
      if (request.target == kVoicePath) upgrades_at_.push_back(Clock::now());
    });
    backend_->set_voice_observer([this](const testing::VoiceRecord& record) {
      if (record.kind != "text") return;
      std::lock_guard lock(times_mutex_);
      if (record.bytes.find(R"("type":"turn.cancel")") != std::string::npos) cancel_at_ = Clock::now();
    });
    ::setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
    auto stored = store_signed_in_session(*dir_ / "roaming", backend_->origin(), kToken);
    ASSERT_TRUE(stored) << stored.error().message;
    std::ofstream created(script_path());
  }

  fs::path script_path() const { return *dir_ / "speech-script.txt"; }

  // What the user says next, as lines of the speech script.
  void user(const std::string& lines) { std::ofstream(script_path(), std::ios::app) << lines; }

  void start_runtime(bool vision_on = false, std::optional<std::string> vision = std::nullopt) {
    const fs::path handoff_path = *dir_ / "runtime-config-v1.json";
    std::ofstream(handoff_path) << handoff(backend_->origin(), vision_on);
    ChildOptions options;
    options.program = fs::path(NUVEL_BIN_DIR) / "nuvel-runtime";
    options.environment["LOCALAPPDATA"] = (*dir_ / "local").string();
    options.environment["APPDATA"] = (*dir_ / "roaming").string();
    options.environment["XDG_CONFIG_HOME"] = (*dir_ / "config").string();
    options.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = handoff_path.string();
    options.environment["NUVEL_BACKEND_BASE_URL"] = backend_->origin();
    options.environment["NUVEL_TEST_AGENT"] = std::nullopt;
    options.environment["NUVEL_SENTRY_DSN"] = std::nullopt;
    options.environment["NUVEL_LOG_LEVEL"] = "info";
    options.environment["NUVEL_TEST_SPEECH_SCRIPT"] = script_path().string();
    options.environment["NUVEL_TEST_AUDIO_OUTPUT"] = "fake";
    options.environment["NUVEL_TEST_VISION"] = vision;
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
    auto ready = next_event(kTimeout);
    ASSERT_TRUE(ready);
    ASSERT_EQ(type_of(*ready), "ready");
    send_command(command_line(1, R"({"type":"start_session"})"));
  }

  void send_command(const std::string& line) {
    auto written = child_->write_stdin(line);
    ASSERT_TRUE(written) << written.error().message;
  }

  std::optional<json::Value> next_event(std::chrono::milliseconds timeout) {
    auto line = child_->read_line(timeout);
    if (!line) return std::nullopt;
    auto value = json::parse(*line);
    if (!value || !value->find("event")) {
      ADD_FAILURE() << "not an event line: " << *line;
      return std::nullopt;
    }
    events_.push_back(*value->find("event"));
    return events_.back();
  }

  // Reads events until one passes `wanted`; nothing when none came in time.
  std::optional<json::Value> event_where(const std::function<bool(const json::Value&)>& wanted,
                                         std::chrono::milliseconds timeout = kTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto event = next_event(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!event) return std::nullopt;
      if (wanted(*event)) return event;
    }
    return std::nullopt;
  }

  static std::function<bool(const json::Value&)> phase_is(std::string phase) {
    return
        [phase](const json::Value& e) { return type_of(e) == "status" && text_member(e, "phase") == phase; };
  }

  void shut_down() {
    send_command(command_line(99, R"({"type":"shutdown","reason":"test_done"})"));
    EXPECT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "stopped"; }));
    (void)child_->read_to_end(kTimeout);
    EXPECT_EQ(child_->wait_exit(kTimeout), ExitStatus::exited(0));
  }

  std::vector<std::string> texts(std::size_t connection = 0) {
    const auto all = backend_->voice_connections();
    return connection < all.size() ? all[connection].texts : std::vector<std::string>{};
  }

  bool received(std::size_t count, std::size_t connection = 0) {
    return backend_->wait_for_voice(
        [&](const std::vector<RecordedVoiceConnection>& all) {
          return all.size() > connection && all[connection].texts.size() >= count;
        },
        kTimeout);
  }

  std::string log() const { return read_file(*dir_ / "local" / "Nuvel" / "logs" / "nuvel-overlay.log"); }

  std::optional<TempDir> dir_;
  std::mutex times_mutex_;
  std::vector<Clock::time_point> upgrades_at_;
  std::optional<Clock::time_point> cancel_at_;
  std::unique_ptr<TestBackend> backend_;
  std::optional<ChildProcess> child_;
  std::vector<json::Value> events_;
};

TEST_F(VoiceSessionEndToEndTest, ASpokenHelloIsAnsweredShownSpokenAndCompleted) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then(
          std::vector<VoiceStep>{
              receive(), send(turn_message("turn.accepted")),
              send(turn_message("assistant.delta", R"("text":"Hello")")), pause(300ms),
              send(turn_message("assistant.delta", R"("text":" there!")")),
              send(turn_message("audio.start", R"("format":"s16le","sampleRate":24000,"channels":1)"))} +
          speech(1.0) +
          std::vector<VoiceStep>{
              send(turn_message("audio.end", R"("status":"success")")),
              send(turn_message("turn.completed",
                                R"("text":"Hello there!","completionStatus":"completed",)"
                                R"("emotion":"joy","messageId":"m2","userMessageId":"m1")")),
              receive()}));
  start_runtime();
  user("final hello\n");

  // Everything the desktop is told until the turn has ended and the character is idle again.
  const std::size_t first = events_.size();
  ASSERT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; }));
  ASSERT_TRUE(event_where(phase_is("idle")));
  const std::vector<json::Value> seen(events_.begin() + static_cast<long>(first), events_.end());
  const auto index_of = [&](const std::function<bool(const json::Value&)>& wanted, std::size_t from = 0) {
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (wanted(seen[i])) return i;
    }
    std::string all;
    for (const auto& e : seen) all += json::to_compact(e) + "\n";
    ADD_FAILURE() << "not among the events:\n" << all;
    return seen.size();
  };
  const auto caption_is = [](std::string text) {
    return [text](const json::Value& e) { return type_of(e) == "caption" && text_member(e, "text") == text; };
  };
  // Within one publication cycle the status goes out before the caption, so only the order across cycles
  // is checked.
  const std::size_t transcript = index_of(
      [](const json::Value& e) { return type_of(e) == "transcript" && text_member(e, "text") == "hello"; });
  const std::size_t thinking = index_of(phase_is("thinking"));
  const std::size_t caption = index_of(caption_is("Hello"), thinking);
  const std::size_t grown = index_of(caption_is("Hello there!"), caption);
  const std::size_t speaking = index_of(phase_is("speaking"), caption);
  const std::size_t mouth_open = index_of(
      [](const json::Value& e) {
        return type_of(e) == "character_state" &&
               e.find("state")->find("mouth")->find("open")->as_f64() > 0.3;
      },
      speaking);
  const std::size_t completed = index_of([](const json::Value& e) { return type_of(e) == "turn_completed"; });
  EXPECT_LT(transcript, caption);
  EXPECT_LT(grown, seen.size()) << "the caption grows with each delta";
  EXPECT_LT(mouth_open, seen.size()) << "the mouth opens while the speech plays";
  ASSERT_LT(completed, seen.size());
  const json::Value& turn = *seen[completed].find("turn");
  EXPECT_EQ(text_member(turn, "userText"), "hello");
  EXPECT_EQ(text_member(turn, "assistantText"), "Hello there!");
  EXPECT_LT(index_of([](const json::Value& e) {
              return type_of(e) == "character_state" && text_member(*e.find("state"), "emotion") == "joy";
            }),
            seen.size());

  ASSERT_TRUE(received(3));
  const json::Value start = parsed(texts()[1]);
  const std::string turn_id = text_member(start, "turnId");
  EXPECT_EQ(json::to_compact(start), R"({"messageDateLocal":")" + today() +
                                         R"(","transcript":"hello","turnId":")" + turn_id +
                                         R"(","type":"turn.start","visionImage":null})");
  EXPECT_EQ(text_member(turn, "turnId"), turn_id);
  EXPECT_EQ(turn_id.size(), 36u);
  EXPECT_EQ(turn_id[14], '4') << "a random (version 4) UUID";
  EXPECT_EQ(texts()[2], R"({"turnId":")" + turn_id + R"(","type":"playback.completed"})");
  shut_down();
}

TEST_F(VoiceSessionEndToEndTest, TalkingOverTheAnswerCancelsItAndTheNextUtteranceWaitsForTheAcknowledgement) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then(std::vector<VoiceStep>{
                     receive(), send(turn_message("audio.start",
                                                  R"("format":"s16le","sampleRate":24000,"channels":1)"))} +
                 speech(4.0) +
                 std::vector<VoiceStep>{
                     receive(), pause(500ms), send(turn_message("turn.cancelled")), receive(),
                     send(turn_message("turn.completed",
                                       R"("text":"Second answer","completionStatus":"completed")"))}));
  start_runtime();
  user("final first\n");
  ASSERT_TRUE(event_where(phase_is("speaking")));
  user("speech_started\nfinal second\n");

  ASSERT_TRUE(received(4));
  const std::string first_turn = text_member(parsed(texts()[1]), "turnId");
  EXPECT_EQ(texts()[2],
            R"({"reason":"user_interrupted","turnId":")" + first_turn + R"(","type":"turn.cancel"})");
  const json::Value second = parsed(texts()[3]);
  EXPECT_EQ(text_member(second, "type"), "turn.start");
  EXPECT_EQ(text_member(second, "transcript"), "second");
  auto completed = event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; });
  ASSERT_TRUE(completed);
  EXPECT_EQ(text_member(*completed->find("turn"), "userText"), "second");

  const std::string lines = log();
  const auto cancelled = lines.find("zo_ruda_trace event=turn_cancelled turn_id=" + first_turn);
  const auto second_started = lines.find("transcript_chars=6 vision_frame=false");
  ASSERT_NE(cancelled, std::string::npos) << lines;
  ASSERT_NE(second_started, std::string::npos) << lines;
  EXPECT_LT(cancelled, second_started) << "the second turn goes only after turn.cancelled";
  shut_down();
}

TEST_F(VoiceSessionEndToEndTest, AnUnacknowledgedCancellationEndsTheSessionAfterTwoSecondsAndItReconnects) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then(std::vector<VoiceStep>{
                     receive(), send(turn_message("audio.start",
                                                  R"("format":"s16le","sampleRate":24000,"channels":1)"))} +
                 speech(4.0) + std::vector<VoiceStep>{receive()}));
  backend_->add_voice_session(kVoicePath, ready_then({}));
  start_runtime();
  user("final first\n");
  ASSERT_TRUE(event_where(phase_is("speaking")));
  user("speech_started\n");

  ASSERT_TRUE(backend_->wait_for_voice(
      [](const auto& all) { return all.size() == 2 && !all[1].texts.empty(); }, kTimeout));
  {
    std::lock_guard lock(times_mutex_);
    ASSERT_TRUE(cancel_at_);
    ASSERT_EQ(upgrades_at_.size(), 2u);
    EXPECT_GE(upgrades_at_[1] - *cancel_at_, 1900ms) << "two seconds of waiting for turn.cancelled";
  }
  EXPECT_NE(
      log().find("Voice connection failed; retrying in 1s: turn cancellation acknowledgement timed out"),
      std::string::npos)
      << log();
  shut_down();
}

TEST_F(VoiceSessionEndToEndTest, AnotherCharacterMidSessionReconnectsWithItAndCancelsNothing) {
  backend_->add_reply("GET", kConfigPath, config_reply());
  backend_->add_voice_session(
      kVoicePath,
      ready_then(std::vector<VoiceStep>{
                     receive(), send(turn_message("audio.start",
                                                  R"("format":"s16le","sampleRate":24000,"channels":1)"))} +
                 speech(4.0)));
  backend_->add_voice_session(kVoicePath, ready_then({}));
  start_runtime();
  user("final hello\n");
  ASSERT_TRUE(event_where(phase_is("speaking")));
  send_command(command_line(2, R"({"type":"set_character","characterId":"mika"})"));

  ASSERT_TRUE(received(1, 1));
  EXPECT_EQ(text_member(parsed(texts(1)[0]), "character"), "mika");
  EXPECT_TRUE(event_where(phase_is("idle")));
  shut_down();
  for (const std::string& text : texts(0)) EXPECT_NE(text_member(parsed(text), "type"), "turn.cancel");
  std::size_t config_requests = 0;
  for (const auto& request : backend_->requests()) config_requests += request.target == kConfigPath ? 1 : 0;
  EXPECT_EQ(config_requests, 1u) << "the socket is replaced in place";
  EXPECT_NE(log().find("Voice session switched to character=mika"), std::string::npos);
}

struct FrameCase {
  std::string name;
  std::string vision;  // the fake vision's kind
  std::uint64_t max_image_bytes;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class SharedScreenTest : public VoiceSessionEndToEndTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(SharedScreenTest, ATurnCarriesOneFittedFrameAndTheSessionGoesOn) {
  const FrameCase& c = GetParam();
  backend_->add_reply("GET", kConfigPath, config_reply(c.max_image_bytes, true));
  backend_->add_voice_session(
      kVoicePath, ready_then({receive(),
                              send(turn_message("turn.completed",
                                                R"("text":"A desktop.","completionStatus":"completed")")),
                              receive()}));
  start_runtime(true, c.vision);
  user("final what do you see\n");
  ASSERT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; }));
  ASSERT_TRUE(received(2));
  const std::string image = text_member(parsed(texts()[1]), "visionImage");
  ASSERT_TRUE(image.starts_with("data:image/jpeg;base64,")) << image.substr(0, 64);
  auto jpeg = util::base64_decode(std::string_view(image).substr(23));
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->starts_with("\xff\xd8") && jpeg->ends_with("\xff\xd9"));
  EXPECT_LT(jpeg->size(), 1024u) << "the fitted frame";
  EXPECT_NE(log().find("screen self-test: "), std::string::npos) << "the frame taken at the session's start";
  EXPECT_NE(log().find("vision_frame=true"), std::string::npos);
  shut_down();
  EXPECT_EQ(backend_->voice_connections().size(), 1u) << "the session never ended";
}

// The large frame is about 3 MB: within a 4 MiB image limit, but 4 MB once Base64-encoded, more than a voice
// message may hold.
INSTANTIATE_TEST_SUITE_P(Frames, SharedScreenTest,
                         ::testing::Values(FrameCase{"SmallFrame", "fake", 0},
                                           FrameCase{"LargeFrameUnderA4MiBLimit", "large", 4'194'304}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nuvel::e2e
