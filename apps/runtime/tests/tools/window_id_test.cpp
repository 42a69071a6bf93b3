// Window ids and the controllable-window rule: the id text, the image stems that are refused, and real
// windows of the private Xvfb display owned (by their _NET_WM_PID) by this test program or by another.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "agent/tools/direct/direct_window/app_window_events.hpp"
#include "agent/tools/direct/direct_window/window.hpp"
#include "testing/child_process.hpp"

namespace nuvel::runtime::direct_window {
namespace {

using namespace std::chrono_literals;

// A nullopt marks a text that must be refused. Spaces around the id and a plus sign are accepted,
// even after the prefix: "0x+10" gives 0x10. The last text has 17 digits and stands for 2^64, one
// more than 64 bits can hold.
TEST(WindowIdTest, TheIdTextIsHexadecimalWithAnOptionalLowerCasePrefix) {
  const std::vector<std::pair<std::string, std::optional<direct_tools::WindowHandle>>> cases = {
      {"0x4A00007", 0x4a00007},
      {"  0x1f ", 0x1f},
      {"1F", 0x1f},
      {"+ff", 0xff},
      {"0x+10", 0x10},
      {"0", 0},
      {"0X10", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"0x1g", std::nullopt},
      {"12 34", std::nullopt},
      {"0x10000000000000000", std::nullopt},
  };
  for (const auto& [text, handle] : cases) {
    const auto parsed = parse_window_handle(text);
    if (handle) {
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(*parsed, *handle) << text;
    } else {
      ASSERT_FALSE(parsed) << text;
      EXPECT_EQ(parsed.error().message, "window_id must be a hexadecimal HWND") << text;
    }
  }
}

TEST(WindowIdTest, TheCompanionsOwnProgramsAndApprovalHostsAreRefused) {
  // The empty stem is in this list because process_image_stem gives it for pid 0, so a process
  // without a known image is refused too.
  for (const char* stem : {"", "nuvel-runtime", "nuvel-desktop", "Nuvel-UI-Worker", "nuvel_runtime_tests",
                           "zenity", "pwsh", "powershell", "consent"})
    EXPECT_TRUE(is_refused_image_stem(stem)) << stem;
  // "zenity2" shows that starting with a refused name is not enough to be refused.
  for (const char* stem : {"xterm", "firefox", "zenity2", "my-nuvel"})
    EXPECT_FALSE(is_refused_image_stem(stem)) << stem;
  // This depends on the name of the test executable; renaming that target means changing the text
  // here.
  EXPECT_EQ(process_image_stem(::getpid()), "nuvel_runtime_tools_tests");
  EXPECT_EQ(process_image_stem(0), "");
}

// "note" matches "Notepad", "NOTES" and "notepad++" whatever the case of the ASCII letters and
// drops "Terminal"; a limit of 2 then keeps the first two of those three. An empty query matches
// every title, and a limit of 0 gives no rows.
TEST(WindowIdTest, ListRowsKeepTitlesHoldingTheQueryInOrderUpToTheLimit) {
  using platform::windows::WindowInfo;
  // The four numbers in the inner braces are x, y, width and height, as the JSON row at the end of
  // the test shows for {10, 20, 300, 200}.
  const std::vector<WindowInfo> windows = {{0x2A0B4, "Untitled - Notepad", 41, {10, 20, 300, 200}},
                                           {0x10, "NOTES \xC3\x89t\xC3\xA9", 42, {-5, 0, 10, 10}},
                                           {0x11, "Terminal", 43, {0, 0, 1, 1}},
                                           {0x12, "notepad++", 44, {0, 0, 1, 1}}};
  const auto ids = [](const json::Array& rows) {
    std::vector<std::string> out;
    for (const json::Value& row : rows) out.push_back(row.find("window_id")->as_string());
    return out;
  };
  EXPECT_EQ(ids(window_list_rows(windows, "note", 20)),
            (std::vector<std::string>{"0x2A0B4", "0x10", "0x12"}));
  EXPECT_EQ(ids(window_list_rows(windows, "note", 2)), (std::vector<std::string>{"0x2A0B4", "0x10"}));
  EXPECT_EQ(ids(window_list_rows(windows, "", 20)).size(), 4u);
  EXPECT_TRUE(window_list_rows(windows, "", 0).empty());
  EXPECT_TRUE(window_list_rows(windows, "\xC3\xA9t\xC3\xA9", 20).empty())
      << "letters outside ASCII match exactly";
  // The whole text is compared, so this pins the names of the keys, their alphabetical order and
  // the upper-case digits of the id.
  const json::Value row = window_list_rows(windows, "untitled", 1)[0];
  EXPECT_EQ(
      json::to_compact(row),
      R"({"height":200,"pid":41,"title":"Untitled - Notepad","width":300,"window_id":"0x2A0B4","x":10,"y":20})");
}

class X11WindowIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("NUVEL_TEST_XVFB")) GTEST_SKIP() << "needs the private Xvfb display";
    connection_ = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked for
    // separately. Such an object must still be disconnected, which TearDown does.
    ASSERT_FALSE(xcb_connection_has_error(connection_));
  }
  void TearDown() override {
    if (connection_) xcb_disconnect(connection_);
  }

  // A top-level window that names `pid` as its owner, or no owner at all.
  xcb_window_t window_of(std::optional<pid_t> pid) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // The id is chosen on the client side, so it is known before the server has seen the request.
    // The window is never mapped: the tests need it to exist, not to be visible.
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (pid) {
      const char* name = "_NET_WM_PID";
      // The 0 for only_if_exists makes the server create the atom if no client has used the name
      // yet. The reply is allocated by xcb and belongs to the caller, hence the free below.
      xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
          connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
          nullptr);
      // The property is written as one 32-bit element, so the pid is first copied into a variable
      // of exactly that width.
      const auto value = static_cast<std::uint32_t>(*pid);
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                          &value);
      std::free(atom);
    }
    sync();
    return window;
  }

  // A round trip, so that what was sent has reached the server before another connection looks.
  void sync() {
    // The server handles the requests of one connection in order, so a reply to this one means the
    // earlier ones are done. The focus itself is not used.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  // Stays null when SetUp skips, and TearDown then has nothing to disconnect.
  xcb_connection_t* connection_ = nullptr;
};

// The sleep process supplies a live pid whose program is not on the refused list. It has to
// outlive the checks, so its 60 seconds must stay well above the time they take.
TEST_F(X11WindowIdTest, OnlyLiveWindowsOfOtherProgramsCanBeControlled) {
  testing::ChildOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"60"};
  auto other = testing::ChildProcess::start(options);
  ASSERT_TRUE(other) << other.error().message;

  const xcb_window_t foreign = window_of(other->pid());
  const auto parsed = parse_window_id(direct_tools::window_id_text(foreign));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, foreign);

  const std::string refused(kNotControllable);
  EXPECT_EQ(parse_window_id(direct_tools::window_id_text(window_of(::getpid()))).error().message, refused)
      << "a window of the companion's own program";
  EXPECT_EQ(parse_window_id(direct_tools::window_id_text(window_of(std::nullopt))).error().message, refused)
      << "a window that names no process";
  // A zero handle passed straight to this function is "not controllable", while the text "0x0"
  // given to parse_window_id below is reported as a window that is no longer live.
  EXPECT_EQ(ensure_controllable_window(0).error().message, refused);

  // The owner is the one accepted above, so the destroyed window is the only reason left for a
  // refusal. Without the sync the lookup could still find it.
  const xcb_window_t gone = window_of(other->pid());
  xcb_destroy_window(connection_, gone);
  sync();
  EXPECT_EQ(parse_window_id(direct_tools::window_id_text(gone)).error().message,
            "window_id no longer refers to a live window");
  EXPECT_EQ(parse_window_id("0x0").error().message, "window_id no longer refers to a live window");
}

TEST_F(X11WindowIdTest, TheEventThreadWakesTheWaitersWhenAWindowIsCreated) {
  const std::shared_ptr<AppWindowEventSignal> signal = app_window_events();
  EXPECT_EQ(app_window_events(), signal) << "one signal for the process";
  // The counter is shared with the event thread, so each read takes the signal's mutex.
  const auto count = [&] {
    std::lock_guard lock(signal->mutex);
    return signal->events;
  };
  const std::uint64_t before = count();
  // The thread may still be subscribing: windows are created until one of them has been counted, however
  // long the detached thread takes to get there.
  while (count() == before) {
    // Each window is destroyed straight away, so the loop leaves none behind however often it
    // runs.
    xcb_destroy_window(connection_, window_of(std::nullopt));
    sync();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(count(), before);

  // A slice far longer than the test may run: only a window's event ends the wait.
  std::atomic<bool> woke = false;
  std::thread waiter([&] {
    wait_for_app_window_event(*signal, std::chrono::hours(1));
    woke = true;
  });
  // One window would not be enough: its event may come before the waiter has begun to wait. New
  // ones are made until the waiter reports that it woke.
  while (!woke) {
    xcb_destroy_window(connection_, window_of(std::nullopt));
    sync();
    std::this_thread::sleep_for(20ms);
  }
  waiter.join();
}

TEST(AppWindowEventsTest, AWaitEndsWithItsSliceWhenNothingHappens) {
  // A local signal that no event thread knows about, so nothing can wake the wait early.
  AppWindowEventSignal quiet;
  const auto started = std::chrono::steady_clock::now();
  wait_for_app_window_event(quiet, 50ms);
  // The bound is 10 ms below the slice, which leaves room for timer rounding while still catching
  // a wait that returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
}

}  // namespace
}  // namespace nuvel::runtime::direct_window
