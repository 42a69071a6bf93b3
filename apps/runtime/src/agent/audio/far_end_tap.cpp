/*
 * Hands each sample of the inner source on unchanged while gathering a scaled copy in buffer_. A
 * full buffer, or the end of the inner source, sends the copy off as one chunk, stamped with the
 * date and level taken at its first sample.
 */
#include "agent/audio/far_end_tap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvel::runtime::audio {

// Rate and channels are read from the member inner_, which is initialised first; the parameter is
// already moved from. At 48000 Hz stereo a chunk is 480 × 2 = 960 samples.
RenderSource::RenderSource(std::unique_ptr<audio_out::SampleSource> inner,
                           util::Sender<RenderChunk> reference,
                           std::shared_ptr<const audio_out::PlayClock> clock)
    : inner_(std::move(inner)),
      reference_(std::move(reference)),
      rate_(inner_->sample_rate()),
      channels_(inner_->channels()),
      chunk_(std::max<std::size_t>(std::size_t{rate_ / 100} * channels_, 1)),
      clock_(std::move(clock)) {
  buffer_.reserve(chunk_);
}

void RenderSource::send_chunk() {
  std::vector<std::int16_t> full;
  full.reserve(chunk_);
  // The swap leaves buffer_ empty with room for a whole chunk, so filling it does not reallocate.
  full.swap(buffer_);
  (void)reference_.try_send(
      RenderChunk{std::move(full), rate_, channels_, buffer_heard_at_, level_reported_, level_});
  buffer_heard_at_.reset();
}

std::optional<std::int16_t> RenderSource::next() {
  const auto sample = inner_->next();
  if (sample) {
    if (buffer_.empty() && clock_) {
      buffer_heard_at_ = clock_->heard_now;
      // The flag is loaded before the level, the reverse of set_level's stores, so a true flag
      // means a reported level is there to read.
      level_reported_ = clock_->level_reported.load();
      level_ = level_reported_ ? clock_->level.load() : 1.0;
    }
    // The reference is what leaves the speaker: at the level the sound server plays it at.
    buffer_.push_back(level_ == 1.0 ? *sample
                                    : static_cast<std::int16_t>(std::clamp(std::lround(*sample * level_),
                                                                           long{-32768}, long{32767})));
    if (buffer_.size() >= chunk_) send_chunk();
  } else if (!buffer_.empty()) {
    // The tail goes out shorter than a full chunk. Further calls after the end find the buffer
    // empty and send nothing.
    send_chunk();
  }
  return sample;
}

}  // namespace nuvel::runtime::audio
