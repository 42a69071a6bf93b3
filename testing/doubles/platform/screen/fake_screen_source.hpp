// A screen source for tests: a scripted desktop whose displays and pixels the test sets, shared with the
// source handed to the code under test so the layout can change while a capture worker runs.
//
// Threading: the desktop is guarded by its own lock; the test and the capturing thread may use it at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/screen_source.hpp"

namespace nuvel::platform::screen {

// A rectangle of the desktop in one colour.
struct Fill {
  DisplayRect rect;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

class FakeDesktop {
 public:
  // The displays and the primary bounds that sources report from now on.
  void set_displays(std::vector<DisplayInfo> displays, DisplayRect primary);
  // What the desktop shows: the fills in order, each over the ones before; black elsewhere.
  void set_fills(std::vector<Fill> fills);
  // Every later call fails with `text`; nullopt heals it.
  void set_failure(std::optional<std::string> text);
  // Each grab waits this long first, as a slow display would.
  void set_grab_delay(std::chrono::milliseconds delay);

  std::size_t grab_count() const;

 private:
  friend class FakeScreenSource;
  mutable std::mutex mutex_;
  std::vector<DisplayInfo> displays_;
  DisplayRect primary_;
  std::vector<Fill> fills_;
  std::optional<std::string> failure_;
  std::chrono::milliseconds grab_delay_{0};
  std::size_t grabs_ = 0;
};

// A source over `desktop`, which it keeps alive.
std::unique_ptr<ScreenSource> open_fake_screen_source(std::shared_ptr<FakeDesktop> desktop);

}  // namespace nuvel::platform::screen
