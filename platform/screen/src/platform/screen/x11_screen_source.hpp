// The screen source of an X display: displays from RandR monitors (the whole root window when the server
// has no RandR 1.5), pixels through the MIT shared-memory extension, or through plain GetImage requests
// when the extension is missing or the segment cannot be attached (a display on another machine).
//
// Threading: as ScreenSource; the connection is opened by open_x11_screen_source on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/screen/screen_source.hpp"
#include "support/result.hpp"

namespace nuvel::platform::screen {

struct X11Options {
  // The display to connect to; absent means the DISPLAY variable.
  std::optional<std::string> display;
  // False skips the shared-memory path, so the GetImage path can be used on purpose.
  bool use_shared_memory = true;
};

// Connects to the display. Errors: "could not connect to the X display <name>" (with the connection's
// failure), "the X display <name> has no screen".
Result<std::unique_ptr<ScreenSource>> open_x11_screen_source(const X11Options& options = {});

// True when the last grab of `source` (made by open_x11_screen_source) went through shared memory.
bool x11_uses_shared_memory(const ScreenSource& source);

}  // namespace nuvel::platform::screen
