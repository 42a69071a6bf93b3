/*
 * Turns camera frames into small JPEGs on a capture thread. The factory built by
 * spawn_camera_thread runs on that thread, opens the device, starts its stream and wraps it in a
 * producer. Each request then takes one frame through capture, decoding to packed RGB, scaling and
 * JPEG encoding, with the steps timed for one debug line. Decoding and encoding share no state;
 * the device is the only thing kept from one request to the next.
 */
#include "agent/vision/camera/camera_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/camera/v4l2_camera.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::camera {

namespace {

using platform::camera::CameraFrame;
using platform::camera::PixelFormat;
using Clock = std::chrono::steady_clock;
using vision::elapsed_since;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::camera";

// A plain cast would wrap: 434 would become 178 instead of 255.
std::uint8_t clamp_byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// BT.601, limited range, in the usual 8-bit fixed point.
void yuv_to_rgb(int y, int u, int v, std::uint8_t* out) {
  // Luma runs from 16 for black to 235 for white, and chroma is centred on 128. With neutral
  // chroma, y = 235 gives (298 * 219 + 128) >> 8 = 255 and y = 16 gives 0. The 128 added in each
  // sum rounds to nearest before the shift divides by 256.
  const int c = y - 16;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = clamp_byte((298 * c + 409 * e + 128) >> 8);
  out[1] = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clamp_byte((298 * c + 516 * d + 128) >> 8);
}

// The least number of bytes for a frame whose rows follow each other without padding. Odd sides
// round up because chroma is shared: YUYV at 5x2 needs 3 pairs * 4 bytes * 2 rows = 24, and NV12
// at 5x3 needs 15 for luma plus 6 * 2 for chroma, 27 in all. MJPEG gives 0, as its length does not
// follow from its size.
std::size_t needed_bytes(PixelFormat format, std::size_t w, std::size_t h) {
  switch (format) {
    case PixelFormat::yuyv:
      return (w + 1) / 2 * 4 * h;
    case PixelFormat::nv12:
      return w * h + (w + 1) / 2 * 2 * ((h + 1) / 2);
    case PixelFormat::grey:
      return w * h;
    case PixelFormat::rgb:
    case PixelFormat::bgr:
      return w * h * 3;
    case PixelFormat::mjpeg:
      break;
  }
  return 0;
}

class CameraProducer final : public vision::FrameProducer<CameraJpeg> {
 public:
  explicit CameraProducer(std::unique_ptr<platform::camera::CameraDevice> device)
      : device_(std::move(device)) {}

  Result<CameraJpeg> produce() override {
    // The capture time includes the wait for the device to deliver its next frame.
    const auto start = Clock::now();
    auto frame = device_->next_frame();
    if (!frame) return fail("capture frame: " + frame.error().message);
    const auto capture_time = elapsed_since(start);

    const auto decode_start = Clock::now();
    // The result holds its own pixels, which is why the camera's buffer can be released right
    // after.
    auto decoded = decode_camera_frame(*frame);
    // The camera's buffer is let go before the encoding, whatever its outcome.
    frame = CameraFrame{};
    if (!decoded) return fail("decode camera frame: " + decoded.error().message);
    const auto decode_time = elapsed_since(decode_start);

    NUVEL_TRY(encoded, encode_frame_jpeg(decoded->width, decoded->height, decoded->pixels));
    logging::log_debug(
        kLogTarget,
        fmt::format("camera_capture_perf source=camera src={}x{} encoded={}x{} bytes={} capture_ms={} "
                    "decode_ms={} resize_ms={} encode_ms={} total_ms={}",
                    decoded->width, decoded->height, encoded.width, encoded.height, encoded.jpeg.size(),
                    capture_time.count(), decode_time.count(), encoded.resize_time.count(),
                    encoded.encode_time.count(), elapsed_since(start).count()));
    return CameraJpeg{std::move(encoded.jpeg), encoded.width, encoded.height};
  }

 private:
  std::unique_ptr<platform::camera::CameraDevice> device_;
};

}  // namespace

Result<vision::RgbImage> decode_camera_frame(const CameraFrame& frame) {
  // Leaves before the size check, since compressed data has no fixed length. Width and height then
  // come from the decoder and not from the frame's resolution.
  if (frame.format == PixelFormat::mjpeg)
    return vision::decode_image(
        std::string_view(reinterpret_cast<const char*>(frame.data.data()), frame.data.size()));

  const std::size_t w = frame.resolution.width;
  const std::size_t h = frame.resolution.height;
  const std::size_t needed = needed_bytes(frame.format, w, h);
  // A zero side needs its own test: it makes `needed` 0, which a buffer of any length would
  // satisfy. Past this point the loops can index without further checks.
  if (w == 0 || h == 0 || frame.data.size() < needed) {
    return fail(fmt::format("{} frame of {}x{} needs {} bytes but has {}",
                            platform::camera::pixel_format_name(frame.format), w, h, needed,
                            frame.data.size()));
  }
  vision::RgbImage image;
  image.width = frame.resolution.width;
  image.height = frame.resolution.height;
  image.pixels.resize(w * h * 3);
  const std::uint8_t* in = frame.data.data();
  std::uint8_t* out = image.pixels.data();
  switch (frame.format) {
    case PixelFormat::yuyv: {
      const std::size_t line = (w + 1) / 2 * 4;
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          // Four bytes hold two pixels as Y0 U Y1 V. For x = 3 the group starts at byte 4 of the
          // row and the luma is its byte 2, while U and V are shared with x = 2. In an odd width
          // the last group's second luma goes unused.
          const std::uint8_t* pair = in + y * line + x / 2 * 4;
          yuv_to_rgb(pair[(x % 2) * 2], pair[1], pair[3], out + (y * w + x) * 3);
        }
      }
      break;
    }
    case PixelFormat::nv12: {
      // The luma plane is followed by rows of interleaved U and V, one pair for each 2x2 block of
      // pixels. In a 4x2 frame the pixel x = 3, y = 1 uses the pair at chroma offset 2, as does x
      // = 2, y = 0.
      const std::uint8_t* chroma = in + w * h;
      const std::size_t chroma_line = (w + 1) / 2 * 2;
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          const std::uint8_t* uv = chroma + y / 2 * chroma_line + x / 2 * 2;
          yuv_to_rgb(in[y * w + x], uv[0], uv[1], out + (y * w + x) * 3);
        }
      }
      break;
    }
    case PixelFormat::grey:
      for (std::size_t i = 0; i < w * h; ++i) out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = in[i];
      break;
    case PixelFormat::rgb:
      std::copy(in, in + w * h * 3, out);
      break;
    // Only the first and third bytes of each pixel change places.
    case PixelFormat::bgr:
      for (std::size_t i = 0; i < w * h; ++i) {
        out[i * 3] = in[i * 3 + 2];
        out[i * 3 + 1] = in[i * 3 + 1];
        out[i * 3 + 2] = in[i * 3];
      }
      break;
    case PixelFormat::mjpeg:
      break;
  }
  return image;
}

Result<EncodedFrame> encode_frame_jpeg(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& pixels) {
  // The product of two 32-bit sides fits in 64 bits, but three times it may not, so the division
  // test comes before `area * 3`. A buffer longer than needed is accepted and its tail ignored.
  const std::uint64_t area = std::uint64_t{width} * height;
  if (width == 0 || height == 0 || area > std::numeric_limits<std::uint64_t>::max() / 3 ||
      area * 3 > pixels.size()) {
    return fail("camera frame dimensions did not match RGB data");
  }
  EncodedFrame encoded;
  encoded.width = width;
  encoded.height = height;
  const std::uint8_t* source = pixels.data();
  // Declared outside the block because `source` may point into it until the encoding is done.
  std::vector<std::uint8_t> resized;
  // The longer side sets the scale for both: 1280x720 gives 0.4 and so 512x288. At 512 or below
  // the scale is at least 1 and the frame is encoded at its own size, never enlarged.
  const float scale = static_cast<float>(kMaxLongEdgePx) / static_cast<float>(std::max(width, height));
  if (scale < 1.0f) {
    const auto side = [scale](std::uint32_t length) {
      // Truncation could leave nothing of a very thin frame: 2000x1 has scale 0.256, so its height
      // would be 0 without the lower bound of 1.
      return std::max(static_cast<std::uint32_t>(static_cast<float>(length) * scale), 1u);
    };
    const vision::ImageSize to{side(width), side(height)};
    const auto start = Clock::now();
    NUVEL_TRY(scaled, vision::resize_pixels(source, {width, height}, 3, to));
    encoded.resize_time = elapsed_since(start);
    resized = std::move(scaled);
    // Taken after the move, so that it points at the pixels `resized` now owns.
    source = resized.data();
    encoded.width = to.width;
    encoded.height = to.height;
  }
  const auto start = Clock::now();
  auto jpeg = vision::encode_jpeg(source, encoded.width, encoded.height, 3, kJpegQuality);
  encoded.encode_time = elapsed_since(start);
  if (!jpeg) return fail("camera JPEG encode failed: " + jpeg.error().message);
  encoded.jpeg = std::move(*jpeg);
  return encoded;
}

platform::camera::CameraOpener system_cameras() {
  return [](std::uint32_t index, const platform::camera::FormatRequest& request) {
    return platform::camera::open_v4l2_camera(index, request);
  };
}

Result<CameraWorker> spawn_camera_thread(platform::camera::CameraOpener cameras,
                                         std::chrono::milliseconds reply_deadline) {
  // The device is opened inside the factory so that this happens on the worker thread, where it is
  // also used and released.
  vision::ProducerFactory<CameraJpeg> open =
      [cameras = std::move(cameras)]() -> Result<std::unique_ptr<vision::FrameProducer<CameraJpeg>>> {
    const platform::camera::FormatRequest preferred{kRequestedResolution};
    auto device = cameras(kCameraIndex, preferred);
    if (!device) {
      logging::log_warn(
          kLogTarget,
          fmt::format("camera requested {}x{} format unavailable, falling back to default "
                      "stream request: {}",
                      kRequestedResolution.width, kRequestedResolution.height, device.error().message));
      // The second try leaves the format request at its defaults. If it fails too, its error is
      // the one returned; the first appears only in the log.
      device = cameras(kCameraIndex, platform::camera::FormatRequest{});
      if (!device) return fail("open camera: " + device.error().message);
    }
    // Starting the stream here makes a failure part of the start-up report, instead of an error on
    // the first frame request.
    if (auto started = (*device)->start_stream(); !started)
      return fail("open stream: " + started.error().message);
    return std::unique_ptr<vision::FrameProducer<CameraJpeg>>(
        std::make_unique<CameraProducer>(std::move(*device)));
  };
  // Returns once the factory has succeeded or failed on the new thread, so a caller that gets a
  // worker has a running stream.
  return vision::spawn_capture_thread<CameraJpeg>("camera", kLogTarget, std::move(open), reply_deadline);
}

}  // namespace nuvel::runtime::camera
