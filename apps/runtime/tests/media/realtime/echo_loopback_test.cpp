// The open microphone on a real sound server with the speaker's own output looped back into it: the
// replies play through the speech output into a null sink, module-loopback carries that sink's monitor
// into the microphone's sink some milliseconds later, and the microphone (its monitor, remapped as a
// source at a reduced volume) feeds the echo stage, the voice-activity model and the segmenter as the
// voice processing thread runs them. Both streams are dated by the sound server, the reference arrives
// as the server pulls it, and every reply has a speaker stream of its own: none of them may start an
// utterance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/audio/audio_in/input.hpp"
#include "agent/audio/audio_out/output.hpp"
#include "agent/speech/local_speech/echo_stage.hpp"
#include "agent/speech/local_speech/resample.hpp"
#include "agent/speech/local_speech/segmenter.hpp"
#include "agent/speech/local_speech/silero_vad.hpp"
#include "audio_test_support.hpp"
#include "doubles/platform/keyboard_state/fake_keyboard_state.hpp"
#include "speech_test_support.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::runtime {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;
using test_support::PulseModule;
using test_support::TestSink;
using test_support::unique_name;

constexpr std::uint32_t kReplyRate = 24000;
constexpr std::size_t kReplyFrame = 480;  // 20 ms at 24 kHz, as the backend streams it

// The microphone side, on a thread of its own as the voice processing thread: batches through the echo
// stage and the segmenter, the session's phase messages in between.
class Listener {
 public:
  Listener(audio_in::MicInput input, util::Receiver<audio::RenderChunk> reference)
      : input_(std::move(input)), reference_(std::move(reference)) {
    thread_ = std::thread([this] { listen(); });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
  }

  void phase(local_speech::TurnPhase p, bool audible) {
    std::lock_guard lock(mutex_);
    phases_.push_back({p, audible});
  }
  std::vector<Clock::time_point> onsets() const {
    std::lock_guard lock(mutex_);
    return onsets_;
  }
  std::string summary() const {
    std::lock_guard lock(mutex_);
    return summary_;
  }

 private:
  void listen() {
    auto canceller = audio::create_echo_canceller();
    ASSERT_TRUE(canceller) << canceller.error().message;
    local_speech::EchoStage stage(std::move(*canceller), reference_);
    auto vad = local_speech::build_vad_session(::nuvel::testing::build_paths::kSileroTestModel, 0.3f);
    ASSERT_TRUE(vad) << vad.error().text();
    auto segmenter = local_speech::Segmenter::create(local_speech::SpeechTuning{}, true);
    auto events = util::make_channel<local_speech::LocalSpeechEvent>(64);
    local_speech::GenerationCounter generation{0};
    while (!stop_) {
      std::vector<local_speech::speech_input::Phase> phases;
      {
        std::lock_guard lock(mutex_);
        phases.swap(phases_);
      }
      for (const auto& p : phases) {
        if (p.phase == local_speech::TurnPhase::ReplyAudio) stage.start_reply();
        (void)local_speech::process_vad_frame(segmenter, p, *vad, events.first, generation);
      }
      auto batch = input_.batches.receive_for(50ms);
      if (!batch) continue;
      local_speech::speech_input::Audio audio{
          local_speech::resample_i16(batch->samples(), input_.sample_rate, local_speech::kSampleRate)};
      audio.heard_at = batch->heard_at();
      auto cleaned = stage.process(audio.samples, audio.heard_at);
      ASSERT_TRUE(cleaned) << cleaned.error().message;
      local_speech::speech_input::Audio marked{std::move(cleaned->samples), std::move(cleaned->echo)};
      if (local_speech::process_vad_frame(segmenter, std::move(marked), *vad, events.first, generation))
        segmenter.phase = local_speech::TurnPhase::Transcribing;
      while (auto event = events.second.try_receive()) {
        if (std::holds_alternative<local_speech::local_speech_event::SpeechStarted>(*event)) {
          std::lock_guard lock(mutex_);
          onsets_.push_back(Clock::now());
        }
      }
      const auto& check = stage.double_talk();
      std::lock_guard lock(mutex_);
      summary_ = "lag " + (check.lag() ? std::to_string(*check.lag() * 10) + " ms" : std::string("none")) +
                 ", canceller delay " + std::to_string(stage.canceller_delay().count()) +
                 " ms, enhancement " + std::to_string(static_cast<int>(check.enhancement_db())) + " dB";
    }
  }

  audio_in::MicInput input_;
  util::Receiver<audio::RenderChunk> reference_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<local_speech::speech_input::Phase> phases_;
  std::vector<Clock::time_point> onsets_;
  std::string summary_;
};

class EchoThroughPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir(*testing::TempDir::create("nuvel-loopback"));
    const char* texts[] = {"Hello! I am glad you are here. Let me tell you what I found about the weather.",
                           "Sure, I can open the calendar for you. You have two meetings tomorrow morning.",
                           "That sounds like a great plan. Remember to take an umbrella this evening."};
    int n = 0;
    for (const char* text : texts) {
      auto reply = speech_test::spoken(*dir_, text, "reply" + std::to_string(n++), kReplyRate);
      ASSERT_TRUE(reply) << reply.error().message;
      reply->resize(reply->size() / kReplyFrame * kReplyFrame);
      replies_.push_back(std::move(*reply));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    NUVEL_REQUIRE_PULSE();
    ASSERT_TRUE(speech_test::onnx_runtime_ready());
  }

  // Plays one reply as the session does: a stream of its own, fed at real time, finished, played out.
  static void play(audio_out::AudioOutput& output, const std::string& turn, const Samples& pcm) {
    ASSERT_TRUE(output.begin_stream(turn, kReplyRate, 1));
    auto due = Clock::now();
    for (std::size_t at = 0; at < pcm.size(); at += kReplyFrame) {
      std::this_thread::sleep_until(due);
      const auto first = pcm.begin() + static_cast<std::ptrdiff_t>(at);
      auto pushed = test_support::push_in_background(output, turn, Samples(first, first + kReplyFrame)).get();
      ASSERT_TRUE(pushed) << pushed.error().message;
      due += 20ms;
    }
    ASSERT_TRUE(output.finish_stream(turn));
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      while (auto event = output.try_recv_event()) {
        if (event->kind == audio_out::PlaybackEventKind::playback_complete && event->turn_id == turn) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << turn << " never completed";
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::vector<Samples> replies_;
};

// Run only when NUVEL_ECHO_ROOM_PROBE is set, as a probe of the echo stage alone: the real runtime in the
// same rooms is the end-to-end test tests/e2e/echo_room_e2e_test.cpp. Through a real loopback the lag is
// found within 10 ms of the loopback's latency plus the speaker's buffer, the 80 and 150 ms rooms get the
// reference delayed for the canceller, and it prints per room the lag, the canceller's delay and its
// enhancement. NUVEL_ECHO_ROOM_MIC sets the microphone's volume (35 % unless set).
TEST_F(EchoThroughPulse, RepliesLoopedBackIntoTheMicrophoneNeverStartAnUtterance) {
  if (std::getenv("NUVEL_ECHO_ROOM_PROBE") == nullptr) {
    GTEST_SKIP() << "the echo stage's probe in real-server rooms; set NUVEL_ECHO_ROOM_PROBE=1 to run it";
  }
  for (const int latency_ms : {20, 40, 80, 150}) {
    SCOPED_TRACE("loopback " + std::to_string(latency_ms) + " ms");
    TestSink speaker;
    ASSERT_TRUE(speaker.load(48000, 2));
    TestSink room;
    ASSERT_TRUE(room.load(48000, 1));
    const std::string mic_name = unique_name("mic");
    const std::string mic_description = unique_name("Mic");
    auto remap = PulseModule::load({"module-remap-source", "master=" + room.name + ".monitor",
                                    "source_name=" + mic_name,
                                    "source_properties=device.description=" + mic_description});
    ASSERT_TRUE(remap);
    const char* volume = std::getenv("NUVEL_ECHO_ROOM_MIC");
    ASSERT_TRUE(test_support::pactl({"set-source-volume", mic_name, volume ? volume : "35%"}));
    auto loopback = PulseModule::load({"module-loopback", "source=" + speaker.name + ".monitor",
                                       "sink=" + room.name, "latency_msec=" + std::to_string(latency_ms),
                                       "source_dont_move=true", "sink_dont_move=true"});
    ASSERT_TRUE(loopback);

    auto [tx, rx] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
    auto output = audio_out::AudioOutput::start(
        std::move(tx), audio_out::OutputDevices{platform::audio::system_audio_endpoints(),
                                                speaker.description, [] { return Clock::now(); }});
    ASSERT_TRUE(output) << output.error().message;
    agent::VoiceControl voice{"ruda", {}};
    voice.set_open_mic(true);
    auto keyboard = std::make_shared<platform::keyboard_state::FakeKeyboardState>();
    auto input = audio_in::open_microphone(
        mic_description, voice, audio_in::MicDevices{platform::audio::system_audio_endpoints(), keyboard});
    ASSERT_TRUE(input) << input.error().message;
    Listener listener(std::move(*input), std::move(rx));
    // The loopback settles its own latency over its first seconds, dropping and repeating audio meanwhile;
    // the room exists before the character first speaks.
    std::this_thread::sleep_for(3s);

    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    for (std::size_t r = 0; r < replies_.size(); ++r) {
      listener.phase(local_speech::TurnPhase::ReplyPending, false);
      listener.phase(local_speech::TurnPhase::ReplyAudio, false);
      const auto began = Clock::now();
      play(*output, "turn-" + std::to_string(r), replies_[r]);
      spans.push_back({began, Clock::now()});
      listener.phase(local_speech::TurnPhase::Idle, true);
      std::this_thread::sleep_for(800ms);
    }
    for (const auto& onset : listener.onsets()) {
      for (std::size_t r = 0; r < spans.size(); ++r) {
        if (onset >= spans[r].first && onset <= spans[r].second + 300ms) {
          ADD_FAILURE()
              << "speech onset "
              << std::chrono::duration_cast<std::chrono::milliseconds>(onset - spans[r].first).count()
              << " ms into reply " << r + 1;
        }
      }
    }
    std::cout << "loopback " << latency_ms << " ms: " << listener.summary() << ", "
              << listener.onsets().size() << " onsets\n";
  }
}

}  // namespace
}  // namespace nuvel::runtime
