// Camera capture as the programs need it: open a camera by index with a format request, run its stream,
// and take frames in the camera's own pixel format. Product code depends on this interface only; the V4L2
// implementation (v4l2_camera.hpp) and the fake that plays recorded frames (testing/doubles/platform/camera/)
// stand behind it.
//
// Threading: a device belongs to the thread that opened it; nothing in it is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::camera {

// The pixel formats the programs can turn into RGB.
enum class PixelFormat { mjpeg, yuyv, nv12, grey, rgb, bgr };

// "MJPEG", "YUYV", "NV12", "GREY", "RGB" or "BGR".
std::string_view pixel_format_name(PixelFormat format);

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// What the caller asks to open: a given resolution in any format it can decode, or (no resolution) the
// camera's default.
struct FormatRequest {
  std::optional<Resolution> resolution;
};

// One frame as the camera delivered it: MJPEG frames are the compressed bytes; the raw formats are packed
// rows without padding (YUYV 2 bytes a pixel, NV12 a luma plane then an interleaved chroma plane, grey 1,
// RGB and BGR 3). A camera may deliver fewer bytes than its format needs; readers must check.
struct CameraFrame {
  std::vector<std::uint8_t> data;
  Resolution resolution;
  PixelFormat format = PixelFormat::mjpeg;
};

class CameraDevice {
 public:
  // Stops the stream and releases the camera.
  virtual ~CameraDevice() = default;

  // The format the camera was opened with.
  virtual Resolution resolution() const = 0;
  virtual PixelFormat format() const = 0;

  virtual Result<void> start_stream() = 0;
  // The next frame of the running stream, waiting for it.
  virtual Result<CameraFrame> next_frame() = 0;
};

// Opens camera `index` (0 is the first) with a format request.
using CameraOpener =
    std::function<Result<std::unique_ptr<CameraDevice>>(std::uint32_t index, const FormatRequest& request)>;

}  // namespace nuvel::platform::camera
