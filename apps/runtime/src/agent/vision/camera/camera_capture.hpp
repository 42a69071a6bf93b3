// The camera worker: a thread named "camera" that owns the first camera while the user shares it, keeps its
// stream running, and turns each frame request into a small JPEG (the next frame decoded to RGB, its long
// edge at most kMaxLongEdgePx, quality kJpegQuality).
//
// Threading: spawn_camera_thread blocks until the camera is open (which can take seconds) or has failed;
// CameraWorker handles are used from the agent's asynchronous runtime (see capture_worker.hpp). The
// decoding and encoding functions are pure and usable from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/vision/capture_worker.hpp"
#include "agent/vision/image_codec.hpp"
#include "platform/camera/camera_device.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::camera {

inline constexpr std::uint32_t kCameraIndex = 0;
inline constexpr platform::camera::Resolution kRequestedResolution{1280, 720};
inline constexpr std::uint32_t kMaxLongEdgePx = 512;
inline constexpr int kJpegQuality = 80;

// The frame as 8-bit RGB: MJPEG through the JPEG decoder, YUYV and NV12 by the ITU-R BT.601 limited-range
// integer conversion, grey by repeating the level, RGB copied and BGR reordered. A buffer shorter than its
// format and size need is the error "<format> frame of <w>x<h> needs <n> bytes but has <m>".
Result<vision::RgbImage> decode_camera_frame(const platform::camera::CameraFrame& frame);

struct EncodedFrame {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::milliseconds resize_time{0};
  std::chrono::milliseconds encode_time{0};
};

// Scales RGB pixels so that the long edge is at most kMaxLongEdgePx (32-bit floating point, truncated, each
// side at least 1) and encodes them at kJpegQuality. Errors: "camera frame dimensions did not match RGB
// data", "camera JPEG encode failed: <error>".
Result<EncodedFrame> encode_frame_jpeg(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& pixels);

// One reply of the camera worker.
struct CameraJpeg {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using CameraWorker = vision::CaptureWorker<CameraJpeg>;

// The cameras of the system (Video4Linux2).
platform::camera::CameraOpener system_cameras();

// Starts a "camera" thread and waits until it has opened camera kCameraIndex and its stream. Errors:
// "open camera: <error>", "open stream: <error>", and those of spawn_capture_thread.
Result<CameraWorker> spawn_camera_thread(platform::camera::CameraOpener cameras = system_cameras(),
                                         std::chrono::milliseconds reply_deadline = vision::kReplyDeadline);

}  // namespace nuvel::runtime::camera
