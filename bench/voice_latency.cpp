// nuvel-bench-voice: times the open microphone end to end through the real nuvel-runtime on the sound
// server that scripts/with-test-services.sh starts, with a scripted backend (the test backend on
// 127.0.0.1) and the real microphone, echo canceller, voice-activity model, small generated recogniser and
// speaker, in a room of testing/voice_room.hpp. The user's recorded phrases (espeak-ng) are played into a
// null sink whose monitor, remapped as a source, is the runtime's microphone; the runtime's speaker is a
// 48 kHz stereo null sink. The driver records the monitors itself and dates every sample by the arrival
// of its block, so both ends of a measured interval are read off the same kind of recording.
//
//   nuvel-bench-voice --scenario endpoint|barge_in [--turns N] [--json FILE]
//                     [--noise DBFS] [--room loopback|tail|volume|noise] [--soft]
//
// endpoint: the user says N phrases, each answered with a reply without speech; measured is the time from
// the end of each phrase's speech (its last sounding 10 ms on the microphone's monitor) to the backend
// receiving its `turn.start`, which includes the segmenter's trailing silence. --noise puts a pink noise
// floor of that level in the room (testing/rough_room.hpp).
// barge_in: every reply is a few seconds of speech, which the microphone hears again (the speaker's echo),
// and the user speaks over it 1.5 s after it began to sound; measured is the time from the first sounding
// 10 ms of the user's phrase reaching the room to the speaker's monitor falling silent. The interrupting
// phrase is the next turn, answered with speech again. The room: "loopback" (the default, the tuned room
// of the tests) carries the speaker back 40 ms later at 35 % volume; the rough rooms are made by the
// driver: "tail" a reverberant tail of RT60 0.43 s, "volume" RT60 0.3 s with the runtime's stream turned
// from 40 % to 90 % a second into each reply, "noise" RT60 0.3 s over pink noise at -50 dBFS. In them the
// user speaks in another voice at -26 dBFS, or with --soft 10 dB under the echo.
//
// NUVEL_BENCH_KEEP_LOG names a file that receives the runtime's log at the end, for the stages of a turn
// (the utterance's closing, the recogniser's inference, the turn's start); NUVEL_BENCH_LOG_LEVEL sets its
// level ("debug" adds the double-talk check's decisions and the canceller's state).
//
// Single-threaded but for the runtime's reader, the recorders' sound-server thread and the backend's own.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/pulse_server.hpp"
#include "testing/recognizer_fixtures.hpp"
#include "testing/rough_room.hpp"
#include "testing/sound_levels.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/voice_room.hpp"
#include "testing/wav_files.hpp"

namespace nuvel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::VoiceStep;

constexpr auto kTimeout = 30s;
constexpr std::uint32_t kRate = 48000;
// The segmenter's trailing silence with the default tuning: 12 frames of 30 ms.
constexpr double kTrailingSilenceMs = 360.0;
// The targets: the median and the worst turn, the end of speech beyond the trailing silence.
constexpr double kEndpointTargetMs = 150.0;
constexpr double kEndpointMaxTargetMs = 250.0;
constexpr double kBargeInTargetMs = 150.0;
constexpr double kBargeInMaxTargetMs = 400.0;
constexpr double kSoftBargeInTargetMs = 600.0;
// The user's level in the rough rooms, and the echo's there (at the stream's starting volume).
constexpr double kUserDbfs = -26.0;
// The barge-in room's echo: the speaker's output back in the microphone 40 ms later, at 35 % volume.
constexpr int kEchoLatencyMs = 40;
constexpr const char* kEchoMicVolume = "35%";
// How long the user lets a reply sound before speaking over it.
constexpr auto kSpeakOverAfter = 1500ms;

const char* const kPhrases[] = {
    "please turn on the lights in the kitchen",
    "what is the weather like tomorrow morning",
    "open my calendar for next week",
    "play some quiet music for me",
    "remind me to call my mother tonight",
    "how long does the train to the city take",
    "set a timer for ten minutes",
    "tell me something interesting about the moon",
};
const char* const kReplyText =
    "Of course. Here is what I found for you: the first train leaves at six fifteen from platform four, "
    "and the next one follows half an hour later. The journey takes about forty minutes, and on weekdays "
    "there is also an express that stops only twice on the way into the city centre.";

// The running runtime's log, which NUVEL_BENCH_KEEP_LOG keeps: a run that fails is the one whose log says
// most, and exiting runs no destructor.
std::optional<fs::path> g_runtime_log;

void keep_runtime_log() {
  const char* keep = std::getenv("NUVEL_BENCH_KEEP_LOG");
  if (keep == nullptr || !g_runtime_log) return;
  std::error_code ignored;
  fs::copy_file(*g_runtime_log, keep, fs::copy_options::overwrite_existing, ignored);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "nuvel-bench-voice: %s\n", message.c_str());
  keep_runtime_log();
  std::exit(1);
}

// Runs a program to its end; its standard output, or the run fails.
std::string run(const std::string& program, std::vector<std::string> arguments) {
  testing::ChildOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.capture_stderr = true;
  auto child = testing::ChildProcess::start(options);
  if (!child) die(program + ": " + child.error().message);
  auto out = child->read_to_end(60s);
  const auto status = child->wait_exit(60s);
  if (!out || status != testing::ExitStatus::exited(0))
    die(program + " failed: " + child->read_stderr_to_end(1s).value_or(""));
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return *out;
}

// The bench's room on the sound server, or the run fails.
testing::VoiceRoom make_room(std::optional<testing::RoomEcho> echo) {
  if (const char* server = std::getenv("PULSE_SERVER"); !server || !*server)
    die("PULSE_SERVER is not set: run through scripts/with-test-services.sh");
  auto room = testing::VoiceRoom::create(std::move(echo));
  if (!room) die(room.error().message);
  return std::move(*room);
}

std::unique_ptr<testing::MonitorRecorder> record(const std::string& source, std::uint16_t channels) {
  auto recorder = testing::MonitorRecorder::open(source, channels);
  if (!recorder) die(recorder.error().message);
  return std::move(*recorder);
}

Clock::time_point time_of(const testing::MonitorRecorder& recorder, std::size_t index) {
  const auto at = recorder.time_of(index);
  if (!at) die("no block holds sample " + std::to_string(index));
  return *at;
}

fs::path spoken(const fs::path& dir, const std::string& text, const std::string& name, std::uint32_t rate) {
  auto wav = testing::spoken_wav(dir, text, name, rate);
  if (!wav) die(wav.error().message);
  return *wav;
}

// The reply's speech as the backend streams it: 24 kHz samples over a faint hum, so that it holds no run
// of digital silence before its end.
std::vector<std::int16_t> reply_samples(const fs::path& dir) {
  const fs::path wav = spoken(dir, kReplyText, "reply", 24000);
  const fs::path raw = dir / "reply.raw";
  run("/usr/bin/sox", {wav.string(), "-t", "raw", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::int16_t> samples(fs::file_size(raw) / 2);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double hum = 60.0 * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / 24000.0);
    samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + hum, -32768.0, 32767.0));
  }
  return samples;
}

std::string turn_message(std::string_view type, std::string members = {}) {
  return R"({"type":")" + std::string(type) + R"(","turnId":"{turnId}")" + (members.empty() ? "" : ",") +
         members + "}";
}
VoiceStep receive() { return VoiceStep{VoiceStep::Kind::receive_text, {}, 0ms, std::nullopt}; }
VoiceStep send(std::string text) {
  return VoiceStep{VoiceStep::Kind::send_text, std::move(text), 0ms, std::nullopt};
}

// A reply that speaks `samples`, in frames of half a second sent at once: the runtime holds back what is
// more than two seconds ahead of the speaker.
std::vector<VoiceStep> spoken_reply(const std::vector<std::int16_t>& samples) {
  std::vector<VoiceStep> steps{
      send(turn_message("turn.accepted")),
      send(turn_message("audio.start", R"("format":"s16le","sampleRate":24000,"channels":1)"))};
  for (std::size_t done = 0; done < samples.size(); done += 12'000) {
    std::string bytes(1, '\x01');
    bytes += testing::kTurnIdBytesPlaceholder;
    for (std::size_t i = done; i < std::min(samples.size(), done + 12'000); ++i) {
      const auto value = static_cast<std::uint16_t>(samples[i]);
      bytes.push_back(static_cast<char>(value & 0xff));
      bytes.push_back(static_cast<char>(value >> 8));
    }
    steps.push_back(VoiceStep{VoiceStep::Kind::send_binary, std::move(bytes), 0ms, std::nullopt});
  }
  return steps;
}

std::vector<VoiceStep> silent_reply() {
  return {send(turn_message("turn.accepted")),
          send(turn_message("turn.completed", R"("text":"Done.","completionStatus":"completed")"))};
}

// The backend's record of when each text message of one type arrived.
class Arrivals {
 public:
  void record(const testing::VoiceRecord& record) {
    if (record.kind != "text") return;
    auto value = json::parse(record.bytes);
    if (!value || !value->find("type") || !value->find("type")->is_string()) return;
    std::lock_guard lock(mutex_);
    arrivals_.push_back({value->find("type")->as_string(), Clock::now()});
  }
  std::vector<Clock::time_point> of(std::string_view type) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& [t, at] : arrivals_)
      if (t == type) out.push_back(at);
    return out;
  }
  // Waits until `count` messages of `type` have arrived; the last one's arrival.
  Clock::time_point wait_for(std::string_view type, std::size_t count) const {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      const auto seen = of(type);
      if (seen.size() >= count) return seen[count - 1];
      std::this_thread::sleep_for(2ms);
    }
    die("no " + std::string(type) + " number " + std::to_string(count) + " within the time-out");
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
};

// The runtime as the desktop starts it, with the open microphone on the bench's devices and the speech
// model folder; its events are read (and dropped) on a thread of its own so that its output never blocks.
class Runtime {
 public:
  Runtime(const testing::TempDir& dir, const testing::VoiceRoom& pulse, const std::string& backend)
      : log_(dir / "local" / "Nuvel" / "logs" / "nuvel-overlay.log") {
    g_runtime_log = log_;
    const fs::path models = dir / "speech-model";
    fs::create_directories(models);
    if (auto r = testing::recognizer::assemble_model_folder(models); !r) die(r.error().message);
    fs::copy_file(testing::build_paths::kSileroTestModel, models / "silero_vad_v4.onnx");
    // The sign-in is sealed with the key under XDG_CONFIG_HOME, which the runtime is pointed at too.
    const fs::path config = dir / "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    auto sealed = protection::protect("bench-session-token");
    if (!sealed) die(sealed.error().message);
    fs::create_directories(dir / "roaming" / "Nuvel");
    std::ofstream(dir / "roaming" / "Nuvel" / "auth.json")
        << R"({"backend_base_url":")" + backend + R"(","email_status":"valid","token_dpapi":")" +
               util::base64_encode(*sealed) + R"("})";
    json::Value handoff;
    handoff.set("schemaVersion", 1);
    handoff.set("backendBaseUrl", backend);
    handoff.set("character", "zo_ruda");
    handoff.set("language", "en");
    handoff.set("visionSource", "screen");
    handoff.set("micDevice", pulse.mic_description);
    handoff.set("speakerDevice", pulse.speaker_description);
    handoff.set("micMode", "open_mic");
    handoff.set("openMicConsentAccepted", true);
    handoff.set("speechModelDir", models.string());
    handoff.set("visionDefaultOn", false);
    handoff.set("overlayRenderQuality", "low");
    handoff.set("skipAllPermissions", false);
    const fs::path handoff_path = dir / "runtime-config-v1.json";
    std::ofstream(handoff_path) << json::to_compact(handoff);

    testing::ChildOptions options;
    options.program = fs::path(testing::build_paths::kBinDir) / "nuvel-runtime";
    options.environment["LOCALAPPDATA"] = (dir / "local").string();
    options.environment["APPDATA"] = (dir / "roaming").string();
    options.environment["XDG_CONFIG_HOME"] = config.string();
    options.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = handoff_path.string();
    options.environment["NUVEL_BACKEND_BASE_URL"] = backend;
    options.environment["ORT_DYLIB_PATH"] = testing::build_paths::kOrtTestLibrary;
    options.environment["NUVEL_TEST_AGENT"] = std::nullopt;
    options.environment["NUVEL_SENTRY_DSN"] = std::nullopt;
    if (const char* level = std::getenv("NUVEL_BENCH_LOG_LEVEL")) {
      options.environment["NUVEL_LOG_LEVEL"] = std::string(level);
    } else {
      options.environment["NUVEL_LOG_LEVEL"] = std::nullopt;
    }
    auto child = testing::ChildProcess::start(options);
    if (!child) die(child.error().message);
    child_.emplace(std::move(*child));
    const auto ready = child_->read_line(kTimeout);
    if (!ready || ready->find(R"("type":"ready")") == std::string::npos)
      die("the runtime did not announce ready: " + ready.value_or("<no line>"));
    if (auto written = child_->write_stdin(
            R"({"schemaVersion":3,"requestId":"00000000000000000000000000000001","command":{"type":"start_session"}})"
            "\n");
        !written)
      die(written.error().message);
    reader_ = std::thread([this] {
      while (!stop_) {
        if (!child_->read_line(100ms) && child_->stdout_stop() != testing::ReadStop::timeout) return;
      }
    });
  }
  ~Runtime() {
    stop_ = true;
    reader_.join();
    (void)child_->write_stdin(
        R"({"schemaVersion":3,"requestId":"00000000000000000000000000000002","command":{"type":"shutdown","reason":"benchmark_done"}})"
        "\n");
    child_->close_stdin();
    (void)child_->read_to_end(10s);
    (void)child_->wait_exit(10s);
    keep_runtime_log();
    g_runtime_log.reset();
  }

 private:
  fs::path log_;
  std::optional<testing::ChildProcess> child_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

std::unique_ptr<testing::RoomTail> room_tail(const testing::VoiceRoom& pulse,
                                             const testing::RoomAcoustics& acoustics) {
  auto tail = testing::RoomTail::start(pulse, acoustics);
  if (!tail) die(tail.error().message);
  return std::move(*tail);
}

// Plays a WAV file into the room sink, as the user speaking; waits for it to end.
void say(const testing::VoiceRoom& room, const fs::path& wav) {
  if (auto said = room.say(wav); !said) die(said.error().message);
}

struct Figures {
  std::vector<double> ms;
  double percentile(double p) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
  }
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void waits_until(const std::function<bool()>& done, std::string_view what) {
  const auto deadline = Clock::now() + kTimeout;
  while (!done()) {
    if (Clock::now() > deadline) die("timed out waiting for " + std::string(what));
    std::this_thread::sleep_for(5ms);
  }
}

// The test backend with its realtime configuration, every voice message's arrival kept in `arrivals`; the
// voice session is added by the caller.
std::unique_ptr<testing::TestBackend> start_backend(Arrivals& arrivals) {
  auto backend = testing::TestBackend::start();
  if (!backend) die(backend.error().message);
  (*backend)->set_voice_observer([&arrivals](const testing::VoiceRecord& r) { arrivals.record(r); });
  testing::ScriptedReply config;
  config.headers = {{"Content-Type", "application/json"}};
  config.body =
      R"({"api_version":"1","default_character":"zo_ruda","default_language":"en","max_image_bytes":0,)"
      R"("voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
      R"("features":{"streamed_text":true,"streamed_pcm":true,"vision_frame":false}})";
  (*backend)->add_reply("GET", "/api/realtime/config/", config);
  return std::move(*backend);
}

// The session's opening: the client's session.start answered with session.ready.
std::vector<VoiceStep> session_opening() {
  return {receive(), send(R"({"type":"session.ready","protocolVersion":1,)"
                          R"("sessionId":"7c0f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b"})")};
}

// How long the user's voice takes from its own sink to the room: `wav` said while the room is quiet,
// since the room's own recording holds the echo and the noise once they sound.
Clock::duration voice_delay_of(const testing::VoiceRoom& pulse, const testing::MonitorRecorder& spoken,
                               const testing::MonitorRecorder& heard, const fs::path& wav) {
  const std::size_t spoken_from = spoken.size();
  const std::size_t heard_from = heard.size();
  say(pulse, wav);
  std::optional<Clock::duration> delay;
  waits_until(
      [&] { return (delay = testing::voice_delay(spoken, spoken_from, heard, heard_from)).has_value(); },
      "the user's voice to reach the room");
  return *delay;
}

Figures endpoint(const testing::TempDir& dir, std::size_t turns, std::optional<double> noise_dbfs) {
  // Over a noise floor the user speaks into a sink of their own, whose monitor tells when they stop.
  const testing::VoiceRoom pulse =
      make_room(noise_dbfs ? std::optional(testing::RoomEcho{0, "100%", false}) : std::nullopt);
  const auto spoken_recorder = record(pulse.voice + ".monitor", 1);
  Arrivals arrivals;
  auto backend = start_backend(arrivals);
  testing::VoiceSession session;
  session.steps = session_opening();
  for (std::size_t i = 0; i < turns; ++i) {
    session.steps.push_back(receive());
    for (auto& step : silent_reply()) session.steps.push_back(std::move(step));
  }
  backend->add_voice_session("/ws/voice/", session);

  std::vector<fs::path> phrases;
  for (std::size_t i = 0; i < turns; ++i)
    phrases.push_back(
        spoken(dir.path(), kPhrases[i % std::size(kPhrases)], "phrase" + std::to_string(i), kRate));
  const auto heard_recorder = record(pulse.room + ".monitor", 1);
  const testing::MonitorRecorder& heard = *heard_recorder;
  // The noise floor: a room of no echo but its noise, from once the voice's delay is known.
  std::unique_ptr<testing::RoomTail> noise;
  Clock::duration voice_delay{};
  if (noise_dbfs) {
    voice_delay = voice_delay_of(pulse, *spoken_recorder, heard, phrases[0]);
    noise = room_tail(pulse, testing::RoomAcoustics{0.0, 0.0, noise_dbfs, 7});
  }
  const testing::MonitorRecorder& ended = noise_dbfs ? *spoken_recorder : heard;
  Runtime runtime(dir, pulse, backend->origin());
  arrivals.wait_for("session.start", 1);
  // The microphone is open once the model is loaded; a moment more for its stream to run.
  std::this_thread::sleep_for(2s);

  Figures figures;
  for (std::size_t i = 0; i < turns; ++i) {
    const std::size_t from = ended.size();
    say(pulse, phrases[i]);
    const auto start = arrivals.wait_for("turn.start", i + 1);
    std::optional<std::size_t> end;
    waits_until([&] { return (end = ended.end_of_sound(from, 500ms)).has_value(); }, "the end of the phrase");
    const double ms =
        ms_between(time_of(ended, *end) + (noise_dbfs ? voice_delay : Clock::duration{}), start);
    std::printf("  phrase %zu: end of speech to turn.start %.0f ms\n", i + 1, ms);
    figures.ms.push_back(ms);
    // The reply completes; the next phrase comes after a pause.
    std::this_thread::sleep_for(1s);
  }
  return figures;
}

// A rough room of the barge-in scenario.
struct RoughRoom {
  testing::RoomAcoustics acoustics;
  double echo_dbfs;   // the echo's speech level at the stream's starting volume
  bool turns_volume;  // 40 % at the reply's start, 90 % a second into it
};

std::optional<RoughRoom> rough_room(std::string_view name) {
  if (name == "tail") return RoughRoom{{0.43, 0.0, std::nullopt, 7}, -33.0, false};
  if (name == "volume") return RoughRoom{{0.3, 0.0, std::nullopt, 7}, -42.0, true};
  if (name == "noise") return RoughRoom{{0.3, 0.0, -50.0, 7}, -33.0, false};
  return std::nullopt;
}

// `wav` at an active speech level of `dbfs`, as a new file in `dir`.
fs::path at_level(const fs::path& dir, const fs::path& wav, double dbfs, const std::string& name) {
  auto samples = testing::wav_samples(wav);
  const double gain = std::pow(10.0, (dbfs - testing::active_dbfs(samples, kRate)) / 20.0);
  for (auto& x : samples) x = static_cast<std::int16_t>(std::clamp(x * gain, -32768.0, 32767.0));
  const fs::path out = dir / (name + ".wav");
  std::ofstream(out, std::ios::binary) << testing::wav_bytes(kRate, 1, samples);
  return out;
}

// Sets the runtime's playback stream on the room's speaker to `percent`, once it is there.
void set_stream_volume(const testing::VoiceRoom& pulse, int percent) {
  std::optional<std::string> stream;
  waits_until([&] { return (stream = testing::stream_on_sink(pulse.speaker)).has_value(); },
              "the runtime's playback stream");
  if (!testing::set_stream_volume(*stream, std::to_string(percent) + "%"))
    die("pactl could not set the volume");
}

Figures barge_in(const testing::TempDir& dir, std::size_t turns, std::optional<RoughRoom> rough, bool soft) {
  // The speaker is heard by the microphone again, as on a desktop without a headset: the user's voice must
  // cut the reply off through its echo.
  const testing::VoiceRoom pulse = make_room(rough ? testing::RoomEcho{0, "100%", false}
                                                   : testing::RoomEcho{kEchoLatencyMs, kEchoMicVolume});
  Arrivals arrivals;
  auto backend = start_backend(arrivals);
  const auto reply = reply_samples(dir.path());
  testing::VoiceSession session;
  session.steps = session_opening();
  session.steps.push_back(receive());
  for (auto& step : spoken_reply(reply)) session.steps.push_back(std::move(step));
  for (std::size_t i = 0; i < turns; ++i) {
    // The user's phrase over the reply cancels it, and becomes the next turn once the backend agreed.
    session.steps.push_back(receive());
    session.steps.push_back(send(turn_message("turn.cancelled")));
    session.steps.push_back(receive());
    auto next = i + 1 < turns ? spoken_reply(reply) : silent_reply();
    for (auto& step : next) session.steps.push_back(std::move(step));
  }
  backend->add_voice_session("/ws/voice/", session);

  const fs::path opening = spoken(dir.path(), "tell me about the trains tomorrow", "opening", kRate);
  std::vector<fs::path> phrases;
  const double reply_dbfs = testing::active_dbfs(reply, 24000);
  for (std::size_t i = 0; i < turns; ++i) {
    const std::string name = "phrase" + std::to_string(i);
    if (!rough) {
      phrases.push_back(spoken(dir.path(), kPhrases[i % std::size(kPhrases)], name, kRate));
      continue;
    }
    // Another voice than the character's, at its normal level or 10 dB under the echo as it is then.
    auto wav =
        testing::spoken_wav(dir.path(), kPhrases[i % std::size(kPhrases)], name + "-raw", kRate, "en+f3");
    if (!wav) die(wav.error().message);
    const double echo_now = rough->echo_dbfs + (rough->turns_volume ? 60.0 * std::log10(90.0 / 40.0) : 0.0);
    phrases.push_back(at_level(dir.path(), *wav, soft ? echo_now - 10.0 : kUserDbfs, name));
  }
  // The rough room's gain puts the echo at its level for the stream's starting volume.
  const auto heard_recorder = record(pulse.room + ".monitor", 1);
  const auto spoken_recorder = record(pulse.voice + ".monitor", 1);
  const auto played_recorder = record(pulse.speaker + ".monitor", 2);
  const testing::MonitorRecorder& heard = *heard_recorder;
  const testing::MonitorRecorder& spoken = *spoken_recorder;
  const testing::MonitorRecorder& played = *played_recorder;
  const Clock::duration voice_delay = voice_delay_of(pulse, spoken, heard, opening);
  std::unique_ptr<testing::RoomTail> tail;
  if (rough) {
    testing::RoomAcoustics acoustics = rough->acoustics;
    const double start_db = rough->turns_volume ? 60.0 * std::log10(0.4) : 0.0;
    acoustics.direct_gain =
        std::pow(10.0, (rough->echo_dbfs - reply_dbfs - start_db) / 20.0) / std::sqrt(acoustics.power_gain());
    tail = room_tail(pulse, acoustics);
  }
  std::optional<testing::PulseModule> restore;
  if (rough && rough->turns_volume)
    restore = testing::PulseModule::load({"module-stream-restore", "restore_device=false"});
  Runtime runtime(dir, pulse, backend->origin());
  arrivals.wait_for("session.start", 1);
  std::this_thread::sleep_for(2s);

  say(pulse, opening);
  Figures figures;
  for (std::size_t i = 0; i < turns; ++i) {
    arrivals.wait_for("turn.start", i + 1);
    // The reply sounds on the speaker; the user waits a moment, then speaks over it.
    const std::size_t reply_from = played.size();
    waits_until([&] { return played.first_sounding(reply_from).has_value(); }, "the reply to sound");
    const auto sounded = Clock::now();
    if (rough && rough->turns_volume) {
      set_stream_volume(pulse, 40);
      std::this_thread::sleep_until(sounded + 1s);
      set_stream_volume(pulse, 90);
    }
    std::this_thread::sleep_until(sounded + kSpeakOverAfter);
    const std::size_t said_from = spoken.size();
    const std::size_t played_from = played.size();
    say(pulse, phrases[i]);
    arrivals.wait_for("turn.cancel", i + 1);
    std::optional<std::size_t> onset;
    waits_until([&] { return (onset = spoken.first_sounding(said_from)).has_value(); }, "the user's phrase");
    std::optional<std::size_t> silent;
    waits_until([&] { return (silent = played.silent_from(played_from, 300ms)).has_value(); },
                "the speaker to fall silent");
    const double ms = ms_between(time_of(spoken, *onset) + voice_delay, time_of(played, *silent));
    std::printf("  phrase %zu: speech onset to a silent speaker %.0f ms\n", i + 1, ms);
    figures.ms.push_back(ms);
  }
  arrivals.wait_for("turn.start", turns + 1);
  return figures;
}

}  // namespace
}  // namespace nuvel::bench

int main(int argc, char** argv) {
  using namespace nuvel::bench;
  std::string scenario = "endpoint";
  std::size_t turns = 8;
  std::optional<std::string> json_path;
  std::optional<double> noise_dbfs;
  std::string room = "loopback";
  bool soft = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--soft") {
      soft = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--scenario") {
      scenario = value;
    } else if (flag == "--turns") {
      turns = std::stoul(value);
    } else if (flag == "--json") {
      json_path = value;
    } else if (flag == "--noise") {
      noise_dbfs = std::stod(value);
    } else if (flag == "--room") {
      room = value;
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  if (scenario != "endpoint" && scenario != "barge_in") die("--scenario is endpoint or barge_in");
  if (turns == 0) die("--turns must be positive");
  const auto rough = rough_room(room);
  if (room != "loopback" && !rough) die("--room is loopback, tail, volume or noise");
  if (scenario == "endpoint" && (rough || soft)) die("--room and --soft are for the barge_in scenario");
  if (scenario == "barge_in" && noise_dbfs)
    die("--noise is for the endpoint scenario (--room noise has its own)");
  if (soft && !rough) die("--soft needs a rough --room");
  if (noise_dbfs && !(*noise_dbfs < 0.0 && *noise_dbfs > -120.0)) die("--noise is a level in dBFS, under 0");
  auto dir = nuvel::testing::TempDir::create("nuvel-bench-voice");
  if (!dir) die(dir.error().message);

  const bool endpointing = scenario == "endpoint";
  std::string name = endpointing ? "voice/end_of_speech_to_turn_start" : "voice/onset_to_silent_speaker";
  if (noise_dbfs) name += "/noise_" + std::to_string(static_cast<int>(-*noise_dbfs)) + "_dbfs";
  if (!endpointing) name += "/" + room + (soft ? "_soft" : "");
  std::printf("bench: %s, %zu turns\n", name.c_str(), turns);
  const Figures figures =
      endpointing ? endpoint(*dir, turns, noise_dbfs) : barge_in(*dir, turns, rough, soft);
  const double median = figures.percentile(50);
  const double worst = figures.percentile(100);
  // The end of speech waits out the segmenter's trailing silence by design; the target is what follows it.
  const double silence = endpointing ? kTrailingSilenceMs : 0.0;
  const double target = endpointing ? kEndpointTargetMs : soft ? kSoftBargeInTargetMs : kBargeInTargetMs;
  const double max_target = endpointing ? kEndpointMaxTargetMs
                            : soft      ? kSoftBargeInTargetMs
                                        : kBargeInMaxTargetMs;
  std::printf("  median %.0f ms, max %.0f ms (targets: median %.0f ms, max %.0f ms%s)\n", median, worst,
              target, max_target, endpointing ? " beyond the trailing silence" : "");
  if (json_path) {
    nuvel::json::Value out;
    out.set("name", name);
    out.set("turns", static_cast<std::int64_t>(figures.ms.size()));
    out.set("median_ms", median);
    out.set("max_ms", worst);
    out.set("trailing_silence_ms", silence);
    out.set("beyond_silence_median_ms", median - silence);
    out.set("beyond_silence_max_ms", worst - silence);
    out.set("target_ms", target);
    out.set("max_target_ms", max_target);
    nuvel::json::Array all;
    for (const double ms : figures.ms) all.emplace_back(ms);
    out.set("all_ms", nuvel::json::Value(std::move(all)));
    std::ofstream file(*json_path);
    file << nuvel::json::to_compact(out) << "\n";
    if (!file.flush()) die("could not write " + *json_path);
  }
  return 0;
}
