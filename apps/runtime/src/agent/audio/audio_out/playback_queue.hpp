// The speaker's playback queue: plays appended sources one after another, converting their rate and
// channel count to the device's (linear interpolation; channels duplicated or averaged). The conversion
// runs on across source boundaries, so a stream handed over in many blocks plays as one signal, without a
// restart (and a lost fraction of a sample) at each block. When nothing is queued it gives nothing, so the
// device can tell that it ran dry. A source leaves the queue, and is destroyed, once it has yielded its end.
//
// Threading: render is called by the audio layer's playback thread; append, queued_sources and clear by
// the output thread. One mutex guards the sources; render holds it while it fills one device buffer, so it
// never waits for long and never waits on anything else. Destroying sources (clear, or the queue itself)
// must not happen while the device still pulls: stop the stream first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/audio/audio_out/output_sources.hpp"
#include "platform/audio/audio_endpoints.hpp"

namespace nuvel::runtime::audio_out {

// When the sample a source yields now will be heard: the playback queue sets it for every device frame it
// fills, from the date the device gave the buffer, and the sources it pulls read it (on the playback
// thread, inside the queue's render). Absent while the device gives no dates.
// With it, the level the sound server gives what the queue plays on its way to the speaker (its stream's
// volume and its device's), once the device has reported one: the speaker's volume control moved.
struct PlayClock {
  platform::audio::HeardAt heard_now;
  std::atomic<double> level{1.0};
  std::atomic<bool> level_reported{false};
};

class PlaybackQueue {
 public:
  PlaybackQueue(std::uint32_t device_rate, std::uint16_t device_channels);

  void append(std::unique_ptr<SampleSource> source);
  // Sources not yet played to their end, the one playing included.
  std::size_t queued_sources() const;
  void clear();

  // Fills the front of `out` (interleaved at the device's rate and channels) with what is queued and
  // returns the number of samples filled, whole device frames; the rest is silence. While padding is on
  // the silence counts as filled: before a stream's audio starts, and while it gathers again after the
  // device ran dry, the device is kept playing (a sound server that ran dry skips ahead when audio comes
  // back, and the first of it is lost to a sink's monitor).
  // `heard_at` dates the buffer's first frame (see PlayClock).
  std::size_t render(std::span<std::int16_t> out, platform::audio::HeardAt heard_at = std::nullopt);
  // The clock the sources of this queue read.
  std::shared_ptr<const PlayClock> play_clock() const { return clock_; }
  void pad_with_silence(bool pad) { pad_.store(pad); }
  // The device's report of the level it plays at (see PlayClock); any thread.
  void set_level(double level) {
    clock_->level.store(level);
    clock_->level_reported.store(true);
  }

  std::uint32_t device_rate() const { return rate_; }
  std::uint16_t device_channels() const { return channels_; }

 private:
  // Where the conversion stands: the two source frames around the next output frame and its position
  // between them, in source frames. It outlives the sources it reads.
  struct Conversion {
    std::vector<float> earlier;
    std::vector<float> later;
    bool has_earlier = false;
    bool has_later = false;
    double position = 0.0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
  };

  // The next frame of the queued sources, dropping those that ended; false when none has one now.
  bool read_frame(std::vector<float>& frame);
  // One device frame from the front source; false when no source has anything left.
  bool next_frame(std::span<std::int16_t> frame);
  void drop_front();

  const std::uint32_t rate_;
  const std::uint16_t channels_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<SampleSource>> sources_;
  Conversion conversion_;
  std::atomic<bool> pad_{true};
  std::shared_ptr<PlayClock> clock_ = std::make_shared<PlayClock>();
};

}  // namespace nuvel::runtime::audio_out
