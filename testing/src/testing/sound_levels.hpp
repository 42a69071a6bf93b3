// Levels of test sounds: pink noise made as it is needed (a room's noise floor) and the speech level of a
// recording. Pure helpers for test code; a generator belongs to one thread at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace nuvel::testing {

// Pink noise (-3 dB an octave): Kellet's filter of white noise, one sample at a time. Its RMS is about 3.3
// for white noise of RMS 1; callers scale it to the level they want.
class PinkNoise {
 public:
  explicit PinkNoise(std::uint32_t seed) : random_(seed) {}

  double next() {
    const double w = white_(random_);
    b0_ = 0.99886 * b0_ + w * 0.0555179;
    b1_ = 0.99332 * b1_ + w * 0.0750759;
    b2_ = 0.96900 * b2_ + w * 0.1538520;
    b3_ = 0.86650 * b3_ + w * 0.3104856;
    b4_ = 0.55000 * b4_ + w * 0.5329522;
    b5_ = -0.7616 * b5_ - w * 0.0168980;
    const double y = b0_ + b1_ + b2_ + b3_ + b4_ + b5_ + b6_ + w * 0.5362;
    b6_ = w * 0.115926;
    return y;
  }

 private:
  std::mt19937 random_;
  std::normal_distribution<double> white_{0.0, 1.0};
  double b0_ = 0.0, b1_ = 0.0, b2_ = 0.0, b3_ = 0.0, b4_ = 0.0, b5_ = 0.0, b6_ = 0.0;
};

// The RMS over the 10 ms frames that carry sound (above a hundredth of the mean energy), in dBFS; -200
// for silence. `rate` sets the frame's length.
inline double active_dbfs(std::span<const std::int16_t> samples, std::uint32_t rate) {
  const std::size_t frame = rate / 100;
  std::vector<double> energies;
  double total = 0.0;
  for (std::size_t start = 0; frame > 0 && start + frame <= samples.size(); start += frame) {
    double e = 0.0;
    for (std::size_t i = 0; i < frame; ++i) e += static_cast<double>(samples[start + i]) * samples[start + i];
    energies.push_back(e / static_cast<double>(frame));
    total += e / static_cast<double>(frame);
  }
  if (energies.empty() || total <= 0.0) return -200.0;
  const double floor = total / static_cast<double>(energies.size()) / 100.0;
  double sum = 0.0;
  std::size_t count = 0;
  for (const double e : energies) {
    if (e < floor) continue;
    sum += e;
    ++count;
  }
  return 10.0 * std::log10(sum / static_cast<double>(count) / (32768.0 * 32768.0));
}

}  // namespace nuvel::testing
