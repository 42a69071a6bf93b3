// A simulated room between the character's loudspeaker and the user's microphone, for the echo tests: the
// played audio comes back after a direct-path delay and two weaker reflections, through a small speaker
// that loses the low end, at a chosen level, over the microphone's own noise floor. All at 16 kHz, before
// the microphone gain (audio_in's fixed gain is applied by mic_signal).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "agent/audio/audio_in/input.hpp"

namespace nuvel::runtime::test_support {

struct RoomSetup {
  // From the sample the speaker plays to the microphone hearing it, as the echo canceller sees the two.
  int delay_ms = 40;
  // The echo's speech level at the microphone (RMS over its active frames), in dBFS.
  double echo_dbfs = -30.0;

  std::string name() const {
    return std::to_string(delay_ms) + " ms, " + std::to_string(static_cast<int>(echo_dbfs)) + " dBFS";
  }
};

// RMS over the 10 ms frames that carry sound (above a hundredth of the mean energy), in dBFS.
inline double active_dbfs(std::span<const std::int16_t> samples) {
  constexpr std::size_t kFrame = 160;
  std::vector<double> energies;
  double total = 0.0;
  for (std::size_t start = 0; start + kFrame <= samples.size(); start += kFrame) {
    double e = 0.0;
    for (std::size_t i = 0; i < kFrame; ++i)
      e += static_cast<double>(samples[start + i]) * samples[start + i];
    energies.push_back(e / kFrame);
    total += e / kFrame;
  }
  if (energies.empty() || total <= 0.0) return -200.0;
  const double floor = total / static_cast<double>(energies.size()) / 100.0;
  double sum = 0.0;
  std::size_t count = 0;
  for (double e : energies) {
    if (e < floor) continue;
    sum += e;
    ++count;
  }
  return 10.0 * std::log10(sum / static_cast<double>(count) / (32768.0 * 32768.0));
}

inline std::vector<double> scaled_to(std::span<const std::int16_t> samples, double dbfs) {
  const double gain = std::pow(10.0, (dbfs - active_dbfs(samples)) / 20.0);
  std::vector<double> out(samples.begin(), samples.end());
  for (double& x : out) x *= gain;
  return out;
}

class SimulatedRoom {
 public:
  explicit SimulatedRoom(RoomSetup setup) : setup_(setup) {}

  // What the microphone hears of `played` (16 kHz): as long as `played` plus the room's tail.
  std::vector<double> echo_of(std::span<const std::int16_t> played) const {
    // A first-order high-pass near 200 Hz: the small speaker.
    std::vector<double> speaker(played.size());
    const double a = 1.0 / (1.0 + 2.0 * M_PI * 200.0 / 16000.0);
    double previous_in = 0.0;
    double previous_out = 0.0;
    for (std::size_t i = 0; i < played.size(); ++i) {
      previous_out = a * (previous_out + played[i] - previous_in);
      previous_in = played[i];
      speaker[i] = previous_out;
    }
    const std::size_t direct = static_cast<std::size_t>(setup_.delay_ms) * 16;
    struct Path {
      std::size_t delay;
      double gain;
    };
    // The direct path, a reflection off the desk 7 ms later and one off the wall 23 ms later.
    const Path paths[] = {{direct, 1.0}, {direct + 112, 0.5}, {direct + 368, -0.3}};
    std::vector<double> heard(played.size() + direct + 368 + 1, 0.0);
    for (const auto& path : paths) {
      for (std::size_t i = 0; i < speaker.size(); ++i) heard[i + path.delay] += path.gain * speaker[i];
    }
    std::vector<std::int16_t> measured(heard.size());
    std::transform(heard.begin(), heard.end(), measured.begin(),
                   [](double x) { return static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0)); });
    const double gain = std::pow(10.0, (setup_.echo_dbfs - active_dbfs(measured)) / 20.0);
    for (double& x : heard) x *= gain;
    return heard;
  }

  const RoomSetup& setup() const { return setup_; }

 private:
  RoomSetup setup_;
};

// The microphone's signal: what it hears plus its own noise floor (about -66 dBFS), through audio_in's
// fixed gain, clamped to 16 bits.
inline std::vector<std::int16_t> mic_signal(const std::vector<double>& heard, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, -66.0 / 20.0));
  std::vector<std::int16_t> out(heard.size());
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const double value = (heard[i] + noise(random)) * static_cast<double>(audio_in::kMicGain);
    out[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
  }
  return out;
}

}  // namespace nuvel::runtime::test_support
