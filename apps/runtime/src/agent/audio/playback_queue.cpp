/*
 * Plays queued sources one at a time, with a conversion state that belongs to the front source
 * alone. Under the mutex, render calls next_frame for each device frame; it copies samples when
 * the formats match and otherwise interpolates between two source frames. A source with nothing
 * left is dropped, and the same call goes on to the next, so a device frame fails only when the
 * queue is empty.
 */
#include "agent/audio/playback_queue.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvel::runtime::audio_out {

namespace {

std::int16_t to_i16(float value) {
  return static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

}  // namespace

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
  // Outlives the locked block, so the sources are destroyed without holding up a render that waits
  // for the mutex.
  std::deque<std::unique_ptr<SampleSource>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(sources_);
    conversion_ = Conversion();
  }
}

void PlaybackQueue::drop_front() {
  sources_.pop_front();
  // The reset clears primed, which makes the next source load its own first two frames instead of
  // blending with the old ones.
  conversion_ = Conversion();
}

bool PlaybackQueue::read_frame(SampleSource& source, std::vector<float>& frame) {
  const std::size_t width = std::max<std::uint16_t>(source.channels(), 1);
  frame.assign(width, 0.0f);
  for (std::size_t c = 0; c < width; ++c) {
    const auto sample = source.next();
    // False only when the first channel is already missing. After a short frame the source stays
    // queued until a later read finds nothing at all.
    if (!sample) return c != 0;  // a frame cut short plays with silence in its missing channels
    frame[c] = *sample;
  }
  return true;
}

bool PlaybackQueue::next_frame(std::span<std::int16_t> frame) {
  while (!sources_.empty()) {
    SampleSource& source = *sources_.front();
    const std::uint16_t source_channels = std::max<std::uint16_t>(source.channels(), 1);
    if (source.sample_rate() == rate_ && source_channels == channels_) {
      // The common case is copied sample for sample, so what plays is exactly what was queued.
      bool any = false;
      for (std::size_t c = 0; c < frame.size(); ++c) {
        const auto sample = source.next();
        if (!sample) {
          // An end on the first channel means there is no frame, so the source is dropped below;
          // an end on a later channel fills the rest with zero.
          if (!any) break;
          frame[c] = 0;
          continue;
        }
        frame[c] = *sample;
        any = true;
      }
      if (any) return true;
      drop_front();
      continue;
    }
    auto& conv = conversion_;
    if (!conv.primed) {
      conv.primed = true;
      if (!read_frame(source, conv.earlier)) {
        drop_front();
        continue;
      }
      // A source of a single frame has no later one; that frame is then held until position
      // reaches 1.
      conv.has_later = read_frame(source, conv.later);
    }
    if (conv.position >= 1.0) {
      // Only reached when the source had no later frame: it is finished.
      drop_front();
      continue;
    }
    const auto fraction = static_cast<float>(conv.position);
    for (std::size_t c = 0; c < frame.size(); ++c) {
      auto channel_value = [&](const std::vector<float>& f) {
        if (f.size() == frame.size()) return f[c];
        if (f.size() == 1) return f[0];
        if (frame.size() == 1) {
          // Down to mono, channels are averaged: 100 and 300 give 200.
          float sum = 0.0f;
          for (float v : f) sum += v;
          return sum / static_cast<float>(f.size());
        }
        // Other layouts wrap around: stereo on four channels plays 0, 1, 0, 1, while six channels
        // on stereo keep only the first two.
        return f[c % f.size()];
      };
      const float a = channel_value(conv.earlier);
      const float b = conv.has_later ? channel_value(conv.later) : a;
      frame[c] = to_i16(a + (b - a) * fraction);
    }
    conv.position += static_cast<double>(source.sample_rate()) / static_cast<double>(rate_);
    // Advances by whole source frames and keeps the fraction. From 48000 Hz to 16000 Hz the step
    // is 3.0, so three frames are consumed per output. If the source ends on the way, position
    // stays at 1 or more, and the next call drops it.
    while (conv.position >= 1.0 && conv.has_later) {
      conv.position -= 1.0;
      conv.earlier.swap(conv.later);
      conv.has_later = read_frame(source, conv.later);
    }
    return true;
  }
  return false;
}

void PlaybackQueue::render(std::span<std::int16_t> out) {
  std::lock_guard lock(mutex_);
  const std::size_t width = channels_;
  std::size_t offset = 0;
  for (; offset + width <= out.size(); offset += width) {
    if (!next_frame(out.subspan(offset, width))) break;
  }
  // Also silences leftover samples at the end that do not make up a whole device frame.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(offset), out.end(), std::int16_t{0});
}

}  // namespace nuvel::runtime::audio_out
