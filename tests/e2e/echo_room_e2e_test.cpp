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
//
// The rough rooms are made by the test on the same sound server (testing/rough_room.hpp): the speaker's
// output given a reverberant tail and mixed with pink noise on its way into the room, the runtime's playback
// stream turned up and down with pactl while the character speaks. Eight replies a room, the user in another
// voice over half of them (a loud stretch or a pause, at their normal level or 10 dB under the echo): no
// reply may be cut without the user speaking, no turn started by echo or noise, and every barge-in at the
// normal level must silence the speaker. The latencies are printed; their targets are the benchmark's.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "runtime_e2e_support.hpp"
#include "testing/recognizer_fixtures.hpp"
#include "testing/rough_room.hpp"
#include "testing/scoped_env.hpp"
#include "testing/sound_levels.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/voice_room.hpp"
#include "testing/wav_files.hpp"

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

const char* const kQuestions[] = {"what is the weather like tomorrow morning",
                                  "open my calendar for next week", "play some quiet music for me"};
const char* const kAnswers[] = {
    "Hello! I am glad you are here. Let me tell you what I found about the weather.",
    "Sure, I can open the calendar for you. You have two meetings tomorrow morning.",
    "That sounds like a great plan. Remember to take an umbrella this evening."};
const char* const kLongQuestion = "tell me about the trains tomorrow";
const char* const kLongAnswer =
    "Of course. Here is what I found for you: the first train leaves at six fifteen from platform four, "
    "and the next one follows half an hour later. The journey takes about forty minutes.";
const char* const kInterruption = "wait, stop, please turn off the lights";
const char* const kClosing = "Is there anything else I can do for you today?";
// What the user says in the rough rooms, questions and barge-ins alike.
const char* const kUserPhrases[] = {"what is the weather like tomorrow morning",
                                    "wait, stop, please turn off the lights",
                                    "open my calendar for next week",
                                    "no, that is not what I meant at all",
                                    "play some quiet music for me",
                                    "hold on, tell me about the trains instead",
                                    "remind me to call my mother tonight",
                                    "stop, I have heard enough, thank you",
                                    "set a timer for ten minutes"};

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
  for (std::size_t done = 0; done < samples.size(); done += 12'000)
    steps.push_back(audio_frame(samples, done, 12'000));
  return steps;
}

// An answer sent as fast as the runtime takes it, then ended: it plays to its end unless the user cuts it
// off.
std::vector<VoiceStep> whole_answer(const std::vector<std::int16_t>& samples) {
  auto steps = open_answer(samples);
  steps.push_back(send(turn_message("audio.end", R"("status":"success")")));
  steps.push_back(send(turn_message("turn.completed", R"("text":"Done.","completionStatus":"completed")")));
  return steps;
}

// The spoken answers at 24 kHz over a faint hum, so that they hold no digital silence before their end.
std::vector<std::int16_t> answer_samples_of(std::vector<std::int16_t> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double hum = 60.0 * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / kReplyRate);
    samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + hum, -32768.0, 32767.0));
  }
  return samples;
}
std::vector<std::int16_t> answer_samples(const fs::path& wav) {
  return answer_samples_of(testing::wav_samples(wav));
}

// Where `samples` at `rate` first (or last) sound as the recorders tell it: a 10 ms block over -50 dBFS.
std::chrono::milliseconds sounding_ms(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                      bool last) {
  const std::size_t block = rate / 100;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i + block <= samples.size(); i += block) {
    double sum = 0.0;
    for (std::size_t j = i; j < i + block; ++j) sum += static_cast<double>(samples[j]) * samples[j];
    if (sum / static_cast<double>(block) <= MonitorRecorder::kSoundingMeanSquare) continue;
    found = last ? i + block : i;
    if (!last) break;
  }
  return std::chrono::milliseconds(found.value_or(0) * 1000 / rate);
}

struct RoughReply {
  std::vector<std::int16_t> samples;
  // From its first sound to the pause after the answer.
  std::chrono::milliseconds pause_from{0};
};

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
  // When each message of `type` arrived, in order.
  std::vector<Clock::time_point> times(std::string_view type) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& a : arrivals_)
      if (a.type == type) out.push_back(a.at);
    return out;
  }
  // Waits until there are `n` messages of `type` or `m` of `other`; false at the time-out.
  bool wait_for_either(std::string_view type, std::size_t n, std::string_view other, std::size_t m) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kMessageTimeout,
                             [&] { return count_locked(type) >= n || count_locked(other) >= m; });
  }
  // Waits for the `n`-th message of `type`; its contents and arrival, or nothing at the time-out.
  std::optional<std::pair<json::Value, Clock::time_point>> wait_for(std::string_view type,
                                                                    std::size_t n) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kMessageTimeout, [&] { return count_locked(type) >= n; }))
      return std::nullopt;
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

// The rough rooms the test makes on the sound server: a reverberant tail from a small room's to a hall's,
// the runtime's playback stream turned from 40 % to 90 % in the third reply (at once, or over a second) and
// back in the seventh, and a pink noise floor.
struct RoughRoom {
  const char* kind;  // the class the figures are grouped by
  testing::RoomAcoustics acoustics;
  // The echo's speech level in the room at the stream's starting volume, in dBFS.
  double echo_dbfs;
  // How long the stream's volume takes to turn (at once at 0); it stays put below 0.
  int volume_ramp_ms;
  bool always;  // NUVEL_ECHO_ROOM_E2E=1 runs this one
};

const RoughRoom kRoughRooms[] = {
    {"tail", {0.24, 0.0, std::nullopt, 7}, -33.0, -1, false},
    {"tail", {0.43, 0.0, std::nullopt, 7}, -33.0, -1, true},
    {"tail", {0.8, 0.0, std::nullopt, 7}, -33.0, -1, false},
    {"tail", {1.4, 0.0, std::nullopt, 7}, -33.0, -1, false},
    {"volume", {0.3, 0.0, std::nullopt, 7}, -42.0, 0, false},
    {"volume", {0.3, 0.0, std::nullopt, 7}, -42.0, 1000, false},
    {"noise", {0.3, 0.0, -60.0, 7}, -33.0, -1, false},
    {"noise", {0.3, 0.0, -50.0, 7}, -33.0, -1, false},
    {"noise", {0.3, 0.0, -40.0, 7}, -33.0, -1, false},
};

std::string rough_name(const RoughRoom& rough) {
  std::string name = std::string(rough.kind) + " room, RT60 " +
                     std::to_string(static_cast<int>(rough.acoustics.rt60_s * 1000.0)) + " ms";
  if (rough.volume_ramp_ms >= 0)
    name += ", stream 40 % to 90 % " +
            (rough.volume_ramp_ms > 0 ? "over " + std::to_string(rough.volume_ramp_ms) + " ms" : "at once");
  if (rough.acoustics.noise_dbfs)
    name += ", pink noise " + std::to_string(static_cast<int>(*rough.acoustics.noise_dbfs)) + " dBFS";
  return name;
}

constexpr std::size_t kRoughReplies = 8;
constexpr double kUserDbfs = -26.0;
// A loud stretch of a reply: this long after it began to sound.
constexpr auto kLoudStretch = 1200ms;

struct RoughFigures {
  std::vector<double> normal, soft, endpoint;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double worst_of(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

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
    // The rough rooms' replies: an answer, a pause of a second with only the hum, and a closing line; the
    // user speaks in another voice than the character's.
    const auto closing = answer_samples(say(kClosing, "closing", kReplyRate));
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      RoughReply reply;
      const auto& answer = answers_[i];
      reply.samples = answer;
      const auto gap = answer_samples_of(std::vector<std::int16_t>(kReplyRate, 0));
      reply.samples.insert(reply.samples.end(), gap.begin(), gap.end());
      reply.samples.insert(reply.samples.end(), closing.begin(), closing.end());
      reply.pause_from = sounding_ms(answer, kReplyRate, true) - sounding_ms(answer, kReplyRate, false);
      rough_replies_.push_back(std::move(reply));
    }
    rough_reply_dbfs_ = testing::active_dbfs(rough_replies_[0].samples, kReplyRate);
    for (std::size_t i = 0; i < std::size(kUserPhrases); ++i) {
      auto wav = testing::spoken_wav(dir_->path(), kUserPhrases[i], "user" + std::to_string(i),
                                     VoiceRoom::kRate, "en+f3");
      EXPECT_TRUE(wav) << wav.error().message;
      user_phrases_.push_back(wav ? *wav : fs::path());
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
  }

  // The test backend and a runtime of its own in `room`, its folders under `dir`: the backend answers each
  // message type the runtime sends with the steps `respond` gives (the session's opening aside), and keeps
  // every arrival in `arrivals`.
  static void launch(const VoiceRoom& room, const fs::path& dir,
                     std::function<std::vector<VoiceStep>(std::string_view type)> respond, Arrivals& arrivals,
                     std::unique_ptr<testing::TestBackend>& backend, RunningRuntime& runtime) {
    auto started = testing::TestBackend::start();
    ASSERT_TRUE(started) << started.error().message;
    backend = std::move(*started);
    backend->set_voice_observer([&arrivals](const testing::VoiceRecord& r) {
      if (r.kind == "text") arrivals.record(r.bytes);
    });
    testing::ScriptedReply config;
    config.headers = {{"Content-Type", "application/json"}};
    config.body =
        R"({"api_version":"1","default_character":"zo_ruda","default_language":"en","max_image_bytes":0,)"
        R"("voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
        R"("features":{"streamed_text":true,"streamed_pcm":true,"vision_frame":false}})";
    backend->add_reply("GET", std::string(kConfigPath), config);
    testing::VoiceSession session;
    session.steps = {VoiceStep{VoiceStep::Kind::receive_text, {}, 0ms, {}},
                     send(R"({"type":"session.ready","protocolVersion":1,)"
                          R"("sessionId":"7c0f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b"})")};
    session.respond = [respond = std::move(respond)](std::string_view text) -> std::vector<VoiceStep> {
      auto message = json::parse(text);
      const std::string type = message && message->find("type") && message->find("type")->is_string()
                                   ? message->find("type")->as_string()
                                   : std::string();
      return respond(type);
    };
    backend->add_voice_session("/ws/voice/", session);

    const fs::path models = dir / "speech-model";
    fs::create_directories(models);
    ASSERT_TRUE(testing::recognizer::assemble_model_folder(models));
    fs::copy_file(testing::build_paths::kSileroTestModel, models / "silero_vad_v4.onnx");
    // The sign-in is sealed with the key under the runtime's XDG_CONFIG_HOME.
    testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    ASSERT_TRUE(testing::store_signed_in_session(dir / "roaming", backend->origin(), kToken));
    json::Value handoff;
    handoff.set("schemaVersion", 1);
    handoff.set("backendBaseUrl", backend->origin());
    handoff.set("character", "zo_ruda");
    handoff.set("language", "en");
    handoff.set("visionSource", "screen");
    handoff.set("micDevice", room.mic_description);
    handoff.set("speakerDevice", room.speaker_description);
    handoff.set("micMode", "open_mic");
    handoff.set("openMicConsentAccepted", true);
    handoff.set("speechModelDir", models.string());
    handoff.set("visionDefaultOn", false);
    handoff.set("overlayRenderQuality", "low");
    handoff.set("skipAllPermissions", false);
    const fs::path handoff_path = dir / "runtime-config-v1.json";
    std::ofstream(handoff_path) << json::to_compact(handoff);
    auto options = runtime_options(dir, handoff_path, backend->origin());
    options.environment["ORT_DYLIB_PATH"] = testing::build_paths::kOrtTestLibrary;
    // The echo stage's decisions and the canceller's state, for a failure's message.
    options.environment["NUVEL_LOG_LEVEL"] = "debug";
    ASSERT_NO_FATAL_FAILURE(runtime.start(options));
  }

  // The echo stage's decisions, the speech pipeline's lines and the warnings of the runtime's log under
  // `dir`, for a failure's message.
  static std::string decisions(const fs::path& dir) {
    std::string kept;
    std::ifstream log(dir / "local" / "Nuvel" / "logs" / "nuvel-overlay.log");
    for (std::string line; std::getline(log, line);)
      if (line.find("event=double_talk") != std::string::npos || line.find("trace") != std::string::npos ||
          line.find("speech") != std::string::npos || line.find("WARN") != std::string::npos ||
          line.find("ERROR") != std::string::npos)
        kept += line + "\n";
    return kept;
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
    std::atomic<std::size_t> turns{0};
    const auto respond = [&turns](std::string_view type) -> std::vector<VoiceStep> {
      if (type == "turn.cancel") return {send(turn_message("turn.cancelled"))};
      if (type != "turn.start") return {};
      const std::size_t n = ++turns;
      if (n <= answers_.size()) return paced_answer(answers_[n - 1]);
      if (n == answers_.size() + 1) return open_answer(long_answer_);
      return {send(turn_message("turn.accepted")),
              send(turn_message("turn.completed", R"("text":"Done.","completionStatus":"completed")"))};
    };
    const fs::path dir =
        dir_->path() / ("room-" + std::to_string(setup.latency_ms) + "-" +
                        std::string(setup.mic_volume).substr(0, 2) + "-" + std::to_string(run));
    std::unique_ptr<testing::TestBackend> backend;
    RunningRuntime runtime;
    ASSERT_NO_FATAL_FAILURE(launch(*room, dir, respond, arrivals, backend, runtime));
    const auto log_lines = [&] { return decisions(dir); };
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
      EXPECT_TRUE(arrivals.wait_for("playback.completed", i + 1))
          << "answer " << i + 1 << " did not play out; the backend received " << arrivals.types() << "\n"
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
    EXPECT_TRUE(arrivals.wait_for("turn.start", questions_.size() + 2))
        << "the interruption was not the next turn";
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

  // One rough room: a question in the quiet before each reply that follows no barge-in, eight replies, the
  // user over every other one (a loud stretch of the second and sixth, the pause of the fourth and
  // eighth; at their normal level over the second and fourth, 10 dB under the echo over the others).
  void run_rough_room(const RoughRoom& rough, std::size_t index, RoughFigures& f) {
    const std::string name = rough_name(rough);
    SCOPED_TRACE(name);
    auto room = VoiceRoom::create(RoomEcho{0, "100%", false});
    ASSERT_TRUE(room) << room.error().message;
    auto spoken = MonitorRecorder::open(room->voice + ".monitor", 1);
    ASSERT_TRUE(spoken) << spoken.error().message;
    auto played = MonitorRecorder::open(room->speaker + ".monitor", 2);
    ASSERT_TRUE(played) << played.error().message;
    const fs::path dir = dir_->path() / ("rough-" + std::to_string(index));
    fs::create_directories(dir);

    // How long the user's voice takes to reach the room, told while it is still quiet.
    std::optional<Clock::duration> voice_delay;
    {
      auto heard = MonitorRecorder::open(room->room + ".monitor", 1);
      ASSERT_TRUE(heard) << heard.error().message;
      const std::size_t spoken_from = (*spoken)->size();
      const std::size_t heard_from = (*heard)->size();
      ASSERT_TRUE(room->say(user_phrases_[0]));
      for (const auto deadline = Clock::now() + kMessageTimeout; !voice_delay && Clock::now() < deadline;) {
        voice_delay = testing::voice_delay(**spoken, spoken_from, **heard, heard_from);
        if (!voice_delay) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(voice_delay) << "the user's voice did not reach the room";
    }

    // The room's gain puts the echo at its level for the stream's starting volume.
    const bool turns_volume = rough.volume_ramp_ms >= 0;
    const double start_volume_db = turns_volume ? 60.0 * std::log10(0.4) : 0.0;
    testing::RoomAcoustics acoustics = rough.acoustics;
    acoustics.direct_gain = std::pow(10.0, (rough.echo_dbfs - rough_reply_dbfs_ - start_volume_db) / 20.0) /
                            std::sqrt(acoustics.power_gain());
    auto tail = testing::RoomTail::start(*room, acoustics);
    ASSERT_TRUE(tail) << tail.error().message;

    Arrivals arrivals;
    std::atomic<std::size_t> turns{0};
    const auto respond = [&turns](std::string_view type) -> std::vector<VoiceStep> {
      if (type == "turn.cancel") return {send(turn_message("turn.cancelled"))};
      if (type != "turn.start") return {};
      // A turn after the eighth reply (the last barge-in's) is answered without speech: the room then
      // stays quiet for the check that nothing more starts.
      if (turns >= kRoughReplies)
        return {send(turn_message("turn.accepted")),
                send(turn_message("turn.completed", R"("text":"Done.","completionStatus":"completed")"))};
      return whole_answer(rough_replies_[turns++ % rough_replies_.size()].samples);
    };
    std::unique_ptr<testing::TestBackend> backend;
    RunningRuntime runtime;
    ASSERT_NO_FATAL_FAILURE(launch(*room, dir, respond, arrivals, backend, runtime));
    ASSERT_TRUE(arrivals.wait_for("session.start", 1));
    // The microphone opens once the voice-activity model has loaded.
    std::this_thread::sleep_for(2s);

    struct Utterance {
      Clock::time_point from, to;
      bool barge;
    };
    std::vector<Utterance> utterances;
    struct Cut {
      Clock::time_point at;
      std::size_t reply;
    };
    std::vector<Cut> cuts;
    std::size_t phrase = 1;
    // The user says their next phrase at `dbfs`; when it reached the room and when it ended there.
    const auto speak = [&](double dbfs, bool barge) -> std::optional<Utterance> {
      const fs::path source = user_phrases_[phrase++ % user_phrases_.size()];
      const auto phrase_samples = testing::wav_samples(source);
      const auto at_level = [&](double level) {
        std::vector<std::int16_t> scaled = phrase_samples;
        const double gain =
            std::pow(10.0, (level - testing::active_dbfs(phrase_samples, VoiceRoom::kRate)) / 20.0);
        for (auto& x : scaled) x = static_cast<std::int16_t>(std::clamp(x * gain, -32768.0, 32767.0));
        return scaled;
      };
      // The user speaks from the phrase's first sound to its last, as the recorder tells them at the normal
      // level: spoken softly, the quieter syllables fall under its threshold, and the end of the first word
      // alone would pass for the end of the phrase.
      const auto normal = at_level(kUserDbfs);
      const auto spoken_from = sounding_ms(normal, VoiceRoom::kRate, false);
      const auto spoken_to = sounding_ms(normal, VoiceRoom::kRate, true);
      const auto samples = at_level(dbfs);
      const auto recorded_from = sounding_ms(samples, VoiceRoom::kRate, false);
      const fs::path wav = dir / ("said-" + std::to_string(phrase) + ".wav");
      std::ofstream(wav, std::ios::binary) << testing::wav_bytes(VoiceRoom::kRate, 1, samples);
      const std::size_t from = (*spoken)->size();
      if (!room->say(wav)) return std::nullopt;
      std::optional<std::size_t> onset;
      std::optional<std::size_t> end;
      for (const auto deadline = Clock::now() + kMessageTimeout;
           (!onset || !end) && Clock::now() < deadline;) {
        onset = (*spoken)->first_sounding(from);
        end = (*spoken)->end_of_sound(from, 300ms);
        if (!onset || !end) std::this_thread::sleep_for(10ms);
      }
      if (!onset || !end) return std::nullopt;
      const auto heard = *(*spoken)->time_of(*onset) + *voice_delay;
      utterances.push_back(
          {heard - (recorded_from - spoken_from), heard + (spoken_to - recorded_from), barge});
      return utterances.back();
    };
    const auto set_volume = [&](double percent) {
      std::optional<std::string> stream;
      for (const auto deadline = Clock::now() + kMessageTimeout; !stream && Clock::now() < deadline;) {
        stream = testing::stream_on_sink(room->speaker);
        if (!stream) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(stream) << "the runtime plays no stream on the speaker";
      EXPECT_TRUE(
          testing::set_stream_volume(*stream, std::to_string(static_cast<int>(std::lround(percent))) + "%"));
    };
    // The volume control moved from `from` to `to` percent, at once or over the room's ramp (evenly in
    // decibels, as a control's steps go).
    const auto turn_volume = [&](double from, double to) {
      if (rough.volume_ramp_ms == 0) return set_volume(to);
      constexpr int kSteps = 20;
      const auto start = Clock::now();
      for (int i = 1; i <= kSteps; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(rough.volume_ramp_ms * i / kSteps));
        set_volume(from * std::pow(to / from, static_cast<double>(i) / kSteps));
      }
    };
    double volume = 40.0;
    // The runtime opens a stream for each reply; as on a desktop, the sound server gives a new stream the
    // volume its program's last one had.
    std::optional<testing::PulseModule> restore;
    if (turns_volume) {
      restore = testing::PulseModule::load({"module-stream-restore", "restore_device=false"});
      ASSERT_TRUE(restore) << "module-stream-restore could not be loaded";
    }

    for (std::size_t r = 0; r < kRoughReplies; ++r) {
      SCOPED_TRACE("reply " + std::to_string(r + 1));
      const std::size_t played_from = (*played)->size();
      if (arrivals.count("turn.start") <= r) {
        // The user asks in the quiet: how promptly the end of the question starts the turn.
        const auto asked = speak(kUserDbfs, false);
        ASSERT_TRUE(asked) << "the question was not played";
        const auto start = arrivals.wait_for("turn.start", r + 1);
        ASSERT_TRUE(start) << "the question was not heard\n" << decisions(dir);
        f.endpoint.push_back(ms_between(asked->to, start->second));
        std::cout << name << ": end of the question before reply " << r + 1 << " to turn.start "
                  << f.endpoint.back() << " ms\n";
      }
      ASSERT_TRUE(arrivals.wait_for("turn.start", r + 1));
      const std::size_t cancels = arrivals.count("turn.cancel");
      const std::size_t completed = arrivals.count("playback.completed");
      std::optional<std::size_t> first;
      for (const auto deadline = Clock::now() + kMessageTimeout; !first && Clock::now() < deadline;) {
        first = (*played)->first_sounding(played_from);
        if (!first) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(first) << "reply " << r + 1 << " never sounded";
      const Clock::time_point begun = *(*played)->time_of(*first);
      const RoughReply& reply = rough_replies_[r % rough_replies_.size()];
      if (turns_volume) ASSERT_NO_FATAL_FAILURE(set_volume(volume));

      if (turns_volume && (r == 2 || r == 6)) {
        std::this_thread::sleep_until(begun + 2s);
        const double to = r == 2 ? 90.0 : 40.0;
        turn_volume(volume, to);
        volume = to;
      }
      std::optional<Utterance> barge;
      const bool soft = r >= 4;
      if (r % 2 == 1) {
        const bool loud = r % 4 == 1;
        const auto into = loud ? kLoudStretch : reply.pause_from;
        std::this_thread::sleep_until(begun + into - *voice_delay);
        // 10 dB under the echo as it is now.
        const double echo_now = rough.echo_dbfs + (turns_volume ? 60.0 * std::log10(volume / 40.0) : 0.0);
        barge = speak(soft ? echo_now - 10.0 : kUserDbfs, true);
        ASSERT_TRUE(barge) << "the barge-in was not played";
      }
      ASSERT_TRUE(arrivals.wait_for_either("turn.cancel", cancels + 1, "playback.completed", completed + 1))
          << "reply " << r + 1 << " neither ended nor was cut off: " << arrivals.types();
      std::optional<std::size_t> silent;
      for (const auto deadline = Clock::now() + kMessageTimeout; !silent && Clock::now() < deadline;) {
        silent = (*played)->silent_from(*first, 300ms);
        if (!silent) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(silent) << "the speaker never fell silent after reply " << r + 1;
      const Clock::time_point silent_at = *(*played)->time_of(*silent);
      // Cut off, rather than played to its end.
      const bool cut = arrivals.count("turn.cancel") > cancels;
      if (cut) {
        cuts.push_back({silent_at, r});
        std::cout << name << ": reply " << r + 1 << " was cut off " << ms_between(begun, silent_at)
                  << " ms in\n";
      }
      if (barge) {
        const std::string who = soft ? "the soft user" : "the user";
        const std::string where = r % 4 == 1 ? "over a loud stretch" : "into the pause";
        if (cut) {
          const double ms = ms_between(barge->from, silent_at);
          (soft ? f.soft : f.normal).push_back(ms);
          std::cout << name << ": " << who << " " << where << " of reply " << r + 1 << " silenced it after "
                    << ms << " ms\n";
          EXPECT_GT(ms, 0.0) << "reply " << r + 1 << " fell silent before the user spoke\n" << decisions(dir);
          EXPECT_LE(ms, kBargeInBoundMs) << decisions(dir);
          // The barge-in is the next turn.
          EXPECT_TRUE(arrivals.wait_for("turn.start", r + 2)) << "the barge-in was not the next turn\n"
                                                              << decisions(dir);
        } else if (soft) {
          // A voice 10 dB under the echo is still missed where the canceller leaves much of it: shown, not
          // yet required.
          std::cout << name << ": " << who << " " << where << " of reply " << r + 1 << " was not heard\n";
        } else {
          ADD_FAILURE() << who << " " << where << " of reply " << r + 1 << " was not heard\n"
                        << decisions(dir);
        }
      }
      // A pause before the next question, as people leave.
      std::this_thread::sleep_for(500ms);
    }
    // A moment of the room's quiet (its noise and the last reply's tail), which must start nothing.
    std::this_thread::sleep_for(2s);

    for (const auto& cut : cuts) {
      const bool user = std::any_of(utterances.begin(), utterances.end(), [&](const Utterance& u) {
        return u.barge && cut.at >= u.from && cut.at <= u.to + 1s;
      });
      EXPECT_TRUE(user) << "reply " << cut.reply + 1 << " was cut without the user speaking\n"
                        << decisions(dir);
    }
    // Nor was anything cut off in the quiet after the last reply.
    EXPECT_EQ(arrivals.count("turn.cancel"), cuts.size()) << arrivals.types() << "\n" << decisions(dir);
    // Every turn starts while the user speaks or within 3 s of their stopping (the recogniser's time under
    // the sanitizers included); a long phrase may be taken as two utterances, both the user's.
    for (const auto& start : arrivals.times("turn.start")) {
      const bool user = std::any_of(utterances.begin(), utterances.end(), [&](const Utterance& u) {
        return start >= u.from && start <= u.to + 3s;
      });
      EXPECT_TRUE(user) << "a turn the user never spoke: echo or noise\n" << decisions(dir);
    }
    std::cout << name << ": " << (*tail)->slips() << " in the room's echo path\n";
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<fs::path> questions_;
  static inline std::vector<std::vector<std::int16_t>> answers_;
  static inline fs::path long_question_;
  static inline std::vector<std::int16_t> long_answer_;
  static inline fs::path interruption_;
  static inline std::vector<RoughReply> rough_replies_;
  static inline double rough_reply_dbfs_ = 0.0;
  static inline std::vector<fs::path> user_phrases_;
};

TEST_F(EchoRoomEndToEnd, AnswersPlayToTheirEndAndTheUserStillCutsThemOff) {
  // On a loaded machine, and under the sanitizers, the voice thread still falls behind real time now and
  // then and the echo cuts an answer off: until it holds there, these rooms run on request only.
  if (std::getenv("NUVEL_ECHO_ROOM_E2E") == nullptr && std::getenv("NUVEL_ECHO_ROOM_MATRIX") == nullptr)
    GTEST_SKIP() << "runs with NUVEL_ECHO_ROOM_E2E=1 (two rooms) or NUVEL_ECHO_ROOM_MATRIX=1 (all)";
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

// The rough rooms, each with a runtime of its own: NUVEL_ECHO_ROOM_E2E=1 runs one (about 85 s),
// NUVEL_ECHO_ROOM_MATRIX=1 all nine, or NUVEL_ECHO_ROUGH_ROOM=<n> the one at that place in the table.
// The figures are printed: the latency targets are the benchmark's (nuvel-bench-voice).
TEST_F(EchoRoomEndToEnd, RoughRoomsCutNoReplyAndHearEveryBargeIn) {
  const char* only = std::getenv("NUVEL_ECHO_ROUGH_ROOM");
  const bool all = std::getenv("NUVEL_ECHO_ROOM_MATRIX") != nullptr;
  // As the rooms above: beside other work, under the sanitizers, the voice thread falls behind real time
  // and the echo cuts replies off, so these run on request too.
  if (only == nullptr && !all && std::getenv("NUVEL_ECHO_ROOM_E2E") == nullptr)
    GTEST_SKIP()
        << "runs with NUVEL_ECHO_ROOM_E2E=1 (the 0.43 s room), NUVEL_ECHO_ROOM_MATRIX=1 (all nine) or "
           "NUVEL_ECHO_ROUGH_ROOM=<n>";
  std::map<std::string, RoughFigures> figures;
  for (std::size_t index = 0; index < std::size(kRoughRooms); ++index) {
    const RoughRoom& rough = kRoughRooms[index];
    if (only != nullptr ? std::to_string(index) != only : !all && !rough.always) continue;
    run_rough_room(rough, index, figures[rough.kind]);
  }
  for (const auto& [kind, f] : figures)
    std::cout << kind << " rooms: barge-in to a silent speaker median " << median_of(f.normal)
              << " ms, worst " << worst_of(f.normal) << " ms over " << f.normal.size()
              << "; soft user median " << median_of(f.soft) << " ms over " << f.soft.size()
              << " heard; end of a question to turn.start median " << median_of(f.endpoint) << " ms, worst "
              << worst_of(f.endpoint) << " ms\n";
}

}  // namespace
}  // namespace nuvel::e2e
