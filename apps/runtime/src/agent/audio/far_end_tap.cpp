#include "agent/audio/far_end_tap.hpp"

#include <algorithm>
#include <utility>

namespace nuvel::runtime::audio {

RenderSource::RenderSource(std::unique_ptr<audio_out::SampleSource> inner,
                           util::Sender<RenderChunk> reference)
    : inner_(std::move(inner)),
      reference_(std::move(reference)),
      rate_(inner_->sample_rate()),
      channels_(inner_->channels()),
      chunk_(std::max<std::size_t>(std::size_t{rate_ / 100} * channels_, 1)) {
  buffer_.reserve(chunk_);
}

void RenderSource::send_chunk() {
  std::vector<std::int16_t> full;
  full.reserve(chunk_);
  full.swap(buffer_);
  (void)reference_.try_send(RenderChunk{std::move(full), rate_, channels_});
}

std::optional<std::int16_t> RenderSource::next() {
  const auto sample = inner_->next();
  if (sample) {
    buffer_.push_back(*sample);
    if (buffer_.size() >= chunk_) send_chunk();
  } else if (!buffer_.empty()) {
    send_chunk();
  }
  return sample;
}

}  // namespace nuvel::runtime::audio
