// The PulseAudio endpoints against the private daemon of scripts/services/pulseaudio.sh: a null sink
// "nuvel_test_speaker" (24,000 Hz mono) and a null source "nuvel_test_mic" (48,000 Hz stereo), both
// defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_endpoints.hpp"
#include "testing/pulse_server.hpp"

namespace nuvel::platform::audio {
namespace {

using namespace std::chrono_literals;

class PulseEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server)
      GTEST_SKIP()
          << "PULSE_SERVER is not set: run through scripts/with-test-services.sh for the private daemon";
  }
  std::shared_ptr<AudioEndpoints> endpoints_ = system_audio_endpoints();
};

bool has_id(const std::vector<DeviceInfo>& devices, std::string_view id) {
  return std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.id == id; });
}

TEST_F(PulseEndpoints, EnumeratesWithoutMonitors) {
  auto inputs = endpoints_->enumerate(Direction::input);
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_TRUE(has_id(*inputs, "nuvel_test_mic"));
  EXPECT_FALSE(has_id(*inputs, "nuvel_test_speaker.monitor"));
  auto outputs = endpoints_->enumerate(Direction::output);
  ASSERT_TRUE(outputs) << outputs.error().message;
  EXPECT_TRUE(has_id(*outputs, "nuvel_test_speaker"));
}

TEST_F(PulseEndpoints, DefaultsAndTheirConfigurations) {
  auto input = endpoints_->default_device(Direction::input);
  ASSERT_TRUE(input && *input);
  EXPECT_EQ((*input)->id, "nuvel_test_mic");
  EXPECT_EQ((*input)->name, "NuvelTestMic");
  auto input_config = endpoints_->default_config(**input, Direction::input);
  ASSERT_TRUE(input_config) << input_config.error().message;
  EXPECT_EQ(*input_config, (StreamConfig{48000, 2, SampleFormat::i16}));

  auto output = endpoints_->default_device(Direction::output);
  ASSERT_TRUE(output && *output);
  EXPECT_EQ((*output)->name, "NuvelTestSpeaker");
  auto output_config = endpoints_->default_config(**output, Direction::output);
  ASSERT_TRUE(output_config);
  EXPECT_EQ(*output_config, (StreamConfig{24000, 1, SampleFormat::i16}));
}

TEST_F(PulseEndpoints, UnknownDevicesFail) {
  const DeviceInfo missing{"no_such_device", std::nullopt};
  EXPECT_FALSE(endpoints_->default_config(missing, Direction::input));
  EXPECT_FALSE(endpoints_->open_capture(missing, StreamConfig{48000, 2, SampleFormat::i16}, {}));
  EXPECT_FALSE(endpoints_->open_playback(missing, 24000, 1));
}

TEST_F(PulseEndpoints, CaptureCallsBackWithBlocksAndStopsWhenDestroyed) {
  std::atomic<std::size_t> samples{0};
  CaptureCallbacks callbacks;
  callbacks.on_data = [&](const CaptureBlock& block, HeardAt) {
    samples += std::get<std::span<const std::int16_t>>(block).size();
  };
  auto stream = endpoints_->open_capture(DeviceInfo{"nuvel_test_mic", std::nullopt},
                                         StreamConfig{48000, 2, SampleFormat::i16}, std::move(callbacks));
  ASSERT_TRUE(stream) << stream.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (samples.load() < 48000 * 2 / 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(samples.load(), 48000u * 2 / 5);
  EXPECT_EQ(samples.load() % 2, 0u);  // whole stereo frames
  stream->reset();
  const auto after = samples.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(samples.load(), after);
}

TEST_F(PulseEndpoints, PlaybackPullsOnlyOnceStarted) {
  std::atomic<std::size_t> pulled{0};
  auto stream = endpoints_->open_playback(DeviceInfo{"nuvel_test_speaker", std::nullopt}, 24000, 1);
  ASSERT_TRUE(stream) << stream.error().message;
  PlaybackCallbacks callbacks;
  callbacks.render = [&](std::span<std::int16_t> out, HeardAt) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    pulled += out.size();
    return out.size();
  };
  ASSERT_TRUE((*stream)->start(std::move(callbacks)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pulled.load() < 24000 / 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(pulled.load(), 24000u / 2);
}

using nuvel::testing::pactl;
using nuvel::testing::PulseModule;

// A mono speaker of this test alone and its monitor, recorded from the start.
class MonitoredSpeaker : public PulseEndpoints {
 protected:
  void SetUp() override {
    PulseEndpoints::SetUp();
    if (IsSkipped()) return;
    module_ = PulseModule::load({"module-null-sink", "sink_name=" + name_, "rate=24000", "channels=1"});
    ASSERT_TRUE(module_) << "could not load a null sink";
    CaptureCallbacks callbacks;
    callbacks.on_data = [this](const CaptureBlock& block, HeardAt) {
      const auto& samples = std::get<std::span<const std::int16_t>>(block);
      std::lock_guard lock(mutex_);
      recorded_.insert(recorded_.end(), samples.begin(), samples.end());
    };
    auto monitor = endpoints_->open_capture(DeviceInfo{name_ + ".monitor", std::nullopt},
                                            StreamConfig{24000, 1, SampleFormat::i16}, std::move(callbacks));
    ASSERT_TRUE(monitor) << monitor.error().message;
    monitor_ = std::move(*monitor);
    // A null sink loaded a moment ago sleeps out a first long period before it follows its streams'
    // latency; once its monitor delivers, it plays at a sound card's pace.
    ASSERT_TRUE(within_monitor_samples(SIZE_MAX, [this] { return recorded() >= 9600; }))
        << "the monitor delivers nothing";
  }

  std::size_t recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_.size();
  }
  // How many recorded samples hold `value`.
  std::size_t heard(std::int16_t value) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(recorded_.begin(), recorded_.end(), value));
  }
  // Where `value` was first recorded, or the recording's end.
  std::size_t first_heard(std::int16_t value) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::find(recorded_.begin(), recorded_.end(), value) - recorded_.begin());
  }
  // Waits until `done` holds or the monitor has delivered `span` more samples: the device's own time,
  // however long a loaded machine makes it. The wall clock only ends a wait on a monitor that stopped.
  bool within_monitor_samples(std::size_t span, const std::function<bool()>& done) const {
    const std::size_t until = span == SIZE_MAX ? SIZE_MAX : recorded() + span;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (recorded() >= until || std::chrono::steady_clock::now() >= give_up) return done();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string name_ = "nuvel_monitored_test_" + std::to_string(::getpid());
  std::optional<PulseModule> module_;
  mutable std::mutex mutex_;
  std::vector<std::int16_t> recorded_;
  std::unique_ptr<AudioStream> monitor_;
};

// Audio that comes to a speaker holding none, as a stream starts or after it ran dry, is heard whole, from
// its first sample: the server rewinds the sink to play it at once, which a monitor cannot follow.
TEST_F(MonitoredSpeaker, AudioAfterSilenceIsHeardWhole) {
  struct Case {
    const char* what;
    std::size_t opening;        // samples played as the stream starts
    bool opening_before_start;  // there before start() rather than just after it
    std::size_t resumed;        // samples played once the speaker ran dry after the opening, if any
  };
  const Case cases[] = {
      {"audio there as the stream starts", 2400, true, 0},
      {"audio coming just after the stream started", 2400, false, 0},
      {"a reply resumed after the speaker ran dry", 2400, false, 2400},
      {"a 10 ms tail after the speaker ran dry", 2400, false, 240},
      {"a 2 ms tail, shorter than the prebuffer, after the speaker ran dry", 2400, false, 48},
  };
  std::int16_t value = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case plays values of its own, so the monitor's recording tells them apart.
    const std::int16_t opening_value = value++;
    const std::int16_t resumed_value = value++;
    std::mutex mutex;
    std::vector<std::pair<std::int16_t, std::size_t>> due;  // value, samples left
    std::atomic<bool> ran_dry{false};
    // How much the monitor had recorded as each value was first handed to the stream.
    std::map<std::int16_t, std::size_t> written_at;
    auto give = [&](std::int16_t v, std::size_t count) {
      std::lock_guard lock(mutex);
      due.emplace_back(v, count);
    };
    auto stream = endpoints_->open_playback(DeviceInfo{name_, std::nullopt}, 24000, 1);
    ASSERT_TRUE(stream) << stream.error().message;
    PlaybackCallbacks callbacks;
    callbacks.render = [&](std::span<std::int16_t> out, HeardAt) {
      std::lock_guard lock(mutex);
      std::size_t filled = 0;
      while (filled < out.size() && !due.empty()) {
        auto& [v, left] = due.front();
        written_at.try_emplace(v, recorded());
        const std::size_t n = std::min(left, out.size() - filled);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(filled), n, v);
        filled += n;
        left -= n;
        if (left == 0) due.erase(due.begin());
      }
      return filled;
    };
    callbacks.on_underflow = [&] { ran_dry = true; };
    if (c.opening_before_start) give(opening_value, c.opening);
    ASSERT_TRUE((*stream)->start(std::move(callbacks)));
    if (!c.opening_before_start) {
      give(opening_value, c.opening);
      (*stream)->wake();
    }
    EXPECT_TRUE(within_monitor_samples(24000, [&] { return heard(opening_value) == c.opening; }))
        << "heard " << heard(opening_value) << " of the " << c.opening << " samples of the opening";
    if (c.resumed > 0) {
      ASSERT_TRUE(within_monitor_samples(24000, [&] { return ran_dry.load(); }))
          << "the speaker never ran dry";
      give(resumed_value, c.resumed);
      (*stream)->wake();
      EXPECT_TRUE(within_monitor_samples(24000, [&] { return heard(resumed_value) == c.resumed; }))
          << "heard " << heard(resumed_value) << " of the " << c.resumed << " samples resumed";
    }
    // Heard whole, and not late for it: the speaker holds about 60 ms and the monitor hands on every 20 ms,
    // so a quarter of a second of the monitor's own time is late.
    std::lock_guard lock(mutex);
    for (const auto& [v, at] : written_at) {
      EXPECT_LT(first_heard(v) - at, 24000u / 4)
          << "value " << v << " first heard " << (first_heard(v) - at) / 24
          << " ms of the monitor's own time after it was written";
    }
  }
}

// A stereo null sink of this test alone, so that no other test's default device changes under it.
class VolumeSink : public PulseEndpoints {
 protected:
  void SetUp() override {
    PulseEndpoints::SetUp();
    if (IsSkipped()) return;
    module_ = PulseModule::load({"module-null-sink", "sink_name=" + name_, "channels=2"});
    ASSERT_TRUE(module_) << "could not load a null sink";
  }
  DeviceInfo device() const { return DeviceInfo{name_, std::nullopt}; }

  std::string name_ = "nuvel_volume_test_" + std::to_string(::getpid());
  std::optional<PulseModule> module_;
};

TEST_F(VolumeSink, TheLevelAndTheMuteStateAreSetAndReadBack) {
  ASSERT_TRUE(endpoints_->set_output_level(device(), 0.4));
  auto read = endpoints_->output_volume(device());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NEAR(read->level, 0.4, 1.0 / 65536);
  EXPECT_FALSE(read->muted);
  const auto shown = pactl({"get-sink-volume", name_});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("/  40% /"), std::string::npos) << *shown;

  ASSERT_TRUE(endpoints_->set_output_muted(device(), true));
  EXPECT_EQ(pactl({"get-sink-mute", name_}), "Mute: yes");
  read = endpoints_->output_volume(device());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->muted);
  EXPECT_NEAR(read->level, 0.4, 1.0 / 65536) << "muting keeps the level";
  ASSERT_TRUE(endpoints_->set_output_muted(device(), false));
  EXPECT_EQ(pactl({"get-sink-mute", name_}), "Mute: no");

  ASSERT_TRUE(endpoints_->set_output_level(device(), 0.0));
  EXPECT_EQ(endpoints_->output_volume(device())->level, 0.0);
  ASSERT_TRUE(endpoints_->set_output_level(device(), 1.0));
  EXPECT_EQ(endpoints_->output_volume(device())->level, 1.0);
}

TEST_F(VolumeSink, TheLoudestChannelIsTheLevelAndTheBalanceIsKept) {
  ASSERT_TRUE(pactl({"set-sink-volume", name_, "50%", "25%"}));
  auto read = endpoints_->output_volume(device());
  ASSERT_TRUE(read);
  EXPECT_NEAR(read->level, 0.5, 1.0 / 65536);
  ASSERT_TRUE(endpoints_->set_output_level(device(), 0.8));
  const auto shown = pactl({"get-sink-volume", name_});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("/  80% /"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("/  40% /"), std::string::npos) << *shown;
}

// A playing stream reports the level the server plays it at before its first sample, and again when the
// stream's volume or its sink's is turned, as volume controls do while the character speaks.
TEST_F(VolumeSink, APlayingStreamReportsItsLevelAsTheVolumesAreTurned) {
  ASSERT_TRUE(pactl({"set-sink-volume", name_, "100%"}));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<double> levels;
  std::atomic<bool> pulled_before_level{false};
  auto stream = endpoints_->open_playback(device(), 48000, 2);
  ASSERT_TRUE(stream) << stream.error().message;
  PlaybackCallbacks callbacks;
  callbacks.render = [&](std::span<std::int16_t> out, HeardAt) {
    std::lock_guard lock(mutex);
    if (levels.empty()) pulled_before_level = true;
    std::fill(out.begin(), out.end(), std::int16_t{100});
    return out.size();
  };
  callbacks.on_level = [&](double level) {
    std::lock_guard lock(mutex);
    levels.push_back(level);
    changed.notify_all();
  };
  ASSERT_TRUE((*stream)->start(std::move(callbacks)));
  EXPECT_FALSE(pulled_before_level.load());
  const auto stream_index = nuvel::testing::stream_on_sink(name_);
  ASSERT_TRUE(stream_index);
  // Waits for a report within 1 % of `level`.
  const auto reported = [&](double level) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] {
      return !levels.empty() && std::abs(levels.back() - level) < 0.01 * std::max(level, 0.01);
    });
  };
  EXPECT_TRUE(reported(1.0));
  struct Step {
    const char* what;
    std::vector<std::string> pactl;
    double level;  // the server's volumes are cubic: 40 % is 0.064, 90 % is 0.729
  };
  const Step steps[] = {
      {"the stream turned down", {"set-sink-input-volume", *stream_index, "40%"}, 0.064},
      {"the stream turned up", {"set-sink-input-volume", *stream_index, "90%"}, 0.729},
      {"the sink turned down", {"set-sink-volume", name_, "50%"}, 0.729 * 0.125},
      {"the sink muted", {"set-sink-mute", name_, "1"}, 0.0},
      {"the sink unmuted", {"set-sink-mute", name_, "0"}, 0.729 * 0.125},
      {"the stream muted", {"set-sink-input-mute", *stream_index, "1"}, 0.0},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(pactl(step.pactl)) << step.what;
    EXPECT_TRUE(reported(step.level)) << step.what << ": " << (levels.empty() ? -1.0 : levels.back());
  }
}

TEST_F(VolumeSink, AnUnknownDeviceOrAnImpossibleLevelFails) {
  const DeviceInfo missing{"no_such_device", std::nullopt};
  EXPECT_FALSE(endpoints_->output_volume(missing));
  EXPECT_FALSE(endpoints_->set_output_level(missing, 0.5));
  EXPECT_FALSE(endpoints_->set_output_muted(missing, true));
  EXPECT_FALSE(endpoints_->set_output_level(device(), 1.5));
  EXPECT_FALSE(endpoints_->set_output_level(device(), -0.1));
}

}  // namespace
}  // namespace nuvel::platform::audio
