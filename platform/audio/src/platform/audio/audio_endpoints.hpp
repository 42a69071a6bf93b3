// Audio endpoints: enumerating the capture and render devices, the default device of each direction, a
// device's default stream configuration, running capture and playback streams, and the master volume and
// mute state of an output device. On Windows WASAPI and the endpoint volume stand behind this interface; on
// Linux it is PulseAudio; tests use the fake of
// testing/doubles/platform/audio/.
//
// Threading: every AudioEndpoints operation may be called from any thread and may block briefly on the sound
// server. Stream callbacks run on the implementation's own audio thread, one call at a time per stream; they
// must not block, and must not destroy their own stream. Destroying a stream stops it: once the destructor
// has returned, none of its callbacks runs again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::audio {

enum class Direction { input, output };

// The device's native sample encoding; callers accept only some of them.
enum class SampleFormat { i16, f32, i32, u8, other };

// "i16", "f32", "i32", "u8" or "other".
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::i16;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// One endpoint. `id` is the implementation's stable key; `name` is the friendly name the user sees, absent
// when it could not be read.
struct DeviceInfo {
  std::string id;
  std::optional<std::string> name;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One captured block: interleaved samples in the format the stream was opened with.
using CaptureBlock = std::variant<std::span<const std::int16_t>, std::span<const float>>;

// When the first frame of a block is heard, on the steady clock, from the sound server's own timing: for
// a captured block, when that frame reached the microphone; for a render callback, when the first frame it
// fills will leave the speaker. Absent while the server has no timing for the stream yet (and in
// implementations that have none), so that a caller can tell a guess from a measurement.
using HeardAt = std::optional<std::chrono::steady_clock::time_point>;

struct CaptureCallbacks {
  std::function<void(const CaptureBlock&, HeardAt heard_at)> on_data;
  // The stream failed after it started; it delivers nothing more.
  std::function<void(std::string_view error)> on_error;
};

// Fills the front of the buffer with interleaved 16-bit samples at the stream's rate and channel count and
// returns how many it filled: fewer than asked when there is nothing more to play now, which lets the
// device run dry (and report it) rather than play made-up silence inside the speech.
using RenderCallback = std::function<std::size_t(std::span<std::int16_t> out, HeardAt heard_at)>;

struct PlaybackCallbacks {
  RenderCallback render;
  // The level the sound server gives the stream's samples on their way out, from 0 to 1 and above 1 where
  // amplified (the stream's own volume times its device's, zero while either is muted): once the server has
  // first reported it, and again whenever it changes. Never called by implementations that cannot tell.
  std::function<void(double level)> on_level;
  // The device played everything it was given and ran dry (once per dry spell).
  std::function<void()> on_underflow;
  // The stream failed after it started.
  std::function<void(std::string_view error)> on_error;
};

// The master volume of an output device: its level from 0 (silence) to 1 (the device's full scale; a
// device amplified past its full scale reads above 1) and its mute state.
struct VolumeState {
  double level = 0;
  bool muted = false;
  friend bool operator==(const VolumeState&, const VolumeState&) = default;
};

// How often a capture stream hands over its blocks. `prompt`: about every 20 ms, for audio that is listened
// to as it comes. `relaxed`: about every 100 ms, for a caller that only keeps the newest moments until it
// needs them; the stream then wakes its thread a fifth as often. A change applies from the next block or
// the one after.
enum class CapturePace { prompt, relaxed };

// A running stream; destroying it stops it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Capture streams start prompt. Any thread, the stream's own callbacks included; render streams and
  // implementations with one fixed pace ignore it.
  virtual void set_capture_pace(CapturePace) {}
};

// A render stream that is open on its device but does not pull yet, so that a failure to attach the pulling
// side can be told from a failure to open the device.
class PlaybackStream : public AudioStream {
 public:
  // Starts pulling through the callbacks.
  virtual Result<void> start(PlaybackCallbacks callbacks) = 0;
  // More audio may be there to play: pull now what the device has room for. Any thread; not from the
  // render callback.
  virtual void wake() = 0;
};

class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;

  // The devices of one direction in the system's order. Capture lists no loopback (monitor) endpoints.
  virtual Result<std::vector<DeviceInfo>> enumerate(Direction direction) = 0;

  // The system's default device of that direction; nothing when there is none.
  virtual Result<std::optional<DeviceInfo>> default_device(Direction direction) = 0;

  // The device's own (shared-mode) rate, channel count and sample format.
  virtual Result<StreamConfig> default_config(const DeviceInfo& device, Direction direction) = 0;

  // Starts capturing from the device in `config` (its format must be i16 or f32).
  virtual Result<std::unique_ptr<AudioStream>> open_capture(const DeviceInfo& device,
                                                            const StreamConfig& config,
                                                            CaptureCallbacks callbacks) = 0;

  // Opens a 16-bit render stream at `sample_rate` and `channels` on the device, not yet pulling.
  virtual Result<std::unique_ptr<PlaybackStream>> open_playback(const DeviceInfo& device,
                                                                std::uint32_t sample_rate,
                                                                std::uint16_t channels) = 0;

  // The output device's master volume as the system holds it now.
  virtual Result<VolumeState> output_volume(const DeviceInfo& device) = 0;
  // Sets the master level (0 to 1, the balance between channels kept); the mute state is not touched.
  virtual Result<void> set_output_level(const DeviceInfo& device, double level) = 0;
  virtual Result<void> set_output_muted(const DeviceInfo& device, bool muted) = 0;
};

// The process's sound system (PulseAudio here), made on first use and kept for the life of the process. Its
// connection to the server is made, and remade after a loss, at the first operation that needs it.
std::shared_ptr<AudioEndpoints> system_audio_endpoints();

}  // namespace nuvel::platform::audio
