// The `screen_observe` tool: one fresh JPEG of the selected display, taken after an optional wait and, by
// its wait mode, once the screen has changed and/or settled, with the numbers that map image pixels back
// to screen pixels. Every successful observation becomes the latest ScreenObservation (screenshot.hpp),
// records the foreground window as the keyboard input target, and leaves its settle thumbnail (16x16
// grey) as the visual baseline that the next observation's "changed" test compares against.
//
// Threading: observe_screen runs on the agent thread's io_context; each call starts a capture worker of
// its own (which blocks the caller until the worker has opened its display) and drops it when it ends.
// The visual baseline is process-wide behind its own lock, held only to copy or replace it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/tools/tool_layer.hpp"
#include "agent/vision/screen/screen_capture.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::screenshot {

inline constexpr std::chrono::milliseconds kMaxWaitBeforeCapture{30'000};
inline constexpr std::chrono::milliseconds kDefaultSettleTimeout{8'000};
inline constexpr std::chrono::milliseconds kMinSettleTimeout{500};
inline constexpr std::chrono::milliseconds kMaxSettleTimeout{30'000};
inline constexpr std::chrono::milliseconds kSamplePause{500};
inline constexpr double kChangedDifference = 4.0;
inline constexpr double kStableDifference = 1.5;
inline constexpr std::uint32_t kThumbnailSide = 16;

enum class WaitMode { immediate, changed, stable, changed_then_stable };
std::string_view wait_mode_name(WaitMode mode);

struct WaitUntil {
  std::chrono::milliseconds settle_timeout = kDefaultSettleTimeout;
  WaitMode mode = WaitMode::immediate;
};

// The argument object as a whole. Errors: "screen_observe arguments must be an object", "screen_observe
// contains invalid target or wait arguments", and those of parse_wait_until.
Result<void> parse_observe_args(const json::Value& arguments);
// Errors: "screen_observe wait_until is invalid", "screen_observe settle_timeout_ms must be 500 to 30000".
Result<WaitUntil> parse_wait_until(const json::Value& arguments);

// A frame's JPEG decoded, resized to 16x16 and made 8-bit grey: 256 bytes, row by row.
using Thumbnail = std::vector<std::uint8_t>;
Result<Thumbnail> settle_thumbnail(std::string_view jpeg);
// The mean absolute difference of two thumbnails of equal, non-zero length.
double difference(const Thumbnail& a, const Thumbnail& b);
// Against the baseline: true without one, for unequal or empty lengths, or at a difference of 4.0 or more.
bool changed_from(const Thumbnail& current, const std::optional<Thumbnail>& baseline);
// Against the call's previous frame: true only when there is one and the difference is at most 1.5.
bool stable_since(const Thumbnail& current, const std::optional<Thumbnail>& previous);

// The result as the session trace records it: shapes and sizes, never the image.
json::Value summarize_result_for_trace(const json::Value& result);

// Where observations come from: the capture worker and the foreground window (0 for none).
struct ObservationSources {
  std::function<Result<screen::ScreenWorker>()> start_worker;
  std::function<direct_tools::WindowHandle()> foreground_window;
  std::chrono::milliseconds sample_pause = kSamplePause;
};
ObservationSources system_observation_sources();

boost::asio::awaitable<tools::ToolOutcome> capture_observation(const ObservationSources& sources,
                                                               WaitUntil wait);
boost::asio::awaitable<tools::ToolOutcome> observe_screen(const ObservationSources& sources,
                                                          json::Value arguments);

}  // namespace nuvel::runtime::screenshot
