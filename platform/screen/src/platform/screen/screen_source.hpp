// Screen capture as the programs need it: the displays of the desktop with their rectangles, and the pixels
// of a rectangle of the desktop. Product code depends on this interface only; the X11 implementation
// (x11_screen_source.hpp) and the fake (testing/doubles/platform/screen/) stand behind it.
//
// Threading: a source belongs to the thread that opened it (an X connection and its shared-memory segment
// are used without locks); open it on the thread that captures with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::screen {

// A rectangle of the desktop in its own pixel coordinates (the virtual screen; X: the root window).
struct DisplayRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// One display (X: one RandR monitor). `name` is the display's own name as the system reports it.
struct DisplayInfo {
  std::string name;
  DisplayRect rect;
  bool primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// Pixels as red, green, blue and alpha (255), 4 bytes a pixel, rows top-down without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // Every display, in the system's order.
  virtual Result<std::vector<DisplayInfo>> list_displays() = 0;

  // The rectangle of the main display: the one flagged primary, else the first display, else the whole
  // desktop. Unlike Windows, X puts the main display anywhere, so its origin is reported as it is.
  virtual Result<DisplayRect> primary_bounds() = 0;

  // The pixels of `rect` at full resolution. The rectangle must lie inside the desktop.
  virtual Result<RgbaImage> grab(const DisplayRect& rect) = 0;
};

}  // namespace nuvel::platform::screen
