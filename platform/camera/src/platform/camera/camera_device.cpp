/*
 * Maps each pixel format to its fixed upper-case name through a switch without a default; a value
 * outside the enumerators ends as "unknown".
 */
#include "platform/camera/camera_device.hpp"

namespace nuvel::platform::camera {

std::string_view pixel_format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::mjpeg:
      return "MJPEG";
    case PixelFormat::yuyv:
      return "YUYV";
    case PixelFormat::nv12:
      return "NV12";
    case PixelFormat::grey:
      return "GREY";
    case PixelFormat::rgb:
      return "RGB";
    case PixelFormat::bgr:
      return "BGR";
  }
  return "unknown";
}

}  // namespace nuvel::platform::camera
