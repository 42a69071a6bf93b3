// The speaker's playback queue: plays appended sources one after another, converting each source's rate
// and channel count to the device's (linear interpolation; channels duplicated or averaged), and fills
// silence when nothing is queued. A source leaves the queue, and is destroyed, once it has yielded its end.
//
// Threading: render is called by the audio layer's playback thread; append, queued_sources and clear by
// the output thread. One mutex guards the sources; render holds it while it fills one device buffer, so it
// never waits for long and never waits on anything else. Destroying sources (clear, or the queue itself)
// must not happen while the device still pulls: stop the stream first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/audio/output_sources.hpp"

namespace nuvel::runtime::audio_out {

class PlaybackQueue {
 public:
  PlaybackQueue(std::uint32_t device_rate, std::uint16_t device_channels);

  void append(std::unique_ptr<SampleSource> source);
  // Sources not yet played to their end, the one playing included.
  std::size_t queued_sources() const;
  void clear();

  // Fills `out` (interleaved at the device's rate and channels).
  void render(std::span<std::int16_t> out);

  std::uint32_t device_rate() const { return rate_; }
  std::uint16_t device_channels() const { return channels_; }

 private:
  // Where the current source stands when it must be converted.
  struct Conversion {
    std::vector<float> earlier;
    std::vector<float> later;
    bool has_later = false;
    double position = 0.0;
    bool primed = false;
  };

  bool read_frame(SampleSource& source, std::vector<float>& frame);
  // One device frame from the front source; false when no source has anything left.
  bool next_frame(std::span<std::int16_t> frame);
  void drop_front();

  const std::uint32_t rate_;
  const std::uint16_t channels_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<SampleSource>> sources_;
  Conversion conversion_;
};

}  // namespace nuvel::runtime::audio_out
