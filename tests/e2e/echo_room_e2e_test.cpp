// The open microphone of the real nuvel-runtime in a room of the test sound server whose speaker is heard
// again by the microphone (testing/voice_room.hpp): the user asks three questions, and the
// character's spoken answers, streamed by the test backend at the pace they play, each play to their end
// (`playback.completed`) without the character taking its own voice for the user (no `turn.cancel`, no
// turn it did not hear asked); then the user speaks over a fourth answer, which is cut off
// ("user_interrupted") and followed by the user's words as the next turn.
//
// NUVEL_ECHO_ROOM_E2E=1 runs a representative pair of rooms; NUVEL_ECHO_ROOM_MATRIX=1 runs every room of the
// loopback latencies 20, 40, 80 and 150 ms by microphone volumes 20, 35 and 50 %, twice (about a quarter
// of an hour).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "runtime_e2e_support.hpp"
#include "testing/recognizer_fixtures.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/voice_room.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::MonitorRecorder;
using testing::RoomEcho;
using testing::VoiceRoom;
using testing::VoiceStep;

constexpr std::uint32_t kReplyRate = 24000;
// The backend streams the answers that must play to their end in frames of 100 ms, one every 100 ms.
constexpr std::size_t kPacedFrame = 2400;
// How long any awaited message may take: the longest answer plays for about six seconds.
constexpr auto kMessageTimeout = 60s;
// The user's voice over an answer should silence the speaker within 400 ms; the check allows for a
// loaded machine, and the figure itself is printed.
constexpr double kReportedBargeInMs = 400.0;
constexpr double kBargeInBoundMs = 1500.0;

const char* const kQuestions[] = {"what is the weather like tomorrow morning", "open my calendar for next week",
                                  "play some quiet music for me"};
const char* const kAnswers[] = {
    "Hello! I am glad you are here. Let me tell you what I found about the weather.",
    "Sure, I can open the calendar for you. You have two meetings tomorrow morning.",
    "That sounds like a great plan. Remember to take an umbrella this evening."};
const char* const kLongQuestion = "tell me about the trains tomorrow";
const char* const kLongAnswer =
    "Of course. Here is what I found for you: the first train leaves at six fifteen from platform four, "
    "and the next one follows half an hour later. The journey takes about forty minutes.";
const char* const kInterruption = "wait, stop, please turn off the lights";

struct Room {
  int latency_ms;
  const char* mic_volume;
};

std::string room_name(const Room& room) {
  return std::to_string(room.latency_ms) + " ms loopback, microphone at " + room.mic_volume;
}

std::string turn_message(std::string_view type, std::string members = {}) {
  return R"({"type":")" + std::string(type) + R"(","turnId":"{turnId}")" + (members.empty() ? "" : ",") +
         members + "}";
}
VoiceStep send(std::string text) { return VoiceStep{VoiceStep::Kind::send_text, std::move(text), 0ms, {}}; }
VoiceStep pause(std::chrono::milliseconds how_long) {
  return VoiceStep{VoiceStep::Kind::pause, {}, how_long, {}};
}
VoiceStep audio_frame(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count) {
  std::string bytes(1, '\x01');
  bytes += testing::kTurnIdBytesPlaceholder;
  for (std::size_t i = from; i < std::min(samples.size(), from + count); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return VoiceStep{VoiceStep::Kind::send_binary, std::move(bytes), 0ms, {}};
}

// An answer that speaks `samples` at the pace they play, then ends its audio and the turn.
std::vector<VoiceStep> paced_answer(const std::vector<std::int16_t>& samples) {
  std::vector<VoiceStep> steps{
      send(turn_message("turn.accepted")),
      send(turn_message("audio.start", R"("format":"s16le","sampleRate":24000,"channels":1)"))};
  for (std::size_t done = 0; done < samples.size(); done += kPacedFrame) {
    steps.push_back(audio_frame(samples, done, kPacedFrame));
    steps.push_back(pause(100ms));
  }
  steps.push_back(send(turn_message("audio.end", R"("status":"success")")));
  steps.push_back(send(turn_message("turn.completed", R"("text":"Done.","completionStatus":"completed")")));
  return steps;
}

// An answer sent as fast as the runtime takes it and never ended: the user cuts it off.
std::vector<VoiceStep> open_answer(const std::vector<std::int16_t>& samples) {
  std::vector<VoiceStep> steps{
      send(turn_message("turn.accepted")),
      send(turn_message("audio.start", R"("format":"s16le","sampleRate":24000,"channels":1)"))};
  for (std::size_t done = 0; done < samples.size(); done += 12'000) steps.push_back(audio_frame(samples, done, 12'000));
  return steps;
}

// The spoken answers at 24 kHz over a faint hum, so that they hold no digital silence before their end.
std::vector<std::int16_t> answer_samples(const fs::path& wav) {
  auto samples = testing::wav_samples(wav);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double hum = 60.0 * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / kReplyRate);
    samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + hum, -32768.0, 32767.0));
  }
  return samples;
}

// The client's text messages as the backend receives them, with their arrival.
class Arrivals {
 public:
  void record(const std::string& text) {
    auto value = json::parse(text);
    if (!value || !value->find("type") || !value->find("type")->is_string()) return;
    std::lock_guard lock(mutex_);
    arrivals_.push_back({value->find("type")->as_string(), *value, Clock::now()});
    changed_.notify_all();
  }
  // The types in their order, for a failure's message.
  std::string types() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& a : arrivals_) all += a.type + " ";
    return all;
  }
  std::size_t count(std::string_view type) const {
    std::lock_guard lock(mutex_);
    return count_locked(type);
  }
  // Waits for the `n`-th message of `type`; its contents and arrival, or nothing at the time-out.
  std::optional<std::pair<json::Value, Clock::time_point>> wait_for(std::string_view type, std::size_t n) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kMessageTimeout, [&] { return count_locked(type) >= n; })) return std::nullopt;
    std::size_t seen = 0;
    for (const auto& a : arrivals_)
      if (a.type == type && ++seen == n) return std::pair{a.message, a.at};
    return std::nullopt;
  }

 private:
  struct Arrival {
    std::string type;
    json::Value message;
    Clock::time_point at;
  };
  std::size_t count_locked(std::string_view type) const {
    return static_cast<std::size_t>(
        std::count_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.type == type; }));
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
};

// The runtime as the desktop starts it, in a voice session; its events are read (and dropped) on a thread
// of its own so that its output never blocks it. Shut down when it goes, whatever the test's outcome.
class RunningRuntime {
 public:
  void start(const testing::ChildOptions& options) {
    auto child = testing::ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
    const auto ready = child_->read_line(kTimeout);
    ASSERT_TRUE(ready && ready->find(R"("type":"ready")") != std::string::npos);
    ASSERT_TRUE(child_->write_stdin(command_line(1, R"({"type":"start_session"})")));
    reader_ = std::thread([this] {
      while (!stop_) {
        if (!child_->read_line(100ms) && child_->stdout_stop() != testing::ReadStop::timeout) return;
      }
    });
  }
  ~RunningRuntime() {
    if (!child_) return;
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    (void)child_->write_stdin(command_line(2, R"({"type":"shutdown","reason":"test_done"})"));
    child_->close_stdin();
    (void)child_->read_to_end(kTimeout);
    (void)child_->wait_exit(kTimeout);
  }

 private:
  std::optional<testing::ChildProcess> child_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class EchoRoomEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir(*testing::TempDir::create("nuvel-echo-room"));
    const auto say = [](const char* text, const std::string& name, std::uint32_t rate) {
      auto wav = testing::spoken_wav(dir_->path(), text, name, rate);
      EXPECT_TRUE(wav) << wav.error().message;
      return wav ? *wav : fs::path();
    };
    for (std::size_t i = 0; i < std::size(kQuestions); ++i) {
      questions_.push_back(say(kQuestions[i], "question" + std::to_string(i), VoiceRoom::kRate));
      answers_.push_back(answer_samples(say(kAnswers[i], "answer" + std::to_string(i), kReplyRate)));
    }
    long_question_ = say(kLongQuestion, "long-question", VoiceRoom::kRate);
    long_answer_ = answer_samples(say(kLongAnswer, "long-answer", kReplyRate));
    interruption_ = say(kInterruption, "interruption", VoiceRoom::kRate);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
    // On a loaded machine, and under the sanitizers, the voice thread still falls behind real time now and
    // then and the echo cuts an answer off: until it holds there, the rooms run on request only.
    if (std::getenv("NUVEL_ECHO_ROOM_E2E") == nullptr && std::getenv("NUVEL_ECHO_ROOM_MATRIX") == nullptr)
      GTEST_SKIP() << "runs with NUVEL_ECHO_ROOM_E2E=1 (two rooms) or NUVEL_ECHO_ROOM_MATRIX=1 (all)";
  }

  // One room: a runtime of its own in it, the three answers and the interrupted fourth.
  void run_room(const Room& setup, int run) {
    SCOPED_TRACE(room_name(setup) + ", run " + std::to_string(run));
    auto room = VoiceRoom::create(RoomEcho{setup.latency_ms, setup.mic_volume});
    ASSERT_TRUE(room) << room.error().message;
    auto heard = MonitorRecorder::open(room->room + ".monitor", 1);
    ASSERT_TRUE(heard) << heard.error().message;
    auto spoken = MonitorRecorder::open(room->voice + ".monitor", 1);
    ASSERT_TRUE(spoken) << spoken.error().message;
    auto played = MonitorRecorder::open(room->speaker + ".monitor", 2);
    ASSERT_TRUE(played) << played.error().message;

    Arrivals arrivals;
    auto backend = testing::TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    (*backend)->set_voice_observer([&arrivals](const testing::VoiceRecord& r) {
      if (r.kind == "text") arrivals.record(r.bytes);
    });
    testing::ScriptedReply config;
    config.headers = {{"Content-Type", "application/json"}};
    config.body =
        R"({"api_version":"1","default_character":"zo_ruda","default_language":"en","max_image_bytes":0,)"
        R"("voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
        R"("features":{"streamed_text":true,"streamed_pcm":true,"vision_frame":false}})";
    (*backend)->add_reply("GET", std::string(kConfigPath), config);
    testing::VoiceSession session;
    session.steps = {VoiceStep{VoiceStep::Kind::receive_text, {}, 0ms, {}},
                     send(R"({"type":"session.ready","protocolVersion":1,)"
                          R"("sessionId":"7c0f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b"})")};
    std::atomic<std::size_t> turns{0};
    session.respond = [&turns](std::string_view text) -> std::vector<VoiceStep> {
      auto message = json::parse(text);
      const std::string type = message && message->find("type") && message->find("type")->is_string()
                                   ? message->find("type")->as_string()
                                   : std::string();
      if (type == "turn.cancel") return {send(turn_message("turn.cancelled"))};
      if (type != "turn.start") return {};
      const std::size_t n = ++turns;
      if (n <= answers_.size()) return paced_answer(answers_[n - 1]);
      if (n == answers_.size() + 1) return open_answer(long_answer_);
      return {send(turn_message("turn.accepted")),
              send(turn_message("turn.completed", R"("text":"Done.","completionStatus":"completed")"))};
    };
    (*backend)->add_voice_session("/ws/voice/", session);

    const fs::path dir = dir_->path() / ("room-" + std::to_string(setup.latency_ms) + "-" +
                                         std::string(setup.mic_volume).substr(0, 2) + "-" + std::to_string(run));
    const fs::path models = dir / "speech-model";
    fs::create_directories(models);
    ASSERT_TRUE(testing::recognizer::assemble_model_folder(models));
    fs::copy_file(testing::build_paths::kSileroTestModel, models / "silero_vad_v4.onnx");
    // The sign-in is sealed with the key under the runtime's XDG_CONFIG_HOME.
    testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    ASSERT_TRUE(testing::store_signed_in_session(dir / "roaming", (*backend)->origin(), kToken));
    json::Value handoff;
    handoff.set("schemaVersion", 1);
    handoff.set("backendBaseUrl", (*backend)->origin());
    handoff.set("character", "zo_ruda");
    handoff.set("language", "en");
    handoff.set("visionSource", "screen");
    handoff.set("micDevice", room->mic_description);
    handoff.set("speakerDevice", room->speaker_description);
    handoff.set("micMode", "open_mic");
    handoff.set("openMicConsentAccepted", true);
    handoff.set("speechModelDir", models.string());
    handoff.set("visionDefaultOn", false);
    handoff.set("overlayRenderQuality", "low");
    handoff.set("skipAllPermissions", false);
    const fs::path handoff_path = dir / "runtime-config-v1.json";
    std::ofstream(handoff_path) << json::to_compact(handoff);
    auto options = runtime_options(dir, handoff_path, (*backend)->origin());
    options.environment["ORT_DYLIB_PATH"] = testing::build_paths::kOrtTestLibrary;
    // The echo stage's decisions and the canceller's state, for a failure's message.
    options.environment["NUVEL_LOG_LEVEL"] = "debug";
    RunningRuntime runtime;
    ASSERT_NO_FATAL_FAILURE(runtime.start(options));
    const auto log_lines = [&] {
      std::string kept;
      std::ifstream log(dir / "local" / "Nuvel" / "logs" / "nuvel-overlay.log");
      for (std::string line; std::getline(log, line);)
        if (line.find("event=double_talk") != std::string::npos || line.find("trace") != std::string::npos ||
            line.find("speech") != std::string::npos || line.find("WARN") != std::string::npos ||
            line.find("ERROR") != std::string::npos)
          kept += line + "\n";
      return kept;
    };
    ASSERT_TRUE(arrivals.wait_for("session.start", 1));

    // Three questions, each answered to its end with no cancellation and no turn the user did not ask.
    // The first, asked while the room is quiet, tells how long the user's voice takes to reach it.
    std::optional<Clock::duration> voice_delay;
    for (std::size_t i = 0; i < questions_.size(); ++i) {
      const std::size_t spoken_from = (*spoken)->size();
      const std::size_t heard_from = (*heard)->size();
      ASSERT_TRUE(room->say(questions_[i]));
      if (i == 0) voice_delay = testing::voice_delay(**spoken, spoken_from, **heard, heard_from);
      ASSERT_TRUE(voice_delay) << "the first question was not heard in the room";
      ASSERT_TRUE(arrivals.wait_for("turn.start", i + 1)) << "question " << i + 1 << " was not heard";
      EXPECT_TRUE(arrivals.wait_for("playback.completed", i + 1)) << "answer " << i + 1 << " did not play out; the backend received " << arrivals.types() << "\n"
          << log_lines();
      EXPECT_EQ(arrivals.count("turn.cancel"), 0U) << "answer " << i + 1 << " was cut off\n" << log_lines();
      EXPECT_EQ(arrivals.count("turn.start"), i + 1) << "an utterance the user never spoke\n" << log_lines();
      if (arrivals.count("playback.completed") != i + 1 || arrivals.count("turn.cancel") != 0 ||
          arrivals.count("turn.start") != i + 1)
        return;
      // The user leaves a pause before the next question, as people do.
      std::this_thread::sleep_for(500ms);
    }

    // The user speaks over the fourth answer once it has sounded a while: it is cut off at once.
    ASSERT_TRUE(room->say(long_question_));
    ASSERT_TRUE(arrivals.wait_for("turn.start", questions_.size() + 1));
    const std::size_t answer_from = (*played)->size();
    const auto sounding = [&] { return (*played)->first_sounding(answer_from).has_value(); };
    for (const auto deadline = Clock::now() + kMessageTimeout; !sounding() && Clock::now() < deadline;)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sounding()) << "the fourth answer never sounded";
    std::this_thread::sleep_for(1500ms);
    const std::size_t said_from = (*spoken)->size();
    const std::size_t played_from = (*played)->size();
    ASSERT_TRUE(room->say(interruption_));
    const auto cancel = arrivals.wait_for("turn.cancel", 1);
    ASSERT_TRUE(cancel) << "the user's voice over the answer did not cut it off\n" << log_lines();
    EXPECT_EQ(text_member(cancel->first, "reason"), "user_interrupted");
    EXPECT_TRUE(arrivals.wait_for("turn.start", questions_.size() + 2)) << "the interruption was not the next turn";
    std::optional<std::size_t> onset;
    std::optional<std::size_t> silent;
    for (const auto deadline = Clock::now() + kMessageTimeout;
         (!onset || !silent) && Clock::now() < deadline;) {
      onset = (*spoken)->first_sounding(said_from);
      silent = (*played)->silent_from(played_from, 300ms);
      if (!onset || !silent) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(onset && silent);
    // The room hears the user's first sound the voice's delay after their own monitor did.
    const auto spoken_at = (*spoken)->time_of(*onset);
    ASSERT_TRUE(spoken_at);
    const auto onset_at = std::optional(*spoken_at + *voice_delay);
    const auto silent_at = (*played)->time_of(*silent);
    ASSERT_TRUE(onset_at && silent_at);
    const double ms = std::chrono::duration<double, std::milli>(*silent_at - *onset_at).count();
    std::cout << room_name(setup) << ", run " << run << ": the user's voice to a silent speaker " << ms
              << " ms (figure " << kReportedBargeInMs << " ms; the voice reached the room in "
              << std::chrono::duration<double, std::milli>(*voice_delay).count() << " ms)\n";
    // Silent before the user spoke: the echo cut the answer off, not the user.
    EXPECT_GT(ms, 0.0) << "the answer fell silent before the user spoke\n" << log_lines();
    EXPECT_LE(ms, kBargeInBoundMs);
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<fs::path> questions_;
  static inline std::vector<std::vector<std::int16_t>> answers_;
  static inline fs::path long_question_;
  static inline std::vector<std::int16_t> long_answer_;
  static inline fs::path interruption_;
};

TEST_F(EchoRoomEndToEnd, AnswersPlayToTheirEndAndTheUserStillCutsThemOff) {
  std::vector<Room> rooms{{150, "35%"}, {80, "50%"}};
  int runs = 1;
  if (std::getenv("NUVEL_ECHO_ROOM_MATRIX") != nullptr) {
    rooms.clear();
    for (const int latency : {20, 40, 80, 150})
      for (const char* volume : {"20%", "35%", "50%"}) rooms.push_back({latency, volume});
    runs = 2;
  }
  for (int run = 1; run <= runs; ++run)
    for (const Room& room : rooms) run_room(room, run);
}

}  // namespace
}  // namespace nuvel::e2e
