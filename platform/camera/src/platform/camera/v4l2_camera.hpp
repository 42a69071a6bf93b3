// Cameras through Video4Linux2: the capture devices under /dev (video0, video1, ... in number order; nodes
// that cannot capture, such as metadata nodes, are not counted), format negotiation and memory-mapped
// streaming.
//
// Threading: as CameraDevice. The format choice is a pure function, usable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/camera/camera_device.hpp"
#include "support/result.hpp"

namespace nuvel::platform::camera {

// How long next_frame waits for the camera before it reports the frame as missing.
inline constexpr int kMaxFrameWaitMs = 5000;
// Buffers asked of the driver for streaming.
inline constexpr std::uint32_t kStreamBufferCount = 4;

// One format and size that a device lists.
struct V4l2FormatOffer {
  std::uint32_t fourcc = 0;
  Resolution resolution;
  friend bool operator==(const V4l2FormatOffer&, const V4l2FormatOffer&) = default;
};

// The pixel format of a V4L2 four-character code, when the programs can decode it.
std::optional<PixelFormat> pixel_format_of_fourcc(std::uint32_t fourcc);

// What to set on a device that lists `offers` and currently uses `current`. Requested are the formats that
// decode to RGB, preferred in the order MJPEG, YUYV, NV12, RGB, BGR. With a resolution: the first of them
// offered at exactly that size, else "the camera offers no decodable format at <w>x<h>". Without: the
// current format when it is one of them, else the first of them offered, at its largest size; else "the
// camera offers no format that decodes to RGB".
Result<V4l2FormatOffer> choose_v4l2_format(const std::vector<V4l2FormatOffer>& offers,
                                           const std::optional<V4l2FormatOffer>& current,
                                           const FormatRequest& request);

// Opens capture device `index` under `device_dir` and sets its format. Errors: "no camera found", "camera
// <index> not found: <n> cameras present", the format choice's texts, and failed system calls with the
// system's text.
Result<std::unique_ptr<CameraDevice>> open_v4l2_camera(std::uint32_t index, const FormatRequest& request,
                                                       const std::filesystem::path& device_dir = "/dev");

}  // namespace nuvel::platform::camera
