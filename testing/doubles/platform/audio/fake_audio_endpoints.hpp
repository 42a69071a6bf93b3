// A scripted sound system for unit tests: devices, defaults and failures are set by the test, and the test
// itself plays the audio thread, delivering capture blocks and pulling playback samples when it wants.
// A device that is never pulled is a stalled speaker.
//
// Threading: every member is guarded by one mutex, held also while a stream callback runs, so a stream's
// callbacks never overlap its destruction. Callbacks must not call back into the fake.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_endpoints.hpp"

namespace nuvel::platform::audio {

struct FakeDevice {
  DeviceInfo info;
  StreamConfig config;
  // Errors the next operations on the device give; empty for success.
  std::string config_error;
  std::string open_error;
  std::string start_error;
  // The output's master volume, the error its volume calls give, and whether it ignores changes (as a
  // device whose volume is fixed does).
  VolumeState volume{1.0, false};
  std::string volume_error = {};
  bool volume_fixed = false;
};

class FakeAudioEndpoints : public AudioEndpoints {
 public:
  struct Script {
    std::vector<FakeDevice> inputs;
    std::vector<FakeDevice> outputs;
    std::optional<std::string> default_input_id;
    std::optional<std::string> default_output_id;
    std::string enumeration_error;
    // The error default_device gives; empty for success.
    std::string default_error = {};
  };

  explicit FakeAudioEndpoints(Script script);

  // Replaces the script; streams already open stay as they are.
  void set_script(Script script);

  // Capture: delivers one block to every running capture stream; false when none runs.
  bool deliver_capture(const CaptureBlock& block, HeardAt heard_at = std::nullopt);
  // Reports a failure on every running capture stream.
  void fail_capture(std::string_view error);
  // Playback: pulls `samples` interleaved samples from the newest started playback stream (silence after
  // what it filled); nothing when none has started. A pull the stream cannot fill is an underflow,
  // reported once until a pull is filled again.
  std::optional<std::vector<std::int16_t>> pull_playback(std::size_t samples,
                                                         HeardAt heard_at = std::nullopt);

  std::size_t open_capture_streams() const;
  // The pace the newest running capture stream was last set to; nothing when none runs.
  std::optional<CapturePace> capture_pace() const;
  std::size_t open_playback_streams() const;
  // Device ids in the order streams were opened on them, every direction.
  std::vector<std::string> opened_device_ids() const;
  // The format the newest playback stream was opened with.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> last_playback_format() const;

  Result<std::vector<DeviceInfo>> enumerate(Direction direction) override;
  Result<std::optional<DeviceInfo>> default_device(Direction direction) override;
  Result<StreamConfig> default_config(const DeviceInfo& device, Direction direction) override;
  Result<std::unique_ptr<AudioStream>> open_capture(const DeviceInfo& device, const StreamConfig& config,
                                                    CaptureCallbacks callbacks) override;
  Result<std::unique_ptr<PlaybackStream>> open_playback(const DeviceInfo& device, std::uint32_t sample_rate,
                                                        std::uint16_t channels) override;
  Result<VolumeState> output_volume(const DeviceInfo& device) override;
  Result<void> set_output_level(const DeviceInfo& device, double level) override;
  Result<void> set_output_muted(const DeviceInfo& device, bool muted) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nuvel::platform::audio
