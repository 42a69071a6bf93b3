/*
 * Answers screen queries from a scripted desktop held in memory. The source's only state is a
 * shared pointer to that desktop, so what a setter changes shows in the next call of every source
 * over it. Each query takes the desktop's mutex, and a set failure text replaces its normal
 * answer. A grab paints the fills, clipped to the asked rectangle, onto an opaque image.
 */
#include "doubles/platform/screen/fake_screen_source.hpp"

#include <algorithm>
#include <thread>

namespace nuvel::platform::screen {

class FakeScreenSource final : public ScreenSource {
 public:
  explicit FakeScreenSource(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}

  Result<std::vector<DisplayInfo>> list_displays() override {
    std::lock_guard lock(desktop_->mutex_);
    if (desktop_->failure_) return fail(*desktop_->failure_);
    return desktop_->displays_;
  }

  Result<DisplayRect> primary_bounds() override {
    std::lock_guard lock(desktop_->mutex_);
    if (desktop_->failure_) return fail(*desktop_->failure_);
    return desktop_->primary_;
  }

  Result<RgbaImage> grab(const DisplayRect& rect) override {
    std::chrono::milliseconds delay;
    {
      // Only the delay is read under this lock. Sleeping without it lets the test change the
      // desktop meanwhile, and the grab then sees the state after the wait.
      std::lock_guard lock(desktop_->mutex_);
      delay = desktop_->grab_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(desktop_->mutex_);
    // Counted before the checks, so failed and empty grabs count too.
    ++desktop_->grabs_;
    if (desktop_->failure_) return fail(*desktop_->failure_);
    // Must precede the casts below, where a negative size would wrap to a huge one.
    if (rect.width < 1 || rect.height < 1) return fail("empty grab rectangle");
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(rect.width);
    image.height = static_cast<std::uint32_t>(rect.height);
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    for (const Fill& fill : desktop_->fills_) {
      // The overlap in desktop coordinates, in 64 bits so the edge sums don't overflow. Grabbing
      // left 100, width 50 over a fill at left 120, width 100 gives 120 to 150, image columns 20
      // to 49. Without overlap the loops don't run.
      const std::int64_t left = std::max<std::int64_t>(fill.rect.left, rect.left);
      const std::int64_t top = std::max<std::int64_t>(fill.rect.top, rect.top);
      const std::int64_t right = std::min<std::int64_t>(std::int64_t{fill.rect.left} + fill.rect.width,
                                                        std::int64_t{rect.left} + rect.width);
      const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{fill.rect.top} + fill.rect.height,
                                                         std::int64_t{rect.top} + rect.height);
      for (std::int64_t y = top; y < bottom; ++y) {
        std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y - rect.top) * image.width * 4;
        for (std::int64_t x = left; x < right; ++x) {
          std::uint8_t* p = row + static_cast<std::size_t>(x - rect.left) * 4;
          p[0] = fill.red;
          p[1] = fill.green;
          p[2] = fill.blue;
        }
      }
    }
    return image;
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

void FakeDesktop::set_displays(std::vector<DisplayInfo> displays, DisplayRect primary) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  primary_ = primary;
}

void FakeDesktop::set_fills(std::vector<Fill> fills) {
  std::lock_guard lock(mutex_);
  fills_ = std::move(fills);
}

void FakeDesktop::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

void FakeDesktop::set_grab_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  grab_delay_ = delay;
}

std::size_t FakeDesktop::grab_count() const {
  std::lock_guard lock(mutex_);
  return grabs_;
}

// The desktop must not be null, as each query dereferences it.
std::unique_ptr<ScreenSource> open_fake_screen_source(std::shared_ptr<FakeDesktop> desktop) {
  return std::make_unique<FakeScreenSource>(std::move(desktop));
}

}  // namespace nuvel::platform::screen
