// The screen worker: a thread named "screen" that owns a screen source for one display and turns each frame
// request into a JPEG of that display, its long edge at most kMaxLongEdgePx and its size at most
// kMaxJpegBytes, together with the display's position and size so callers can map points of the picture
// back to the desktop. NUVEL_TARGET_DISPLAY chooses the display, read afresh for every frame.
//
// Threading: spawn_screen_thread blocks until the worker has opened its display; ScreenWorker handles are
// used from the agent's asynchronous runtime (see capture_worker.hpp). The selection and encoding
// functions are pure and usable from any thread; a ScreenCapturer belongs to its worker thread.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/vision/capture_worker.hpp"
#include "agent/vision/image_codec.hpp"
#include "platform/screen/screen_source.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::screen {

inline constexpr std::string_view kTargetDisplayVariable = "NUVEL_TARGET_DISPLAY";
inline constexpr std::uint32_t kMaxLongEdgePx = 1600;
// A JPEG of exactly this many bytes fits.
inline constexpr std::size_t kMaxJpegBytes = 1'650'000;
inline constexpr std::array<int, 3> kJpegQualities = {82, 74, 66};
inline constexpr float kShrinkFactor = 0.85f;
inline constexpr int kMaxShrinks = 3;

inline constexpr std::string_view kTargetNotFound = "Requested NUVEL_TARGET_DISPLAY target was not found.";

// The parsed NUVEL_TARGET_DISPLAY.
struct DisplaySelector {
  enum class Kind { main_display, primary, named };
  Kind kind = Kind::main_display;
  std::string name;  // for named: the normalised display name
  // "primary" for the main display and the primary one, the name otherwise.
  std::string label() const;
  friend bool operator==(const DisplaySelector&, const DisplaySelector&) = default;
};

// Unset, not UTF-8, blank, 0 or a number past 64 bits: the main display; "primary" in any ASCII case: the
// display flagged primary; digits n: the display named DISPLAYn; anything else: that display name.
DisplaySelector parse_display_selector(std::optional<std::string_view> value);
// parse_display_selector of the variable's current value.
DisplaySelector target_display_selector();

// Trimmed, without leading "\\.\" and then "//./" prefixes, ASCII letters upper-cased.
std::string normalize_display_name(std::string_view name);

// The target rectangle of a selector. Errors: the source's, "primary monitor has invalid dimensions
// <w>x<h>", kTargetNotFound, "target monitor has invalid dimensions <w>x<h>".
Result<platform::screen::DisplayRect> resolve_target_monitor(platform::screen::ScreenSource& source,
                                                             const DisplaySelector& selector);

// The size a rectangle is captured at: scaled in 32-bit floating point so that the long edge is at most
// kMaxLongEdgePx, each side truncated and at least 1 (3840x2160 gives 1600x900).
vision::ImageSize capture_size(std::uint32_t width, std::uint32_t height);

// One captured frame at its capture size.
struct RawScreenCapture {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, alpha 255
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::chrono::milliseconds capture_time{0};
  std::chrono::milliseconds convert_time{0};
};

struct BoundedJpeg {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::milliseconds resize_time{0};
  std::chrono::milliseconds encode_time{0};
};

// The first encoding of at most `max_bytes` along the ladder: at each of up to 1 + kMaxShrinks sizes, the
// qualities of kJpegQualities, shrinking by kShrinkFactor between sizes. Errors: "screen JPEG encode
// failed: <error>", "screen JPEG could not be bounded for the tool protocol".
Result<BoundedJpeg> encode_bounded_jpeg(const RawScreenCapture& capture,
                                        std::size_t max_bytes = kMaxJpegBytes);

// The worker thread's hold on its display: the source, the selector's target and the capture size, kept
// across requests and renewed when the target or its size changes.
class ScreenCapturer {
 public:
  // Resolves the target and logs it ("screen capture target display selector=...").
  static Result<ScreenCapturer> create(std::unique_ptr<platform::screen::ScreenSource> source);

  // Resolves the target again and captures it at its capture size.
  Result<RawScreenCapture> capture_frame();

  const platform::screen::DisplayRect& target() const { return target_; }

 private:
  ScreenCapturer(std::unique_ptr<platform::screen::ScreenSource> source, platform::screen::DisplayRect target,
                 vision::ImageSize size)
      : source_(std::move(source)), target_(target), size_(size) {}

  std::unique_ptr<platform::screen::ScreenSource> source_;
  platform::screen::DisplayRect target_;
  vision::ImageSize size_;
};

// One reply of the screen worker.
struct ScreenFrame {
  std::string jpeg;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t encoded_width = 0;
  std::uint32_t encoded_height = 0;
};

using ScreenWorker = vision::CaptureWorker<ScreenFrame>;

// Opens the screen source a worker captures with, on the worker's thread.
using ScreenSourceFactory = std::function<Result<std::unique_ptr<platform::screen::ScreenSource>>()>;

// The X display of the DISPLAY variable.
ScreenSourceFactory system_screen_sources();

// Starts a "screen" thread and waits until it has opened its display. Errors: the source's, the
// capturer's, and those of spawn_capture_thread.
Result<ScreenWorker> spawn_screen_thread(ScreenSourceFactory sources = system_screen_sources(),
                                         std::chrono::milliseconds reply_deadline = vision::kReplyDeadline);

}  // namespace nuvel::runtime::screen
