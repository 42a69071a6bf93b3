// A simulated room between the character's loudspeaker and the user's microphone, for the echo tests: the
// played audio comes back after a direct-path delay and two weaker reflections, through a small speaker
// that loses the low end, at a chosen level, over the microphone's own noise floor. A rough room adds what
// living rooms have: a reverberant tail (a decaying noise the echo is convolved with), a speaker volume
// the user turns up and down again while the character speaks, and a pink noise floor. All at 16 kHz,
// before the microphone gain (audio_in's fixed gain is applied by mic_signal).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "agent/audio/audio_in/input.hpp"
#include "testing/sound_levels.hpp"

namespace nuvel::runtime::test_support {

struct RoomSetup {
  // From the sample the speaker plays to the microphone hearing it, as the echo canceller sees the two.
  int delay_ms = 40;
  // The echo's speech level at the microphone (RMS over its active frames), in dBFS.
  double echo_dbfs = -30.0;
  // The reverberation time (to -60 dB) of the room's tail; none at 0.
  double rt60_s = 0.0;

  std::string name() const {
    std::string n =
        std::to_string(delay_ms) + " ms, " + std::to_string(static_cast<int>(echo_dbfs)) + " dBFS";
    if (rt60_s > 0.0) n += ", RT60 " + std::to_string(static_cast<int>(rt60_s * 1000.0)) + " ms";
    return n;
  }
};

// The full linear convolution of `x` with `kernel`, by FFT (a tail of a second and a half is 24,000 taps).
inline std::vector<double> convolved(const std::vector<double>& x, const std::vector<double>& kernel) {
  if (x.empty() || kernel.empty()) return {};
  const std::size_t length = x.size() + kernel.size() - 1;
  std::size_t n = 1;
  while (n < length) n <<= 1U;
  using Complex = std::complex<double>;
  const auto fft = [n](std::vector<Complex>& a, bool inverse) {
    for (std::size_t i = 1, j = 0; i < n; ++i) {
      std::size_t bit = n >> 1U;
      for (; (j & bit) != 0; bit >>= 1U) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1U) {
      const double angle = 2.0 * M_PI / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
      const Complex step(std::cos(angle), std::sin(angle));
      for (std::size_t i = 0; i < n; i += len) {
        Complex w(1.0, 0.0);
        for (std::size_t k = 0; k < len / 2; ++k) {
          const Complex u = a[i + k];
          const Complex v = a[i + k + len / 2] * w;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
          w *= step;
        }
      }
    }
  };
  std::vector<Complex> a(n);
  std::vector<Complex> b(n);
  std::copy(x.begin(), x.end(), a.begin());
  std::copy(kernel.begin(), kernel.end(), b.begin());
  fft(a, false);
  fft(b, false);
  for (std::size_t i = 0; i < n; ++i) a[i] *= b[i];
  fft(a, true);
  std::vector<double> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = a[i].real() / static_cast<double>(n);
  return out;
}

// Pink noise at an RMS of `dbfs`, `count` samples.
inline std::vector<double> pink_noise(std::size_t count, double dbfs, std::uint32_t seed) {
  testing::PinkNoise pink(seed);
  std::vector<double> out(count);
  double sum = 0.0;
  for (double& y : out) {
    y = pink.next();
    sum += y * y;
  }
  const double rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 1.0;
  const double gain = 32768.0 * std::pow(10.0, dbfs / 20.0) / rms;
  for (double& y : out) y *= gain;
  return out;
}

// RMS over the 10 ms frames that carry sound, in dBFS.
inline double active_dbfs(std::span<const std::int16_t> samples) {
  return testing::active_dbfs(samples, 16000);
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

  // What the microphone hears of `played` (16 kHz): as long as `played` plus the room's tail. `volume`, when
  // given, is the speaker's volume for each played sample (a linear gain, 1 where it ends): the level of the
  // echo is set at a volume of 1.
  std::vector<double> echo_of(std::span<const std::int16_t> played,
                              std::span<const double> volume = {}) const {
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
    std::vector<double> heard = through_room(speaker);
    std::vector<std::int16_t> measured(heard.size());
    std::transform(heard.begin(), heard.end(), measured.begin(),
                   [](double x) { return static_cast<std::int16_t>(std::clamp(x, -32768.0, 32767.0)); });
    const double gain = std::pow(10.0, (setup_.echo_dbfs - active_dbfs(measured)) / 20.0);
    if (!volume.empty()) {
      for (std::size_t i = 0; i < speaker.size(); ++i) speaker[i] *= i < volume.size() ? volume[i] : 1.0;
      heard = through_room(speaker);
    }
    for (double& x : heard) x *= gain;
    return heard;
  }

  const RoomSetup& setup() const { return setup_; }

 private:
  std::vector<double> through_room(const std::vector<double>& speaker) const {
    const std::size_t direct = static_cast<std::size_t>(setup_.delay_ms) * 16;
    if (setup_.rt60_s > 0.0) return convolved(speaker, tail_kernel(direct));
    struct Path {
      std::size_t delay;
      double gain;
    };
    // The direct path, a reflection off the desk 7 ms later and one off the wall 23 ms later.
    const Path paths[] = {{direct, 1.0}, {direct + 112, 0.5}, {direct + 368, -0.3}};
    std::vector<double> heard(speaker.size() + direct + 368 + 1, 0.0);
    for (const auto& path : paths) {
      for (std::size_t i = 0; i < speaker.size(); ++i) heard[i + path.delay] += path.gain * speaker[i];
    }
    return heard;
  }
  // The same paths followed by a diffuse tail from 10 ms after the direct sound on: noise whose level falls
  // by 60 dB over the reverberation time, its energy growing with that time (a hall returns more of the
  // sound than a furnished room: as much as the direct path at half a second).
  std::vector<double> tail_kernel(std::size_t direct) const {
    const auto length = static_cast<std::size_t>(setup_.rt60_s * 16000.0);
    std::vector<double> kernel(direct + 160 + length, 0.0);
    kernel[direct] += 1.0;
    kernel[direct + 112] += 0.5;
    kernel[direct + 368] += -0.3;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    double energy = 0.0;
    std::vector<double> tail(length);
    for (std::size_t i = 0; i < length; ++i) {
      tail[i] = noise(random) * std::pow(10.0, -3.0 * static_cast<double>(i) / 16000.0 / setup_.rt60_s);
      energy += tail[i] * tail[i];
    }
    const double scale = std::sqrt(1.34 * setup_.rt60_s / 0.5 / energy);
    for (std::size_t i = 0; i < length; ++i) kernel[direct + 160 + i] += tail[i] * scale;
    return kernel;
  }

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
