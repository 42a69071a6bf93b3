// The compositing watch on the private test display, which runs a window manager without a compositing
// manager: the test itself takes the manager selection as a compositor does when it starts, and gives it up
// as one does when it ends (its client goes away), and the watch follows both.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/windows/compositing.hpp"

namespace nuvel::platform::windows {
namespace {

using namespace std::chrono_literals;

// Waits for the watch's next change: its descriptor turns readable, and the news it brings changes the state.
// False when nothing changed within the limit, which stands for "never" here.
bool next_change(CompositingWatch& watch) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch.descriptor(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) > 0 && watch.take_change()) return true;
  }
  return false;
}

// A stand-in compositing manager: a client of its own that owns _NET_WM_CM_S<screen> while it is connected.
class StandInCompositor {
 public:
  StandInCompositor() {
    int screen_number = 0;
    connection_ = xcb_connect(nullptr, &screen_number);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen_number);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    xcb_set_selection_owner(connection_, window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    xcb_flush(connection_);
  }
  ~StandInCompositor() { xcb_disconnect(connection_); }
  StandInCompositor(const StandInCompositor&) = delete;
  StandInCompositor& operator=(const StandInCompositor&) = delete;

 private:
  xcb_connection_t* connection_ = nullptr;
};

TEST(X11CompositingTest, TheWatchFollowsACompositingManagerThatStartsAndEnds) {
  if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("NUVEL_TEST_WINDOW_MANAGER"))
    GTEST_SKIP() << "needs the private Xvfb display with its window manager (scripts/with-test-services.sh)";
  auto watch = watch_compositing();
  ASSERT_TRUE(watch) << watch.error().message;
  EXPECT_FALSE((*watch)->compositing()) << "the test display's window manager composites nothing";
  EXPECT_GE((*watch)->descriptor(), 0);

  auto compositor = std::make_unique<StandInCompositor>();
  ASSERT_TRUE(next_change(**watch)) << "the new owner of the selection was not seen";
  EXPECT_TRUE((*watch)->compositing());

  compositor.reset();
  ASSERT_TRUE(next_change(**watch)) << "the owner's end was not seen";
  EXPECT_FALSE((*watch)->compositing());
}

}  // namespace
}  // namespace nuvel::platform::windows
