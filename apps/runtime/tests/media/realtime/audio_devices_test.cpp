// The microphone and speech playback on a real sound server: the private PulseAudio daemon that
// scripts/services/pulseaudio.sh starts. Each playback test loads its own null sink, so tests running at
// the same time never hear each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/audio/audio_in/input.hpp"
#include "agent/audio/audio_out/output.hpp"
#include "audio_test_support.hpp"
#include "doubles/platform/keyboard_state/fake_keyboard_state.hpp"
#include "speech_test_support.hpp"

namespace nuvel::runtime {
namespace {

using namespace std::chrono_literals;
using platform::audio::DeviceInfo;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using test_support::pactl;
using test_support::PulseModule;
using test_support::TestSink;
using test_support::unique_name;

constexpr auto kGiveUp = 15s;

// Records a device's samples through the audio endpoints.
class Recorder {
 public:
  bool start(const std::string& source, StreamConfig config) {
    platform::audio::CaptureCallbacks callbacks;
    callbacks.on_data = [this](const platform::audio::CaptureBlock& block, platform::audio::HeardAt) {
      const auto& samples = std::get<std::span<const std::int16_t>>(block);
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), samples.begin(), samples.end());
    };
    auto opened = platform::audio::system_audio_endpoints()->open_capture(DeviceInfo{source, std::nullopt},
                                                                          config, std::move(callbacks));
    if (!opened) ADD_FAILURE() << "recording " << source << ": " << opened.error().message;
    if (opened) stream_ = std::move(*opened);
    return stream_ != nullptr;
  }
  void stop() { stream_.reset(); }
  std::vector<std::int16_t> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t nonzero() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(samples_.begin(), samples_.end(), [](auto s) { return s != 0; }));
  }
  // Waits until the device has delivered `count` samples in all: a span of the device's own time, which a
  // loaded machine that holds the recording thread back only makes longer to wait for.
  bool wait_for_samples(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (samples().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::unique_ptr<platform::audio::AudioStream> stream_;
};

std::vector<std::int16_t> speech_like(std::size_t count) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(1 + (i * 37) % 12000);
  return out;
}

class SpeakerOnPulse : public ::testing::Test {
 protected:
  // The null sink's rate and channel count.
  virtual std::pair<std::uint32_t, std::uint16_t> sink_format() const { return {24000, 1}; }

  void SetUp() override {
    NUVEL_REQUIRE_PULSE();
    ASSERT_TRUE(sink_.load(sink_format().first, sink_format().second));
    auto [tx, rx] = util::make_channel<audio::RenderChunk>(audio::kRenderReferenceCapacity);
    reference_.emplace(std::move(rx));
    auto started = audio_out::AudioOutput::start(
        std::move(tx), audio_out::OutputDevices{platform::audio::system_audio_endpoints(), sink_.description,
                                                [] { return std::chrono::steady_clock::now(); }});
    ASSERT_TRUE(started) << started.error().message;
    output_.emplace(std::move(*started));
  }

  std::optional<audio_out::PlaybackEvent> wait_event(audio_out::PlaybackEventKind kind) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto event = output_->try_recv_event()) {
        if (event->kind == kind) return event;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no playback event of kind " << static_cast<int>(kind);
    return std::nullopt;
  }

  std::future<Result<void>> push(std::string turn, std::vector<std::int16_t> samples) {
    return test_support::push_in_background(*output_, std::move(turn), std::move(samples));
  }

  TestSink sink_;
  std::optional<util::Receiver<audio::RenderChunk>> reference_;
  std::optional<audio_out::AudioOutput> output_;
};

TEST_F(SpeakerOnPulse, SinkMonitorRecordsTheSameSamples) {
  test_support::LogCapture logs;
  Recorder recorder;
  ASSERT_TRUE(recorder.start(sink_.name + ".monitor", StreamConfig{24000, 1, SampleFormat::i16}));
  const auto pcm = speech_like(24000);
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  for (std::size_t offset = 0; offset < pcm.size(); offset += 4800) {
    std::vector<std::int16_t> frame(pcm.begin() + static_cast<std::ptrdiff_t>(offset),
                                    pcm.begin() + static_cast<std::ptrdiff_t>(offset + 4800));
    auto pushed = push("turn-1", std::move(frame)).get();
    ASSERT_TRUE(pushed) << pushed.error().message;
  }
  ASSERT_TRUE(output_->finish_stream("turn-1"));
  ASSERT_TRUE(wait_event(audio_out::PlaybackEventKind::playback_complete));
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (recorder.nonzero() < pcm.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  recorder.stop();
  const auto recorded = recorder.samples();
  const auto first = std::find_if(recorded.begin(), recorded.end(), [](auto s) { return s != 0; });
  ASSERT_GE(recorded.end() - first, static_cast<std::ptrdiff_t>(pcm.size()));
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), first));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(sink_.description), std::string::npos) << line;
  EXPECT_TRUE(logs.contains("Audio output using configured speaker device="));
}

TEST_F(SpeakerOnPulse, MoreThanTwoSecondsAheadWaits) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  auto refused = push("turn-1", speech_like(48001)).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "PCM chunk exceeds the two-second playback bound");
  ASSERT_TRUE(push("turn-1", speech_like(48000)).get());
  auto waiting = push("turn-1", speech_like(24000));
  // Only once a second of audio has played does the second chunk fit.
  // Looked at once at least: a loaded machine may hold this thread back until the second chunk is in.
  std::uint64_t highest = 0;
  do {
    auto stream = output_->active_stream()->get();
    ASSERT_TRUE(stream);
    highest = std::max<std::uint64_t>(highest, stream->queued_samples->load());
  } while (waiting.wait_for(5ms) != std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_LE(highest, 48000u);
  EXPECT_GT(highest, 24000u);
}

TEST_F(SpeakerOnPulse, StopDropsTheQueuedAudio) {
  Recorder recorder;
  ASSERT_TRUE(recorder.start(sink_.name + ".monitor", StreamConfig{24000, 1, SampleFormat::i16}));
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(push("turn-1", speech_like(48000)).get());
  ASSERT_TRUE(wait_event(audio_out::PlaybackEventKind::first_audible));
  ASSERT_TRUE(output_->stop_stream("turn-1"));
  ASSERT_TRUE(wait_event(audio_out::PlaybackEventKind::stream_silenced));
  // Whatever the server still held has reached the monitor within 300 ms of the monitor's own audio after
  // the stop; 500 ms more of it show whether anything plays on.
  ASSERT_TRUE(recorder.wait_for_samples(recorder.samples().size() + 7200));
  const auto after_stop = recorder.nonzero();
  ASSERT_TRUE(recorder.wait_for_samples(recorder.samples().size() + 12000));
  recorder.stop();
  EXPECT_EQ(recorder.nonzero(), after_stop) << "audio kept playing after the stop";
  EXPECT_LT(after_stop, 48000u);
  auto pushed = push("turn-1", speech_like(10)).get();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "PCM chunk does not match the active turn");
}

TEST_F(SpeakerOnPulse, SuspendedSinkIsReportedAsStalled) {
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  ASSERT_TRUE(push("turn-1", speech_like(48000)).get());
  ASSERT_TRUE(wait_event(audio_out::PlaybackEventKind::first_audible));
  ASSERT_TRUE(pactl({"suspend-sink", sink_.name, "1"}));
  const auto failed = wait_event(audio_out::PlaybackEventKind::device_failed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "Speaker stopped consuming audio; reconnect the output device.");
  EXPECT_FALSE(output_->active_stream()->get());
}

// Speech paced as the backend sends it, 20 ms frames at real time, to a 48 kHz stereo speaker: what the
// sink's monitor records has no gap inside the speech and lasts as long as the speech.
class PacedSpeechOnStereoSink : public SpeakerOnPulse {
 protected:
  std::pair<std::uint32_t, std::uint16_t> sink_format() const override { return {48000, 2}; }

  static constexpr std::size_t kFrame = 480;  // 20 ms at 24 kHz
  // How late the fixture itself pushed a frame (a loaded machine may hold the pushing thread back).
  std::chrono::steady_clock::duration late_{0};

  // The longest time the machine held a thread that sleeps a millisecond at a time past its wake. A stall of
  // the whole machine (a virtual machine's host taking its cores) freezes the sound server too, and a null
  // sink then plays out the time it lost at once from what the stream holds: a stall longer than the
  // server's buffer drains it, whatever the player queued. The fixture's own 20 ms pacing hides up to a
  // frame of such a stall, so it is watched apart.
  class StallWatch {
   public:
    StallWatch()
        : thread_([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
              const auto asked = std::chrono::steady_clock::now() + 1ms;
              std::this_thread::sleep_until(asked);
              const auto held = std::chrono::steady_clock::now() - asked;
              auto longest = longest_.load();
              while (held.count() > longest && !longest_.compare_exchange_weak(longest, held.count())) {
              }
            }
          }) {}
    std::chrono::steady_clock::duration longest() const {
      return std::chrono::steady_clock::duration(longest_.load());
    }

   private:
    std::atomic<std::chrono::steady_clock::rep> longest_{0};
    std::jthread thread_;
  };

  // Spoken words over a faint hum, so that the speech itself holds no run of digital silence.
  static std::vector<std::int16_t> speech_with_hum(const std::vector<std::int16_t>& spoken) {
    std::vector<std::int16_t> out(spoken.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double hum = 60.0 * std::sin(2.0 * M_PI * 300.0 * static_cast<double>(i) / 24000.0);
      out[i] = static_cast<std::int16_t>(std::clamp(spoken[i] + hum, -32768.0, 32767.0));
    }
    out.resize(out.size() / kFrame * kFrame);
    return out;
  }

  // A null sink loaded a moment ago still sleeps out its first long period before it follows its streams'
  // latency; once its monitor delivers, it plays at a sound card's pace.
  static bool running(const Recorder& recorder) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (recorder.samples().size() < 9600 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return recorder.samples().size() >= 9600;
  }

  // Pushes the PCM frame by frame at real time, as a network delivers it: every fifth frame comes 35 ms
  // late (the ones due meanwhile right after it). `pause_at` frames in, delivery stops for `pause`.
  void deliver(const std::vector<std::int16_t>& pcm, std::size_t pause_at = SIZE_MAX,
               std::chrono::milliseconds pause = 0ms) {
    auto due = std::chrono::steady_clock::now();
    for (std::size_t frame = 0; frame * kFrame < pcm.size(); ++frame) {
      if (frame == pause_at) due += pause;
      const auto arrival = frame % 5 == 4 ? due + 35ms : due;
      std::this_thread::sleep_until(arrival);
      late_ = std::max(late_, std::chrono::steady_clock::now() - arrival);
      const auto first = pcm.begin() + static_cast<std::ptrdiff_t>(frame * kFrame);
      auto pushed = push("turn-1", std::vector<std::int16_t>(first, first + kFrame)).get();
      ASSERT_TRUE(pushed) << pushed.error().message;
      due += 20ms;
    }
    ASSERT_TRUE(output_->finish_stream("turn-1"));
  }
};

TEST_F(PacedSpeechOnStereoSink, PlaysWithoutGapsAndForItsWholeLength) {
  auto dir = testing::TempDir::create("nuvel-paced");
  ASSERT_TRUE(dir);
  auto spoken =
      speech_test::spoken(*dir,
                          "Of course. Here is the plan for tomorrow: first the dentist at nine, then "
                          "lunch with Maria, and in the evening the train to Lyon.",
                          "reply", 24000);
  ASSERT_TRUE(spoken) << spoken.error().message;
  const auto pcm = speech_with_hum(*spoken);
  Recorder recorder;
  ASSERT_TRUE(recorder.start(sink_.name + ".monitor", StreamConfig{48000, 2, SampleFormat::i16}));
  ASSERT_TRUE(running(recorder));
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  std::optional<StallWatch> stalls(std::in_place);
  deliver(pcm);
  ASSERT_TRUE(wait_event(audio_out::PlaybackEventKind::playback_complete));
  const auto stalled = stalls->longest();
  stalls.reset();
  // What the server still held reaches the monitor; then silence follows.
  const std::size_t after_completion = recorder.samples().size();
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  while (recorder.samples().size() < after_completion + 2 * 48000 / 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  recorder.stop();
  // The player holds its start threshold queued, less the 35 ms the delivery is late by design. A fixture
  // that woke later than that (a starved machine, a sanitizer build on two busy cores) starved the player
  // itself: no gap is then the player's fault, and the case says so instead of failing.
  const auto slack = std::chrono::milliseconds(audio_out::kStartThresholdMs) - 35ms;
  if (late_ > slack)
    GTEST_SKIP() << "the machine did not hold real time: the fixture pushed "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(late_).count()
                 << " ms late, beyond the player's " << slack.count() << " ms of slack";
  // The server's stream holds its 60 ms target less a request or two when a stall begins: with the server
  // and the fixture frozen together, a stall of 32 ms played through here and one of 37 ms left a gap.
  constexpr auto kServerSlack = 25ms;
  if (stalled > kServerSlack)
    GTEST_SKIP() << "the machine did not hold real time: it stalled a sleeping thread for "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()
                 << " ms, beyond the sound server's " << kServerSlack.count() << " ms of buffer";

  const auto recorded = recorder.samples();
  auto audible = [](std::int16_t s) { return s > 2 || s < -2; };
  const auto first = std::find_if(recorded.begin(), recorded.end(), audible);
  const auto last = std::find_if(recorded.rbegin(), recorded.rend(), audible).base();
  ASSERT_LT(first, last) << "nothing was played";
  // Stereo frames from the first sound to the last, against the PCM's length at 48 kHz.
  const auto played_frames = (last - first) / 2;
  const auto pcm_first = std::find_if(pcm.begin(), pcm.end(), audible);
  const auto pcm_last = std::find_if(pcm.rbegin(), pcm.rend(), audible).base();
  const auto expected_frames = (pcm_last - pcm_first) * 2;
  EXPECT_NEAR(static_cast<double>(played_frames), static_cast<double>(expected_frames), 480.0)
      << "played length differs from the PCM's by more than 10 ms";
  // No run of silence longer than 2 ms (96 frames) inside the speech.
  std::size_t run = 0;
  std::size_t longest = 0;
  for (auto it = first; it + 1 < last; it += 2) {
    run = (!audible(it[0]) && !audible(it[1])) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 96u) << "a silent gap of " << longest
                          << " frames inside the speech; the fixture pushed up to "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(late_).count()
                          << " ms late";
}

TEST_F(PacedSpeechOnStereoSink, DeliveryThatStopsMidwayIsAnUnderrun) {
  const auto pcm = speech_with_hum(speech_like(48000));
  Recorder recorder;
  ASSERT_TRUE(recorder.start(sink_.name + ".monitor", StreamConfig{48000, 2, SampleFormat::i16}));
  ASSERT_TRUE(running(recorder));
  ASSERT_TRUE(output_->begin_stream("turn-1", 24000, 1));
  std::thread delivery([&] { deliver(pcm, 40, 600ms); });
  const auto underrun = wait_event(audio_out::PlaybackEventKind::underrun);
  delivery.join();
  ASSERT_TRUE(underrun);
  EXPECT_EQ(underrun->turn_id, "turn-1");
  ASSERT_TRUE(wait_event(audio_out::PlaybackEventKind::playback_complete));
}

// The microphone on the daemon's null source (48,000 Hz stereo): silence in 960-sample batches.
class MicOnPulse : public ::testing::Test {
 protected:
  void SetUp() override { NUVEL_REQUIRE_PULSE(); }

  Result<audio_in::MicInput> open(std::optional<std::string> hint) {
    return audio_in::open_microphone(
        hint, voice_, audio_in::MicDevices{platform::audio::system_audio_endpoints(), keyboard_});
  }

  std::shared_ptr<platform::keyboard_state::FakeKeyboardState> keyboard_ =
      std::make_shared<platform::keyboard_state::FakeKeyboardState>();
  agent::VoiceControl voice_{"ruda", {}};
};

TEST_F(MicOnPulse, OpenMicBatchesAtTheDeviceRate) {
  voice_.set_open_mic(true);
  auto input = open(std::string("nuveltestmic"));
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_EQ(input->sample_rate, 48000u);
  for (int i = 0; i < 10; ++i) {
    auto batch = input->batches.receive_for(kGiveUp);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 960u);
    EXPECT_TRUE(std::all_of(batch->samples().begin(), batch->samples().end(), [](auto s) { return s == 0; }));
  }
  EXPECT_FALSE(input->control.try_receive());
}

TEST_F(MicOnPulse, PushToTalkGate) {
  auto input = open(std::nullopt);
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_FALSE(input->batches.receive_for(300ms)) << "batches while the gate is closed";
  keyboard_->set_held(platform::keyboard_state::Key::control, true);
  auto pressed = input->control.receive_for(kGiveUp);
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(std::holds_alternative<audio_in::mic_control::Pressed>(*pressed));
  std::uint64_t received = 0;
  while (received < 10) {
    ASSERT_TRUE(input->batches.receive_for(kGiveUp));
    ++received;
  }
  keyboard_->set_held(platform::keyboard_state::Key::control, false);
  auto released = input->control.receive_for(kGiveUp);
  ASSERT_TRUE(released);
  const auto& release = std::get<audio_in::mic_control::Released>(*released);
  while (received < release.batches) {
    auto batch = input->batches.receive_for(kGiveUp);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 960u);
    ++received;
  }
  EXPECT_EQ(received, release.batches);
  EXPECT_LT(release.tail.size(), 960u);
  // The 200 ms tail (10 batches of 20 ms) was part of the opening.
  EXPECT_GE(release.batches, 20u);
  EXPECT_FALSE(input->batches.receive_for(300ms)) << "batches after the release";
}

TEST_F(MicOnPulse, StereoSourceIsDownmixedAndGained) {
  TestSink sink;
  ASSERT_TRUE(sink.load(48000, 2));
  const std::string source_description = unique_name("Mic");
  auto remap = PulseModule::load({"module-remap-source", "master=" + sink.name + ".monitor",
                                  "source_name=" + unique_name("mic"),
                                  "source_properties=device.description=" + source_description});
  ASSERT_TRUE(remap);
  // The sink plays a constant stereo frame (1000, 3000); the microphone hears its monitor.
  auto device =
      platform::audio::system_audio_endpoints()->open_playback(DeviceInfo{sink.name, std::nullopt}, 48000, 2);
  ASSERT_TRUE(device) << device.error().message;
  platform::audio::PlaybackCallbacks callbacks;
  callbacks.render = [](std::span<std::int16_t> out, platform::audio::HeardAt) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? 1000 : 3000;
    return out.size();
  };
  ASSERT_TRUE((*device)->start(std::move(callbacks)));
  voice_.set_open_mic(true);
  auto input = open(source_description);
  ASSERT_TRUE(input) << input.error().message;
  bool steady = false;
  for (int i = 0; i < 200 && !steady; ++i) {
    auto batch = input->batches.receive_for(kGiveUp);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 960u);
    steady = std::all_of(batch->samples().begin(), batch->samples().end(), [](auto s) { return s == 6000; });
  }
  EXPECT_TRUE(steady) << "no batch of the downmixed, gained frame arrived";
}

}  // namespace
}  // namespace nuvel::runtime
