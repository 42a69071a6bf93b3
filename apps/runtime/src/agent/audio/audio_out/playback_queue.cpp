/*
 * Fills device buffers frame by frame from a list of sources. Each render call holds the mutex and
 * asks next_frame for one device frame at a time; next_frame gets source frames through
 * read_frame, which also removes sources that have run out. The three private helpers take no lock
 * themselves, so they may run only under render's. Between calls, conversion_ keeps the last
 * source frames and the position between them, so one buffer carries on where the previous one
 * stopped.
 */
#include "agent/audio/audio_out/playback_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace nuvel::runtime::audio_out {

namespace {

std::int16_t to_i16(float value) {
  return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

}  // namespace

// Zero is raised to 1 for both: rate_ is a divisor, and render steps by channels_, so a zero width
// would never advance.
PlaybackQueue::PlaybackQueue(std::uint32_t device_rate, std::uint16_t device_channels)
    : rate_(std::max<std::uint32_t>(device_rate, 1)),
      channels_(std::max<std::uint16_t>(device_channels, 1)) {}

void PlaybackQueue::append(std::unique_ptr<SampleSource> source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
}

std::size_t PlaybackQueue::queued_sources() const {
  std::lock_guard lock(mutex_);
  return sources_.size();
}

void PlaybackQueue::clear() {
  // Declared outside the locked block so that the sources are destroyed after the mutex is
  // released.
  std::deque<std::unique_ptr<SampleSource>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(sources_);
    conversion_ = Conversion();
  }
}

void PlaybackQueue::drop_front() { sources_.pop_front(); }

bool PlaybackQueue::read_frame(std::vector<float>& frame) {
  while (!sources_.empty()) {
    SampleSource& source = *sources_.front();
    const std::size_t width = std::max<std::uint16_t>(source.channels(), 1);
    if (source.sample_rate() != conversion_.rate || width != conversion_.channels) {
      // Another format starts afresh: what was converted of the previous one is finished.
      conversion_ = Conversion();
      conversion_.rate = source.sample_rate();
      conversion_.channels = static_cast<std::uint16_t>(width);
    }
    frame.assign(width, 0.0f);
    std::size_t got = 0;
    for (; got < width; ++got) {
      const auto sample = source.next();
      if (!sample) break;
      frame[got] = *sample;
    }
    if (got == width) return true;
    drop_front();
    if (got > 0) return true;  // a frame cut short plays with silence in its missing channels
  }
  return false;
}

bool PlaybackQueue::next_frame(std::span<std::int16_t> frame) {
  auto& conv = conversion_;
  if (!sources_.empty() && sources_.front()->sample_rate() == rate_ &&
      std::max<std::uint16_t>(sources_.front()->channels(), 1) == channels_ && !conv.has_earlier) {
    // The common case is copied sample for sample, so what plays is exactly what was queued.
    std::vector<float>& f = conv.later;
    if (!read_frame(f)) return false;
    for (std::size_t c = 0; c < frame.size(); ++c) frame[c] = to_i16(f[c]);
    return true;
  }
  if (!conv.has_earlier) {
    if (!read_frame(conv.earlier)) return false;
    conv.has_earlier = true;
    conv.has_later = read_frame(conv.later);
    conv.position = 0.0;
  }
  while (conv.position >= 1.0) {
    // The output has passed the earlier frame: it needs the later one, which may have arrived since.
    if (!conv.has_later) {
      conv.has_later = read_frame(conv.later);
      // Position and earlier frame stay as they are here, so a block appended later continues from
      // this point.
      if (!conv.has_later) return false;
    }
    conv.position -= 1.0;
    conv.earlier.swap(conv.later);
    conv.has_later = read_frame(conv.later);
  }
  const auto fraction = static_cast<float>(conv.position);
  for (std::size_t c = 0; c < frame.size(); ++c) {
    auto channel_value = [&](const std::vector<float>& f) {
      if (f.size() == frame.size()) return f[c];
      if (f.size() == 1) return f[0];
      if (frame.size() == 1) {
        float sum = 0.0f;
        for (float v : f) sum += v;
        return sum / static_cast<float>(f.size());
      }
      return f[c % f.size()];
    };
    const float a = channel_value(conv.earlier);
    const float b = conv.has_later ? channel_value(conv.later) : a;
    frame[c] = to_i16(a + (b - a) * fraction);
  }
  // The step is source frames per device frame: 24000 Hz into 48000 Hz gives 0.5, so every second
  // output lies halfway between two source frames.
  conv.position += static_cast<double>(conv.rate) / static_cast<double>(rate_);
  return true;
}

std::size_t PlaybackQueue::render(std::span<std::int16_t> out, platform::audio::HeardAt heard_at) {
  std::lock_guard lock(mutex_);
  const std::size_t width = channels_;
  std::size_t offset = 0;
  for (std::uint64_t frame = 0; offset + width <= out.size(); offset += width, ++frame) {
    if (heard_at) {
      // Set before the pull, because sources read it while they yield. Computing from the frame
      // index avoids summing rounding errors: frame 480 at 48000 Hz is 10,000,000 ns after the
      // first.
      clock_->heard_now =
          *heard_at + std::chrono::nanoseconds(static_cast<std::int64_t>(frame * 1'000'000'000ULL / rate_));
    } else {
      clock_->heard_now.reset();
    }
    if (!next_frame(out.subspan(offset, width))) break;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(offset), out.end(), std::int16_t{0});
  // With padding on, only an incomplete last frame is left out: 7 samples on 2 channels count as
  // 6.
  return pad_.load() ? out.size() - out.size() % width : offset;
}

}  // namespace nuvel::runtime::audio_out
