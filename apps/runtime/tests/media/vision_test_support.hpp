// Helpers of the vision tests: a log sink that keeps every record, pictures made at test time (flat
// colours, noise, JPEGs padded to an exact byte size) and colour checks on decoded pictures. Each test uses
// them from its own thread; the sink is process-wide while a LogCapture lives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/vision/image_codec.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"

namespace nuvel::runtime::vision_test {

// The reply deadline of capture workers in tests that are not about the deadline: a frame of a real display
// can take longer than the product's two seconds on a machine that runs many tests at once.
inline constexpr std::chrono::milliseconds kPatientDeadline{20'000};

using LogRecord = nuvel::testing::LogRecord;

// Records every log line, down to trace, while it lives.
class LogCapture : public nuvel::testing::InstalledLogCapture {
 public:
  std::vector<LogRecord> records() const { return sink().records(); }

  // Records whose message begins with `prefix`.
  std::vector<LogRecord> starting_with(std::string_view prefix) const {
    std::vector<LogRecord> found;
    for (auto& r : records()) {
      if (std::string_view(r.message).substr(0, prefix.size()) == prefix) found.push_back(r);
    }
    return found;
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.message == message;
    return n;
  }
  // Position of the first record with this exact message, or -1.
  long index_of(std::string_view message) const {
    const auto all = records();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].message == message) return static_cast<long>(i);
    }
    return -1;
  }
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Colour {
  std::uint8_t r, g, b;
};

inline vision::RgbImage solid_image(std::uint32_t width, std::uint32_t height, Colour colour) {
  vision::RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    image.pixels[i * 3] = colour.r;
    image.pixels[i * 3 + 1] = colour.g;
    image.pixels[i * 3 + 2] = colour.b;
  }
  return image;
}

// Random pixels: the worst case for JPEG, so sizes shrink steadily with scale and quality.
inline vision::RgbImage noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  vision::RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random() & 0xff);
  return image;
}

inline std::string jpeg_of(const vision::RgbImage& image, int quality) {
  auto jpeg = vision::encode_jpeg(image.pixels.data(), image.width, image.height, 3, quality);
  EXPECT_TRUE(jpeg) << (jpeg ? "" : jpeg.error().message);
  return jpeg ? *jpeg : std::string();
}

// The JPEG grown to exactly `size` bytes with application segments after its start marker, which decoders
// skip; the picture stays the same.
inline std::string padded_jpeg(const std::string& jpeg, std::size_t size) {
  constexpr std::size_t kMaxSegment = 4 + 65533;
  EXPECT_GE(size, jpeg.size() + 4);
  std::size_t extra = size - jpeg.size();
  std::string padding;
  while (extra > 0) {
    std::size_t segment = std::min(extra, kMaxSegment);
    if (extra - segment > 0 && extra - segment < 4) segment -= 4;
    const std::size_t length = segment - 2;  // the length field counts itself and the payload
    padding += "\xFF\xEF";
    padding.push_back(static_cast<char>(length >> 8));
    padding.push_back(static_cast<char>(length & 0xff));
    padding.append(segment - 4, '\0');
    extra -= segment;
  }
  return jpeg.substr(0, 2) + padding + jpeg.substr(2);
}

// The mean colour of a square of `side` pixels centred on x, y.
inline Colour mean_colour(const vision::RgbImage& image, std::uint32_t x, std::uint32_t y,
                          std::uint32_t side = 8) {
  std::uint64_t sum[3] = {0, 0, 0};
  std::uint64_t n = 0;
  for (std::uint32_t yy = y - side / 2; yy < y + side / 2; ++yy) {
    for (std::uint32_t xx = x - side / 2; xx < x + side / 2; ++xx) {
      const std::uint8_t* p = &image.pixels[(std::size_t{yy} * image.width + xx) * 3];
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
      ++n;
    }
  }
  return {static_cast<std::uint8_t>(sum[0] / n), static_cast<std::uint8_t>(sum[1] / n),
          static_cast<std::uint8_t>(sum[2] / n)};
}

inline ::testing::AssertionResult near_colour(Colour actual, Colour expected, int tolerance = 12) {
  const int dr = std::abs(actual.r - expected.r);
  const int dg = std::abs(actual.g - expected.g);
  const int db = std::abs(actual.b - expected.b);
  if (dr <= tolerance && dg <= tolerance && db <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "colour (" << int(actual.r) << "," << int(actual.g) << "," << int(actual.b) << ") is not near ("
         << int(expected.r) << "," << int(expected.g) << "," << int(expected.b) << ")";
}

}  // namespace nuvel::runtime::vision_test
