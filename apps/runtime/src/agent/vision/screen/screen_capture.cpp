/*
 * Turns a display into size-bounded JPEG frames. The environment variable is parsed into a
 * selector, the selector is resolved to a rectangle by asking the screen source, and the rectangle
 * is grabbed, scaled and encoded. The capturer keeps the last rectangle and capture size, and
 * resolves them again before it grabs. A producer wraps the capturer for the generic capture
 * thread, which builds the whole chain through one factory closure.
 */
#include "agent/vision/screen/screen_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/screen/x11_screen_source.hpp"
#include "support/log.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::screen {

namespace {

using platform::screen::DisplayRect;
using platform::screen::ScreenSource;
using Clock = std::chrono::steady_clock;
using vision::elapsed_since;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::screen";

bool same_geometry(const DisplayRect& a, vision::ImageSize a_size, const DisplayRect& b,
                   vision::ImageSize b_size) {
  return a == b && a_size == b_size;
}

// Removes the prefix as often as it repeats, not just once; a text shorter than the prefix ends
// the loop.
std::string_view strip_leading(std::string_view text, std::string_view prefix) {
  while (text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix)
    text.remove_prefix(prefix.size());
  return text;
}

// 1600 / long edge, applied as the worker always has: in 32-bit floating point, truncated.
vision::ImageSize scaled_to_long_edge(std::uint32_t width, std::uint32_t height) {
  const float scale = static_cast<float>(kMaxLongEdgePx) / static_cast<float>(std::max(width, height));
  // Smaller pictures are never enlarged. Two zero sides divide to infinity and come back unchanged
  // as well.
  if (scale >= 1.0f) return {width, height};
  const auto side = [scale](std::uint32_t length) {
    // 5000x2 has scale 0.32, so the short side of 0.64 truncates to 0 and is raised to 1, giving
    // 1600x1.
    return std::max(static_cast<std::uint32_t>(static_cast<float>(length) * scale), 1u);
  };
  return {side(width), side(height)};
}

// Adapts a capturer to the capture thread's producer interface and owns it, so the target and its
// source live as long as the producer.
class CapturerProducer final : public vision::FrameProducer<ScreenFrame> {
 public:
  explicit CapturerProducer(ScreenCapturer capturer) : capturer_(std::move(capturer)) {}

  Result<ScreenFrame> produce() override {
    const auto start = Clock::now();
    NUVEL_TRY(raw, capturer_.capture_frame());
    NUVEL_TRY(encoded, encode_bounded_jpeg(raw));
    // Read after capture_frame, which may have moved the target; an earlier copy could pair this
    // picture with the previous display position.
    const DisplayRect& target = capturer_.target();
    logging::log_debug(
        kLogTarget,
        fmt::format(
            "screen_capture_perf source=screen src={}x{} encoded={}x{} bytes={} capture_ms={} convert_ms={} "
            "resize_ms={} encode_ms={} total_ms={}",
            raw.source_width, raw.source_height, encoded.width, encoded.height, encoded.jpeg.size(),
            raw.capture_time.count(), raw.convert_time.count(), encoded.resize_time.count(),
            encoded.encode_time.count(), elapsed_since(start).count()));
    // The origin and source size are in desktop units, the encoded size is that of the final JPEG
    // after any shrinking. With a 3840-wide source at origin 1920 and an encoded width of 1600,
    // picture column 800 lies at 1920 + 800 x 3840 / 1600 = 3840.
    ScreenFrame frame;
    frame.jpeg = std::move(encoded.jpeg);
    frame.origin_x = target.left;
    frame.origin_y = target.top;
    frame.source_width = raw.source_width;
    frame.source_height = raw.source_height;
    frame.encoded_width = encoded.width;
    frame.encoded_height = encoded.height;
    return frame;
  }

 private:
  ScreenCapturer capturer_;
};

}  // namespace

std::string DisplaySelector::label() const { return kind == Kind::named ? name : "primary"; }

DisplaySelector parse_display_selector(std::optional<std::string_view> value) {
  if (!value || !util::is_valid_utf8(*value)) return {};
  const std::string_view trimmed = util::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return {};
  if (util::to_lower_ascii(trimmed) == "primary") return {DisplaySelector::Kind::primary, {}};
  if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Parsing to a number drops leading zeros, so "007" selects DISPLAY7. A value too large for 64
    // bits sets the error and falls back to the main display.
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || number == 0) return {};
    return {DisplaySelector::Kind::named, "DISPLAY" + std::to_string(number)};
  }
  // Stored in normalised form because resolve_target_monitor normalises only the source's names
  // before comparing.
  return {DisplaySelector::Kind::named, normalize_display_name(trimmed)};
}

DisplaySelector target_display_selector() {
  // The name is copied into a string because getenv needs a terminated one. The selector keeps its
  // own copy of any display name, so it does not point into the environment afterwards.
  const char* value = std::getenv(std::string(kTargetDisplayVariable).c_str());
  if (!value) return parse_display_selector(std::nullopt);
  return parse_display_selector(std::string_view(value));
}

std::string normalize_display_name(std::string_view name) {
  std::string_view text = util::trim_unicode_whitespace(name);
  // The order matters: backslash prefixes are stripped first, so one that follows "//./" stays.
  // "\\.\display1" becomes "DISPLAY1".
  text = strip_leading(text, "\\\\.\\");
  text = strip_leading(text, "//./");
  std::string upper(text);
  // Bytes outside a to z are left alone, which keeps multi-byte UTF-8 characters intact.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The main display is asked for directly, while the primary and named kinds search the display
// list. The first match decides: if its dimensions are invalid the call fails instead of trying
// later entries.
Result<DisplayRect> resolve_target_monitor(ScreenSource& source, const DisplaySelector& selector) {
  if (selector.kind == DisplaySelector::Kind::main_display) {
    NUVEL_TRY(bounds, source.primary_bounds());
    // Callers cast these sides to unsigned, where a negative one would become a huge size.
    if (bounds.width < 1 || bounds.height < 1) {
      return fail(fmt::format("primary monitor has invalid dimensions {}x{}", bounds.width, bounds.height));
    }
    return bounds;
  }
  NUVEL_TRY(displays, source.list_displays());
  for (const auto& display : displays) {
    const bool match = selector.kind == DisplaySelector::Kind::primary
                           ? display.primary
                           : normalize_display_name(display.name) == selector.name;
    if (!match) continue;
    if (display.rect.width < 1 || display.rect.height < 1) {
      return fail(fmt::format("target monitor has invalid dimensions {}x{}", display.rect.width,
                              display.rect.height));
    }
    return display.rect;
  }
  return fail(std::string(kTargetNotFound));
}

vision::ImageSize capture_size(std::uint32_t width, std::uint32_t height) {
  return scaled_to_long_edge(width, height);
}

// Encodes at falling quality and then at falling size, so resolution is given up only after the
// lowest quality is still too large. A 1600x900 capture is tried at 1600x900, 1360x765, 1156x650
// and 983x553, with three qualities at each size, at most twelve encodings.
Result<BoundedJpeg> encode_bounded_jpeg(const RawScreenCapture& capture, std::size_t max_bytes) {
  BoundedJpeg result;
  vision::ImageSize size{capture.capture_width, capture.capture_height};
  // Widened before multiplying so that the product is not cut to 32 bits; the length check below
  // relies on it to keep the copy loop inside the buffer.
  const std::size_t pixel_count = static_cast<std::size_t>(size.width) * size.height;
  if (size.width == 0 || size.height == 0 || capture.rgba.size() < pixel_count * 4) {
    return fail("captured screen buffer had an invalid length");
  }
  // Alpha is dropped once here, so the resizes and encodings below work on three channels.
  std::vector<std::uint8_t> rgb(pixel_count * 3);
  for (std::size_t i = 0; i < pixel_count; ++i) {
    rgb[i * 3] = capture.rgba[i * 4];
    rgb[i * 3 + 1] = capture.rgba[i * 4 + 1];
    rgb[i * 3 + 2] = capture.rgba[i * 4 + 2];
  }

  // Summed at the clock's own resolution and cut to milliseconds only in the result, so that short
  // steps are not each rounded down to 0.
  Clock::duration resize_time{0};
  Clock::duration encode_time{0};
  // Replaces the pixels and their size together, since the encoder reads the buffer by that size.
  // A failed resize leaves both as they were. Successive shrinks start from the already reduced
  // pixels, not from the capture.
  const auto resize_to = [&](vision::ImageSize to) -> Result<void> {
    const auto start = Clock::now();
    NUVEL_TRY(resized, vision::resize_pixels(rgb.data(), size, 3, to));
    resize_time += Clock::now() - start;
    rgb = std::move(resized);
    size = to;
    return {};
  };

  // Captures from capture_frame already meet this limit; the step serves captures built elsewhere.
  if (std::max(size.width, size.height) > kMaxLongEdgePx) {
    if (auto r = resize_to(scaled_to_long_edge(size.width, size.height)); !r) return r.error();
  }
  for (int shrink = 0; shrink <= kMaxShrinks; ++shrink) {
    for (const int quality : kJpegQualities) {
      const auto start = Clock::now();
      auto jpeg = vision::encode_jpeg(rgb.data(), size.width, size.height, 3, quality);
      encode_time += Clock::now() - start;
      if (!jpeg) return fail("screen JPEG encode failed: " + jpeg.error().message);
      if (jpeg->size() <= max_bytes) {
        result.jpeg = std::move(*jpeg);
        result.width = size.width;
        result.height = size.height;
        result.resize_time = std::chrono::duration_cast<std::chrono::milliseconds>(resize_time);
        result.encode_time = std::chrono::duration_cast<std::chrono::milliseconds>(encode_time);
        return result;
      }
    }
    // Leaves before a resize whose pixels would never be encoded.
    if (shrink == kMaxShrinks) break;
    const auto shrunk = [](std::uint32_t length) {
      return std::max(static_cast<std::uint32_t>(std::round(static_cast<float>(length) * kShrinkFactor)), 1u);
    };
    if (auto r = resize_to({shrunk(size.width), shrunk(size.height)}); !r) return r.error();
  }
  return fail("screen JPEG could not be bounded for the tool protocol");
}

// Resolves the target while the source is still held here, then moves the source into the
// capturer. The pointer must not be null, as it is dereferenced straight away.
Result<ScreenCapturer> ScreenCapturer::create(std::unique_ptr<ScreenSource> source) {
  const DisplaySelector selector = target_display_selector();
  NUVEL_TRY(target, resolve_target_monitor(*source, selector));
  const auto size =
      capture_size(static_cast<std::uint32_t>(target.width), static_cast<std::uint32_t>(target.height));
  logging::log_info(kLogTarget, fmt::format("screen capture target display selector={} source={}x{} at {},{} "
                                            "capture={}x{}",
                                            selector.label(), target.width, target.height, target.left,
                                            target.top, size.width, size.height));
  return ScreenCapturer(std::move(source), target, size);
}

Result<RawScreenCapture> ScreenCapturer::capture_frame() {
  const DisplaySelector selector = target_display_selector();
  NUVEL_TRY(target, resolve_target_monitor(*source_, selector));
  const auto size =
      capture_size(static_cast<std::uint32_t>(target.width), static_cast<std::uint32_t>(target.height));
  // The new geometry is stored before the grab and stays even if the grab fails. If resolving
  // fails, the previous geometry is kept.
  if (!same_geometry(target, size, target_, size_)) {
    target_ = target;
    size_ = size;
    logging::log_debug(kLogTarget,
                       fmt::format("screen capture geometry changed for selector={} to capture={}x{} "
                                   "from source={}x{} at {},{}",
                                   selector.label(), size.width, size.height, target.width, target.height,
                                   target.left, target.top));
  }

  auto start = Clock::now();
  NUVEL_TRY(grabbed, source_->grab(target_));
  RawScreenCapture capture;
  capture.capture_time = elapsed_since(start);
  capture.source_width = static_cast<std::uint32_t>(target_.width);
  capture.source_height = static_cast<std::uint32_t>(target_.height);
  capture.capture_width = size_.width;
  capture.capture_height = size_.height;

  start = Clock::now();
  const std::size_t grabbed_bytes = static_cast<std::size_t>(grabbed.width) * grabbed.height * 4;
  // The grab must match the resolved rectangle exactly. If it comes back in another size, the
  // frame fails here instead of being stretched or read past its end.
  if (grabbed.pixels.size() < grabbed_bytes || grabbed.width != capture.source_width ||
      grabbed.height != capture.source_height) {
    return fail("captured screen buffer had an invalid length");
  }
  // A display within the long-edge limit needs no scaling, so its pixels are moved rather than
  // copied.
  if (size_.width == grabbed.width && size_.height == grabbed.height) {
    capture.rgba = std::move(grabbed.pixels);
  } else {
    NUVEL_TRY(scaled,
              vision::resize_pixels(grabbed.pixels.data(), {grabbed.width, grabbed.height}, 4, size_));
    capture.rgba = std::move(scaled);
  }
  capture.convert_time = elapsed_since(start);
  if (capture.rgba.size() < static_cast<std::size_t>(capture.capture_width) * 4 * capture.capture_height) {
    return fail("captured screen buffer had an invalid length");
  }
  return capture;
}

// Nothing is opened here; the display is opened when the returned function is called.
ScreenSourceFactory system_screen_sources() {
  return [] { return platform::screen::open_x11_screen_source(); };
}

Result<ScreenWorker> spawn_screen_thread(ScreenSourceFactory sources,
                                         std::chrono::milliseconds reply_deadline) {
  // Chains source, capturer and producer in one closure, handing ownership along. It is passed to
  // the capture thread unopened, so the source is created where it will be used.
  vision::ProducerFactory<ScreenFrame> open =
      [sources = std::move(sources)]() -> Result<std::unique_ptr<vision::FrameProducer<ScreenFrame>>> {
    NUVEL_TRY(source, sources());
    NUVEL_TRY(capturer, ScreenCapturer::create(std::move(source)));
    return std::unique_ptr<vision::FrameProducer<ScreenFrame>>(
        std::make_unique<CapturerProducer>(std::move(capturer)));
  };
  return vision::spawn_capture_thread<ScreenFrame>("screen", kLogTarget, std::move(open), reply_deadline);
}

}  // namespace nuvel::runtime::screen
