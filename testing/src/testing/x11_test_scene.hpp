// A known picture on the private test display that scripts/services/xvfb.sh starts (NUVEL_TEST_XVFB set,
// DISPLAY naming it): its two monitors DISPLAY1 (left, primary) and DISPLAY2 (right) filled with two
// colours, and a marker square on DISPLAY2. Every test that looks at the screen paints this same scene, so
// tests running at once on the one display never disturb each other.
//
// Header-only so that only the tests that use it link xcb. Any thread; each call uses its own connection.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/result.hpp"

namespace nuvel::testing::x11_scene {

struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr Rgb kDisplay1Colour{220, 40, 40};
inline constexpr Rgb kDisplay2Colour{40, 60, 220};
inline constexpr Rgb kMarkerColour{30, 200, 60};
// The marker square in desktop coordinates.
inline constexpr std::int16_t kMarkerLeft = 2000;
inline constexpr std::int16_t kMarkerTop = 100;
inline constexpr std::uint16_t kMarkerSize = 100;

// Why a test that needs the display must skip, or empty when the display is there.
inline std::string missing_display_reason() {
  if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("DISPLAY")) {
    return "needs the private Xvfb display of scripts/services/xvfb.sh (run through scripts/test.sh)";
  }
  return {};
}

// Paints the scene and waits until the server has drawn it.
inline Result<void> paint() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return fail("could not connect to the test display");
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, screen->root, 0, nullptr);
  const auto fill = [&](Rgb colour, xcb_rectangle_t rect) {
    const std::uint32_t pixel = (std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b;
    xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &pixel);
    xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &rect);
  };
  fill(kDisplay1Colour, {0, 0, 1920, 1080});
  fill(kDisplay2Colour, {1920, 0, 1920, 1080});
  fill(kMarkerColour, {kMarkerLeft, kMarkerTop, kMarkerSize, kMarkerSize});
  xcb_free_gc(connection, gc);
  // A round trip: every request before it has been carried out when its reply arrives.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return fail("the test display connection failed while painting");
  return {};
}

}  // namespace nuvel::testing::x11_scene
