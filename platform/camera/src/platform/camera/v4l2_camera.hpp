// Cameras through Video4Linux2: the capture devices under /dev (video0, video1, ... in number order; nodes
// that cannot capture, such as metadata nodes, are not counted), format negotiation and memory-mapped
// streaming.
//
// Threading: as CameraDevice. The format choice is a pure function, usable from any thread.
#pragma once

#include <chrono>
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

// A filled buffer kept as a request's frame must have been taken at most this long ago; an older one
// (the camera filled every buffer long before the request and then had to drop frames) is given back
// and the next frame is waited for.
inline constexpr std::chrono::milliseconds kMaxFrameAge{100};

// The driver's queue of stream buffers, as taking the newest frame needs it.
class StreamBufferQueue {
 public:
  struct Filled {
    std::uint32_t index = 0;
    // When the camera took the frame, on the clock of now().
    std::chrono::nanoseconds taken_at{0};
  };
  virtual ~StreamBufferQueue() = default;
  // Waits at most `timeout_ms` for a filled buffer; false when none came.
  virtual Result<bool> wait_filled(int timeout_ms) = 0;
  // A filled buffer taken without waiting; nothing when none is filled now.
  virtual Result<std::optional<Filled>> try_dequeue() = 0;
  // Gives a buffer back to the driver to fill.
  virtual Result<void> requeue(std::uint32_t index) = 0;
  virtual std::chrono::nanoseconds now() const = 0;
};

// The buffer holding the newest frame, taken out of the queue: it waits for a filled buffer, takes every
// buffer filled by then and gives all but the newest back, so a request never gets a frame that waited
// behind others (the driver fills buffers in order and hands out the oldest first). When even the newest
// is older than kMaxFrameAge it too goes back and the next frame is taken. The caller requeues the
// returned buffer once it has copied it. Errors: "the camera delivered no frame within <ms> ms" and the
// queue's own.
Result<StreamBufferQueue::Filled> dequeue_newest(StreamBufferQueue& queue, int timeout_ms);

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
