/*
 * Passes a frame through when it already meets the effective limit; otherwise decodes it to pixels
 * and walks the ladder, resizing and encoding until a result is small enough. Codec failures end
 * the walk at once, while a result that is merely too large moves on to the next step.
 */
#include "agent/vision/frame_fitting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent/transport/backend/backend.hpp"
#include "agent/vision/image_codec.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::vision {

namespace {

constexpr std::string_view kFrameFittingLogTarget = "nuvel_runtime::agent::vision";

// round(scale x length) in 32-bit floating point, half away from zero, saturated to 32 bits, at least 1.
std::uint32_t scaled_side(float scale, std::uint32_t length) {
  const float scaled = std::round(scale * static_cast<float>(length));
  // The negated comparison also catches NaN; a float of 2^32 or more has no 32-bit value to
  // convert to.
  if (!(scaled < 4294967296.0f)) return 4294967295u;
  return std::max(static_cast<std::uint32_t>(scaled), 1u);
}

}  // namespace

Result<VisionFrame> fit_frame_to_backend_limit(VisionFrame frame, std::uint64_t configured_limit) {
  const std::uint64_t limit = backend::effective_max_image_bytes(configured_limit);
  if (frame.jpeg.size() <= limit) return frame;

  auto decoded = decode_image(frame.jpeg);
  if (!decoded) {
    return fail(fmt::format("vision frame exceeded {} bytes and could not be resized: {}", limit,
                            decoded.error().message));
  }
  const ImageSize input{decoded->width, decoded->height};
  for (const FitStep& step : kFitLadder) {
    const ImageSize box{scaled_side(step.scale, input.width), scaled_side(step.scale, input.height)};
    // At scale 0.92, 1920x1080 gives a box of 1766x994; the width ratio is the smaller, so the
    // size becomes 1766x993 and keeps the aspect ratio.
    const ImageSize size = fit_within(input, box);
    auto resized = resize_pixels(decoded->pixels.data(), input, 3, size);
    if (!resized) return fail("vision JPEG resize encode failed: " + resized.error().message);
    auto jpeg = encode_jpeg(resized->data(), size.width, size.height, 3, step.quality);
    if (!jpeg) return fail("vision JPEG resize encode failed: " + jpeg.error().message);
    if (jpeg->size() <= limit) {
      logging::log_info(kFrameFittingLogTarget,
                        fmt::format("Vision frame resized from {} to {} bytes for backend limit {}",
                                    frame.jpeg.size(), jpeg->size(), limit));
      return VisionFrame{std::move(*jpeg), size.width, size.height};
    }
  }
  // Reports the size of the frame as it came in, not that of the last attempt.
  const backend::LocalCapExceeded exceeded{frame.jpeg.size(), limit, backend::LocalCapExceeded::Kind::image};
  return fail(exceeded.text() + "; vision frame could not fit after resizing");
}

}  // namespace nuvel::runtime::vision
