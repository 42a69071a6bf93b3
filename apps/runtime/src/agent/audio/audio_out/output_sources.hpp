// The playback sources of speech output and the state they publish: each block handed to the speaker is
// pulled, sample by sample, through MeteredSource (the lip-sync meter) around RenderSource (the far-end
// reference tap, echo.hpp) around QueuedPcmSource (the block's samples and its stream's counters).
// PlaybackState holds the stream generations and the latest mouth values.
//
// Threading: the sources are built on the output thread and then pulled only by the audio layer's playback
// thread. PlaybackState is shared by the handle, the output thread, the meter and the session behind one
// mutex, held for a few field operations; the pull path takes it once at a source's first sample and once
// per 20 ms window. The stream counters are atomics shared by every block of a stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/channel.hpp"

namespace nuvel::runtime::audio_out {

// What the output thread reports, each naming the stream by its turn id.
enum class PlaybackEventKind {
  first_audible,      // the stream's first sample has been played
  playback_complete,  // the stream was finished and everything handed over has been played
  underrun,           // the device ran dry while the stream is still open
  stream_silenced,    // a stop took effect
  device_failed,      // the speaker could not be opened, or it stopped consuming audio (see message)
};

struct PlaybackEvent {
  PlaybackEventKind kind = PlaybackEventKind::first_audible;
  std::string turn_id;
  std::string message;  // device_failed only
  friend bool operator==(const PlaybackEvent&, const PlaybackEvent&) = default;
};

class PlaybackState {
 public:
  // A new generation for a stream about to begin, registered as pending.
  std::uint64_t register_generation();
  // No active generation, no pending ones, both mouth values 0; the generation counter keeps its value.
  void clear();
  // As clear, but `generation` stays pending if it was.
  void retain_only(std::uint64_t generation);
  void remove_pending(std::uint64_t generation);
  // At a source's first sample: true (audible) when the generation is active already or was pending and
  // has now become active with the mouth values reset.
  bool activate(std::uint64_t generation);
  // Takes effect only while `generation` is active; non-finite values count as 0.
  void set_meter(std::uint64_t generation, float mouth_open, float mouth_form);
  // (mouth open, mouth form).
  std::pair<float, float> meter() const;

  std::optional<std::uint64_t> active_generation() const;
  std::set<std::uint64_t> pending_generations() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> active_;
  std::set<std::uint64_t> pending_;
  std::uint64_t counter_ = 0;
  float mouth_open_ = 0.0f;
  float mouth_form_ = 0.0f;
};

// One pull-based source of interleaved 16-bit samples.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // The next sample, or nothing at the end.
  virtual std::optional<std::int16_t> next() = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::uint16_t channels() const = 0;
};

// Shared by every block of one stream.
struct StreamProgress {
  std::atomic<std::uint64_t> played_samples{0};
  std::atomic<bool> started{false};
};

// Lowers a counter by `amount`, stopping at 0, without losing concurrent updates.
void subtract_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount);

class QueuedPcmSource : public SampleSource {
 public:
  QueuedPcmSource(std::vector<std::int16_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                  std::string turn_id, util::Sender<PlaybackEvent> events,
                  std::shared_ptr<std::atomic<std::uint64_t>> queued_samples,
                  std::shared_ptr<StreamProgress> progress);
  std::optional<std::int16_t> next() override;
  std::uint32_t sample_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }

 private:
  std::vector<std::int16_t> samples_;
  std::size_t position_ = 0;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::string turn_id_;
  util::Sender<PlaybackEvent> events_;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_;
  std::shared_ptr<StreamProgress> progress_;
};

// The lip-sync meter: every 20 ms of played frames it turns the window's level, zero crossings and
// roughness into smoothed mouth open and mouth form values and publishes them under its generation.
class MeteredSource : public SampleSource {
 public:
  MeteredSource(std::unique_ptr<SampleSource> inner, std::shared_ptr<PlaybackState> state,
                std::uint64_t generation);
  ~MeteredSource() override;
  MeteredSource(const MeteredSource&) = delete;
  MeteredSource& operator=(const MeteredSource&) = delete;

  std::optional<std::int16_t> next() override;
  std::uint32_t sample_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }

  std::uint64_t frame_size() const { return frame_size_; }
  std::uint64_t window_frames() const { return window_frames_; }
  // This source's own smoothed values.
  float mouth_open() const { return mouth_open_; }
  float mouth_form() const { return mouth_form_; }

 private:
  void add_sample(std::int16_t sample);
  void close_window();
  void handle_end();

  std::unique_ptr<SampleSource> inner_;
  std::shared_ptr<PlaybackState> state_;
  std::uint64_t generation_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::uint64_t frame_size_;
  std::uint64_t window_frames_;
  double frame_sum_ = 0.0;
  std::uint64_t frame_count_ = 0;
  std::uint64_t frames_ = 0;
  double energy_ = 0.0;
  double difference_energy_ = 0.0;
  std::uint64_t difference_count_ = 0;
  std::uint64_t crossings_ = 0;
  std::optional<float> previous_frame_;
  int last_sign_ = 0;
  float mouth_open_ = 0.0f;
  float mouth_form_ = 0.0f;
  bool first_sample_seen_ = false;
  bool audible_ = false;
  bool end_handled_ = false;
};

}  // namespace nuvel::runtime::audio_out
