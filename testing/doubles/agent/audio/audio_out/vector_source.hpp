// A sample source over a plain block of samples, for tests of what reads sources.
//
// Threading: read on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "agent/audio/audio_out/output_sources.hpp"

namespace nuvel::runtime::audio_out {

class VectorSource : public SampleSource {
 public:
  VectorSource(std::vector<std::int16_t> samples, std::uint32_t rate, std::uint16_t channels)
      : samples_(std::move(samples)), rate_(rate), channels_(channels) {}
  std::optional<std::int16_t> next() override {
    if (position_ >= samples_.size()) return std::nullopt;
    return samples_[position_++];
  }
  std::uint32_t sample_rate() const override { return rate_; }
  std::uint16_t channels() const override { return channels_; }

 private:
  std::vector<std::int16_t> samples_;
  std::size_t position_ = 0;
  std::uint32_t rate_;
  std::uint16_t channels_;
};

}  // namespace nuvel::runtime::audio_out
