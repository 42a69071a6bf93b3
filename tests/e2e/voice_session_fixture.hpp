// The end-to-end fixture of nuvel-runtime's voice session: the test backend scripts the voice socket, a
// speech script file stands in for the microphone and the recogniser (the test appends lines to it as the
// user speaks), and the fake speech output plays the backend's PCM in real time. What the desktop would
// see is read from the runtime's standard output; what the backend receives from its records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_e2e_support.hpp"
#include "support/json.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::e2e {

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

inline constexpr std::string_view kVoicePath = "/ws/voice/";
inline constexpr std::string_view kSessionId = "7c0f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b";

// Advertised features to append in config_reply: the desktop tools, and those with native computer use.
inline constexpr std::string_view kDesktopTools = R"(,"desktop_tools":true)";
inline constexpr std::string_view kNativeComputerUse = R"(,"desktop_tools":true,"native_computer_use":true)";

// `more_features` is appended to the advertised features, e.g. R"(,"desktop_tools":true)".
inline ScriptedReply config_reply(std::uint64_t max_image_bytes = 0, bool vision_frames = false,
                                  std::string_view more_features = {}) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body =
      R"({"api_version":"1","default_character":"zo_ruda","default_language":"en","max_image_bytes":)" +
      std::to_string(max_image_bytes) +
      R"(,"voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
      R"("features":{"streamed_text":true,"streamed_pcm":true,"vision_frame":)" +
      (vision_frames ? "true" : "false") + std::string(more_features) + "}}";
  return reply;
}

inline VoiceStep receive() { return VoiceStep{VoiceStep::Kind::receive_text, {}, 0ms, std::nullopt}; }
inline VoiceStep send(std::string text) {
  return VoiceStep{VoiceStep::Kind::send_text, std::move(text), 0ms, std::nullopt};
}
inline VoiceStep pause(std::chrono::milliseconds how_long) {
  return VoiceStep{VoiceStep::Kind::pause, {}, how_long, std::nullopt};
}

inline std::string turn_message(std::string_view type, std::string members = {}) {
  return R"({"type":")" + std::string(type) + R"(","turnId":"{turnId}")" + (members.empty() ? "" : ",") +
         members + "}";
}

// `seconds` of a loud square wave for the latest turn, in frames of half a second.
inline std::vector<VoiceStep> speech(double seconds) {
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

// A `tool.request` of the latest turn.
inline std::string tool_request(std::string_view call_id, std::string_view name, std::string_view arguments,
                                std::optional<int> deadline_ms = std::nullopt) {
  return R"({"type":"tool.request","turnId":"{turnId}","callId":")" + std::string(call_id) + R"(","name":")" +
         std::string(name) + R"(","arguments":)" + std::string(arguments) +
         (deadline_ms ? R"(,"deadlineMs":)" + std::to_string(*deadline_ms) : std::string()) + "}";
}

inline VoiceSession ready_then(std::vector<VoiceStep> rest) {
  VoiceSession session;
  session.steps = {receive(), send(R"({"type":"session.ready","protocolVersion":1,"sessionId":")" +
                                   std::string(kSessionId) + R"("})")};
  session.steps.insert(session.steps.end(), rest.begin(), rest.end());
  return session;
}

inline std::vector<VoiceStep> operator+(std::vector<VoiceStep> a, const std::vector<VoiceStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Received = std::vector<std::string>;

// A voice step whose text is made when the backend reaches it, from what the runtime sent before (a
// `tool.request` naming an earlier call's snapshot).
inline VoiceStep send_made(std::function<std::string(const Received&)> make) {
  VoiceStep step{VoiceStep::Kind::send_text, {}, 0ms, std::nullopt};
  step.make_payload = std::move(make);
  return step;
}

// The latest tool.result of a call among the received texts (null when there is none).
inline json::Value result_of(const Received& received, std::string_view call_id) {
  for (auto it = received.rbegin(); it != received.rend(); ++it) {
    auto value = json::parse(*it);
    if (value && text_member(*value, "type") == "tool.result" && text_member(*value, "callId") == call_id)
      return *value;
  }
  return json::Value();
}

// The text as a JSON string literal.
inline std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

inline json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

class VoiceSessionFixture : public ::testing::Test, protected RuntimeDriver {
 protected:
  // The program goes before the backend it talks to.
  ~VoiceSessionFixture() override { child_.reset(); }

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
    std::ofstream(handoff_path) << handoff(backend_->origin(), vision_on, "zo_ruda", skip_all_permissions_);
    ChildOptions options = runtime_options(dir_->path(), handoff_path, backend_->origin());
    options.environment["NUVEL_TEST_SPEECH_SCRIPT"] = script_path().string();
    options.environment["NUVEL_TEST_AUDIO_OUTPUT"] = "fake";
    options.environment["NUVEL_TEST_VISION"] = vision;
    for (const auto& [name, value] : environment_) options.environment[name] = value;
    start_program(options);
    send_command(command_line(1, R"({"type":"start_session"})"));
  }

  static std::function<bool(const json::Value&)> phase_is(std::string phase) {
    return
        [phase](const json::Value& e) { return type_of(e) == "status" && text_member(e, "phase") == phase; };
  }

  std::vector<std::string> texts(std::size_t connection = 0) { return backend_->voice_texts(connection); }

  // Waits until the connection has received `count` text messages.
  bool received(std::size_t count, std::size_t connection = 0) {
    return backend_->wait_for_voice_texts(count, connection, kTimeout);
  }

  // Waits until the first connection has received `calls` tool.result messages.
  bool results_for(std::size_t calls) {
    return backend_->wait_for_voice(
        [&](const std::vector<RecordedVoiceConnection>& all) {
          if (all.empty()) return false;
          std::size_t seen = 0;
          for (const std::string& text : all[0].texts)
            seen += text.find(R"("type":"tool.result")") != std::string::npos ? 1 : 0;
          return seen >= calls;
        },
        kTimeout);
  }

  // Each call's latest tool.result message, by call id.
  std::map<std::string, json::Value> last_results() {
    std::map<std::string, json::Value> by_call;
    for (const std::string& text : texts()) {
      const json::Value message = parsed(text);
      if (text_member(message, "type") == "tool.result") by_call[text_member(message, "callId")] = message;
    }
    return by_call;
  }

  std::string log() const { return read_file(*dir_ / "local" / "Nuvel" / "logs" / "nuvel-overlay.log"); }

  // One spoken turn in which the backend (advertising `features`) sends each of `requests` once the one
  // before it has been answered, so that what each call did can be told apart; fails with the log when
  // not every answer came.
  ::testing::AssertionResult run_calls_one_at_a_time(std::string_view features,
                                                     const std::vector<std::string>& requests,
                                                     const std::string& utterance) {
    backend_->add_reply("GET", kConfigPath, config_reply(0, false, features));
    std::vector<VoiceStep> steps(1, receive());
    for (const std::string& request : requests) {
      steps.push_back(send(request));
      steps.push_back(receive());
    }
    backend_->add_voice_session(kVoicePath, ready_then(steps));
    start_runtime();
    user(utterance);
    if (!received(2 + requests.size())) return ::testing::AssertionFailure() << log();
    return ::testing::AssertionSuccess();
  }

  // More variables for the next start_runtime.
  std::map<std::string, std::optional<std::string>> environment_;
  // The launcher's waiver of the page-opening confirmation, for the next start_runtime.
  bool skip_all_permissions_ = false;
  std::optional<TempDir> dir_;
  std::mutex times_mutex_;
  std::vector<Clock::time_point> upgrades_at_;
  std::optional<Clock::time_point> cancel_at_;
  std::unique_ptr<TestBackend> backend_;
};

}  // namespace nuvel::e2e
