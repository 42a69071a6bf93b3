// A room for the open microphone on the test sound server (scripts/services/pulseaudio.sh), for tests and
// benchmarks that drive the real nuvel-runtime: a 48 kHz stereo null sink as the speaker, a 48 kHz mono
// null sink as the room whose monitor, remapped as a source, is the microphone, and optionally the
// speaker's own output carried back into the room some milliseconds later (module-loopback) at a reduced
// microphone volume, as a desktop's speakers reach its microphone. The user speaks by playing a file into
// the room; `MonitorRecorder` records a monitor with every block dated by its arrival, so that both ends
// of a measured interval are read off the same kind of recording. In a room with the echo the room's
// monitor holds the character's echo as well, so the user speaks into a sink of their own (`voice`)
// that a second loopback carries into the room: the user's own monitor tells when they start speaking,
// and `voice_delay` when that reaches the room.
//
// Header-only. Its users link nuvel_platform_audio for the recorder. The modules are unloaded when the
// room goes; a recorder's samples are read from any thread.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio/audio_endpoints.hpp"
#include "support/result.hpp"
#include "testing/child_process.hpp"
#include "testing/pulse_server.hpp"

namespace nuvel::testing {

// The speaker's output looped back into the microphone.
struct RoomEcho {
  int latency_ms = 40;
  // The microphone source's volume, as pactl takes it ("35%").
  std::string mic_volume = "35%";
  // False when the test carries the speaker into the room itself (testing/rough_room.hpp), with the
  // user's own sink still in place.
  bool loopback = true;
};

class VoiceRoom {
 public:
  static constexpr std::uint32_t kRate = 48000;

  static Result<VoiceRoom> create(std::optional<RoomEcho> echo = std::nullopt) {
    VoiceRoom room;
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(next_tag()++);
    room.room = "nuvel_room_" + tag;
    room.speaker = "nuvel_speaker_" + tag;
    room.mic = "nuvel_mic_" + tag;
    room.mic_description = "NuvelMic" + tag;
    room.speaker_description = "NuvelSpeaker" + tag;
    if (!room.load({"module-null-sink", "sink_name=" + room.room, "rate=48000", "channels=1",
                    "sink_properties=device.description=NuvelRoom" + tag}) ||
        !room.load({"module-remap-source", "source_name=" + room.mic, "master=" + room.room + ".monitor",
                    "rate=48000", "channels=1",
                    "source_properties=device.description=" + room.mic_description}) ||
        !room.load({"module-null-sink", "sink_name=" + room.speaker, "rate=48000", "channels=2",
                    "sink_properties=device.description=" + room.speaker_description})) {
      return fail("the room's sound server modules could not be loaded");
    }
    room.voice = room.room;
    if (echo) {
      room.voice = "nuvel_voice_" + tag;
      if (!room.load({"module-null-sink", "sink_name=" + room.voice, "rate=48000", "channels=1",
                      "sink_properties=device.description=NuvelVoice" + tag}) ||
          !room.load({"module-loopback", "source=" + room.voice + ".monitor", "sink=" + room.room,
                      "latency_msec=20", "source_dont_move=true", "sink_dont_move=true"})) {
        return fail("the user's voice could not be carried into the room");
      }
      if (!pactl({"set-source-volume", room.mic, echo->mic_volume}))
        return fail("the microphone's volume could not be set");
      if (echo->loopback &&
          !room.load({"module-loopback", "source=" + room.speaker + ".monitor", "sink=" + room.room,
                      "latency_msec=" + std::to_string(echo->latency_ms), "source_dont_move=true",
                      "sink_dont_move=true"})) {
        return fail("the speaker's loopback into the room could not be loaded");
      }
    }
    return room;
  }

  VoiceRoom(VoiceRoom&&) noexcept = default;
  VoiceRoom& operator=(VoiceRoom&&) noexcept = default;
  ~VoiceRoom() {
    // The loopback goes first: it holds the speaker's monitor and the room.
    while (!modules_.empty()) modules_.pop_back();
  }

  // Plays a WAV file as the user speaking; returns when it has played.
  Result<void> say(const std::filesystem::path& wav) const {
    auto child = ChildProcess::start(
        {"/usr/bin/paplay", {"--device=" + voice, "--latency-msec=20", wav.string()}, {}, false});
    if (!child) return fail("paplay: " + child.error().message);
    const auto status = child->wait_exit(std::chrono::seconds(60));
    if (!status || *status != ExitStatus::exited(0)) return fail("paplay failed");
    return {};
  }

  // `voice` is the sink the user speaks into: the room itself, or with the echo a sink of its own.
  std::string room, voice, speaker, mic, mic_description, speaker_description;

 private:
  VoiceRoom() = default;
  static int& next_tag() {
    static int tag = 0;
    return tag;
  }
  bool load(std::vector<std::string> arguments) {
    auto module = PulseModule::load(std::move(arguments));
    if (!module) return false;
    modules_.push_back(std::move(*module));
    return true;
  }
  std::vector<PulseModule> modules_;
};

// `text` spoken by espeak-ng into a mono 16-bit WAV file at `rate`, in its default voice or `voice` (such as
// "en+f3", another speaker than the character's).
inline Result<std::filesystem::path> spoken_wav(const std::filesystem::path& dir, const std::string& text,
                                                const std::string& name, std::uint32_t rate,
                                                const std::string& voice = {}) {
  const auto raw_wav = dir / (name + ".espeak.wav");
  const auto wav = dir / (name + ".wav");
  const auto run = [](std::string program, std::vector<std::string> arguments) -> bool {
    auto child = ChildProcess::start({std::move(program), std::move(arguments), {}, false});
    if (!child) return false;
    const auto status = child->wait_exit(std::chrono::seconds(60));
    return status && *status == ExitStatus::exited(0);
  };
  std::vector<std::string> speak{"-w", raw_wav.string()};
  if (!voice.empty()) speak.insert(speak.end(), {"-v", voice});
  speak.push_back(text);
  if (!run("/usr/bin/espeak-ng", std::move(speak))) return fail("espeak-ng failed");
  if (!run("/usr/bin/sox", {raw_wav.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                            "signed-integer", wav.string()})) {
    return fail("sox failed");
  }
  return wav;
}

// The samples of a mono 16-bit WAV file written by spoken_wav, past its 44-byte header.
inline std::vector<std::int16_t> wav_samples(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  const auto size = std::filesystem::file_size(wav);
  std::vector<std::int16_t> samples(size > 44 ? (size - 44) / 2 : 0);
  in.seekg(44);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return samples;
}

// A monitor's samples at 48 kHz (stereo folded into its first channel), each block dated by its arrival.
class MonitorRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBlock = VoiceRoom::kRate / 100;  // 10 ms
  // A 10 ms block sounds when its RMS is above -50 dBFS; the null sinks' monitors are exact zeros
  // otherwise.
  static constexpr double kSoundingMeanSquare = 32768.0 * 32768.0 * 1e-5;

  static Result<std::unique_ptr<MonitorRecorder>> open(const std::string& source, std::uint16_t channels) {
    std::unique_ptr<MonitorRecorder> recorder(new MonitorRecorder(channels));
    platform::audio::CaptureCallbacks callbacks;
    callbacks.on_data = [r = recorder.get()](const platform::audio::CaptureBlock& block,
                                             platform::audio::HeardAt) {
      const auto now = Clock::now();
      const auto& samples = std::get<std::span<const std::int16_t>>(block);
      std::lock_guard lock(r->mutex_);
      for (std::size_t i = 0; i < samples.size(); i += r->channels_) r->samples_.push_back(samples[i]);
      r->blocks_.push_back({now, r->samples_.size()});
    };
    auto opened = platform::audio::system_audio_endpoints()->open_capture(
        platform::audio::DeviceInfo{source, std::nullopt},
        platform::audio::StreamConfig{VoiceRoom::kRate, channels, platform::audio::SampleFormat::i16},
        std::move(callbacks));
    if (!opened) return fail("recording " + source + ": " + opened.error().message);
    recorder->stream_ = std::move(*opened);
    return recorder;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The first sounding 10 ms block at or after sample `from`, if one was recorded.
  std::optional<std::size_t> first_sounding(std::size_t from) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from / kBlock * kBlock; i + kBlock <= samples_.size(); i += kBlock)
      if (sounding_locked(i)) return i;
    return std::nullopt;
  }
  // The end of the first sounding stretch at or after `from` that `quiet` of silence follows.
  std::optional<std::size_t> end_of_sound(std::size_t from, std::chrono::milliseconds quiet) const {
    std::lock_guard lock(mutex_);
    const std::size_t needed = static_cast<std::size_t>(quiet.count()) * VoiceRoom::kRate / 1000;
    std::optional<std::size_t> end;
    for (std::size_t i = from / kBlock * kBlock; i + kBlock <= samples_.size(); i += kBlock) {
      if (sounding_locked(i)) {
        end = i + kBlock;
      } else if (end && i + kBlock - *end >= needed) {
        return end;
      }
    }
    return std::nullopt;
  }
  // The first sample at or after `from` from which the monitor holds only zeros for `quiet`.
  std::optional<std::size_t> silent_from(std::size_t from, std::chrono::milliseconds quiet) const {
    std::lock_guard lock(mutex_);
    const std::size_t needed = static_cast<std::size_t>(quiet.count()) * VoiceRoom::kRate / 1000;
    std::size_t start = from;
    for (std::size_t i = from; i < samples_.size(); ++i) {
      if (samples_[i] != 0) {
        start = i + 1;
      } else if (i + 1 - start >= needed) {
        return start;
      }
    }
    return std::nullopt;
  }
  // When sample `index` was heard: its block's arrival less the samples after it in the block; nothing
  // when it was not recorded yet.
  std::optional<Clock::time_point> time_of(std::size_t index) const {
    std::lock_guard lock(mutex_);
    const auto block = std::upper_bound(blocks_.begin(), blocks_.end(), index,
                                        [](std::size_t i, const Block& b) { return i < b.end; });
    if (block == blocks_.end()) return std::nullopt;
    return block->arrival - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                static_cast<double>(block->end - index) / VoiceRoom::kRate));
  }

 private:
  struct Block {
    Clock::time_point arrival;
    std::size_t end;  // one past its last sample
  };
  explicit MonitorRecorder(std::uint16_t channels) : channels_(channels) {}
  bool sounding_locked(std::size_t index) const {
    if (index + kBlock > samples_.size()) return false;
    double sum = 0.0;
    for (std::size_t i = index; i < index + kBlock; ++i)
      sum += static_cast<double>(samples_[i]) * samples_[i];
    return sum / kBlock > kSoundingMeanSquare;
  }

  std::uint16_t channels_;
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  std::vector<Block> blocks_;
  std::unique_ptr<platform::audio::AudioStream> stream_;
};

}  // namespace nuvel::testing

namespace nuvel::testing {

// How long the user's voice takes from its own monitor to the room's: the first sound of each at or after
// the given samples, which must be heard while nothing else sounds in the room. Nothing until both have
// sounded.
inline std::optional<std::chrono::steady_clock::duration> voice_delay(const MonitorRecorder& voice,
                                                                      std::size_t voice_from,
                                                                      const MonitorRecorder& room,
                                                                      std::size_t room_from) {
  const auto spoken = voice.first_sounding(voice_from);
  const auto heard = room.first_sounding(room_from);
  if (!spoken || !heard) return std::nullopt;
  const auto spoken_at = voice.time_of(*spoken);
  const auto heard_at = room.time_of(*heard);
  if (!spoken_at || !heard_at) return std::nullopt;
  return *heard_at - *spoken_at;
}

}  // namespace nuvel::testing
