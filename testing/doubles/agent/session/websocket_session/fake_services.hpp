// Deterministic stand-ins for the services a voice session uses, for the session's tests and for the
// development build's test switches (application/test_switches/test_switches.hpp): a microphone that captures nothing; a speech
// pipeline that emits scripted events, injected by a test or read from a script file that it follows as
// it grows; a speech output that "plays" its streams at the real rate (or when a test says so) into
// nothing, with the playback reports and a level meter from the samples' loudness; and vision workers that
// return a small JPEG, or a large one that only fits once its comment segments are stripped.
//
// Threading: each fake is driven by the agent thread like the real service. The real-time output has one
// thread of its own and the scripted speech one script reader; both guard what they share with the agent
// thread and are joined when the fake is released. Test controls may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/session/websocket_session/session_services.hpp"

namespace nuvel::runtime::websocket_session::fakes {

class FakeMicrophone final : public MicrophoneStream {};

// ---------------------------------------------------------------------------------------------------------
// Scripted speech
// ---------------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxScriptLineBytes = 4096;
inline constexpr std::chrono::milliseconds kScriptPollInterval{10};
// The durations a scripted final transcript reports.
inline constexpr std::chrono::milliseconds kScriptedUtterance{1200};
inline constexpr std::chrono::milliseconds kScriptedEndpointDelay{300};

// One line of a speech script: "sleep <ms>", "model_ready", "ptt_started", "speech_started",
// "final <text>", "empty" or "fail <text>"; blank lines and lines beginning with "#" do nothing.
struct ScriptSleep {
  std::chrono::milliseconds duration{0};
};
struct ScriptNothing {};
using ScriptStep = std::variant<ScriptNothing, ScriptSleep, local_speech::LocalSpeechEvent>;

// Errors: "speech script line is not understood: " + the line.
Result<ScriptStep> parse_script_line(std::string_view line);

class ScriptedSpeech final : public LocalSpeechPipeline {
 public:
  // A pipeline whose events come only from injector(); it announces model_ready at once.
  ScriptedSpeech();
  // Also follows the script file: lines are taken as they are appended, each line once per process, so
  // the pipeline of a later session goes on where the previous one stopped.
  explicit ScriptedSpeech(std::filesystem::path script);
  ~ScriptedSpeech() override;

  util::Receiver<local_speech::LocalSpeechEvent>& events() override { return events_; }
  void assistant_audio(std::uint8_t stage, bool audible) override;
  void microphone_mode(bool open) override;

  // Test controls.
  util::Sender<local_speech::LocalSpeechEvent> injector() const { return *sender_; }
  // Drops the pipeline's own senders, so that the queue closes once every injector copy is gone.
  void close_events();
  // "assistant_audio <stage> <true|false>" and "microphone_mode <true|false>", oldest first.
  std::vector<std::string> commands() const;

 private:
  using Channel =
      std::pair<util::Sender<local_speech::LocalSpeechEvent>, util::Receiver<local_speech::LocalSpeechEvent>>;
  explicit ScriptedSpeech(Channel channel);
  void follow_script(std::filesystem::path script);

  std::optional<util::Sender<local_speech::LocalSpeechEvent>> sender_;
  util::Receiver<local_speech::LocalSpeechEvent> events_;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// ---------------------------------------------------------------------------------------------------------
// Speech output
// ---------------------------------------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kFakePlaybackStep{10};
// The RMS level that opens the mouth fully.
inline constexpr float kFullMouthRms = 6000.0F;

class FakeSpeechOutput final : public SpeechOutput {
 public:
  enum class Pace { real_time, manual };

  FakeSpeechOutput(Pace pace, std::optional<util::Sender<audio::RenderChunk>> played);
  ~FakeSpeechOutput() override;

  Result<void> begin_stream(std::string_view name, std::uint32_t sample_rate,
                            std::uint16_t channels) override;
  Result<void> finish_stream(std::string_view name) override;
  Result<void> stop_stream(std::string_view name) override;
  std::optional<PlaybackEvent> try_recv_event() override;
  LevelMeter level_meter() override;
  std::optional<ActiveStream> active_stream() override;
  Result<void> send_pcm(PcmCommand command) override;

  // Test controls. play() consumes as the real-time thread does every step.
  void play(std::size_t samples);
  void fail_device(std::string message);
  // From now on every command fails as if the output thread had gone.
  void close_queue();
  // "begin <name>", "finish <name>", "stop <name>", oldest first.
  std::vector<std::string> stream_log() const;
  // Samples received for the active stream and not yet played; the most there ever were; all played.
  std::size_t queued() const;
  std::size_t max_queued() const;
  std::size_t played_samples() const;

 private:
  struct Stream {
    std::string name;
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    std::uint64_t bound = 0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::deque<std::int16_t> samples;
    bool finished = false;
    bool audible = false;
    bool dry = false;
  };

  void play_locked(std::size_t samples);
  Result<void> check_open_locked() const;

  mutable std::mutex mutex_;
  std::optional<Stream> active_;
  std::deque<PlaybackEvent> events_;
  LevelMeter meter_;
  bool closed_ = false;
  std::vector<std::string> log_;
  std::size_t max_queued_ = 0;
  std::size_t played_total_ = 0;
  std::optional<util::Sender<audio::RenderChunk>> played_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------------------
// Vision
// ---------------------------------------------------------------------------------------------------------

// A 32 x 24 baseline JPEG.
std::string small_jpeg();
// The small JPEG padded with comment segments to at least `bytes` bytes.
std::string padded_jpeg(std::size_t bytes);
// The JPEG without its comment segments; the bytes unchanged when they are no JPEG.
std::string strip_jpeg_comments(std::string_view jpeg);
// Returns the frame when it fits, else the frame without its comment segments when that fits; otherwise
// "frame cannot be fitted within <limit> bytes".
Result<VisionFrame> fit_frame_by_stripping(VisionFrame frame, std::uint64_t limit_bytes);

class FakeVisionCapture final : public VisionCapture {
 public:
  explicit FakeVisionCapture(std::string jpeg) : jpeg_(std::move(jpeg)) {}

  boost::asio::awaitable<Result<void>> ensure_source(vision_control::VisionSource source) override;
  boost::asio::awaitable<Result<VisionFrame>> capture(vision_control::VisionSource source) override;
  std::optional<vision_control::VisionSource> release_source() override;
  bool activity_idle_expired() override { return idle_; }
  void touch_activity() override { ++touches_; }

  // Test controls.
  void fail_capture(std::string error) { capture_error_ = std::move(error); }
  void set_idle(bool idle) { idle_ = idle; }
  std::size_t captures() const { return captures_; }
  std::size_t touches() const { return touches_; }
  std::optional<vision_control::VisionSource> open_source() const { return open_; }

 private:
  std::string jpeg_;
  std::optional<vision_control::VisionSource> open_;
  std::optional<std::string> capture_error_;
  bool idle_ = false;
  std::size_t captures_ = 0;
  std::size_t touches_ = 0;
};

}  // namespace nuvel::runtime::websocket_session::fakes
