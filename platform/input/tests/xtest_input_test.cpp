// The X input on the private test display: the pointer placed and read back, keys and buttons held and
// let go as the server's own pointer state reports them, and text typed into a window of the test, read
// back from the key events it gets, also for characters the keyboard map does not have.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

#include "platform/input/input_injection.hpp"
#include "testing/x11_test_scene.hpp"

namespace nuvel::platform::input {
namespace {

class XTestInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = testing::x11_scene::missing_display_reason(); !reason.empty())
      GTEST_SKIP() << reason;
    auto opened = open_system_input();
    ASSERT_TRUE(opened) << opened.error().message;
    input_ = std::move(*opened);
    connection_ = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  void TearDown() override {
    if (connection_) xcb_disconnect(connection_);
  }

  std::uint16_t pointer_mask() {
    auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    const std::uint16_t mask = reply ? reply->mask : 0;
    std::free(reply);
    return mask;
  }

  std::unique_ptr<InputInjector> input_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

TEST_F(XTestInputTest, ThePointerIsPlacedWhereAskedOnEitherMonitor) {
  for (const Point point : {Point{123, 45}, Point{2880, 540}, Point{0, 0}, Point{3839, 1079}}) {
    ASSERT_TRUE(input_->set_cursor_pos(point));
    const auto read = input_->cursor_pos();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, point);
  }
  const auto refused = input_->set_cursor_pos(Point{40'000, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the point (40000, 0) is outside the X coordinate range");
}

TEST_F(XTestInputTest, KeysAndButtonsAreHeldUntilReleased) {
  ASSERT_TRUE(input_->set_cursor_pos(Point{10, 10}));
  const std::vector<InputEvent> press = {InputEvent::virtual_key_event(0x11, false),
                                         InputEvent::button_event(Button::left, false)};
  ASSERT_EQ(input_->send(press), 2u);
  EXPECT_NE(pointer_mask() & XCB_KEY_BUT_MASK_CONTROL, 0);
  EXPECT_NE(pointer_mask() & XCB_KEY_BUT_MASK_BUTTON_1, 0);
  const std::vector<InputEvent> release = {InputEvent::button_event(Button::left, true),
                                           InputEvent::virtual_key_event(0x11, true)};
  ASSERT_EQ(input_->send(release), 2u);
  EXPECT_EQ(pointer_mask() & (XCB_KEY_BUT_MASK_CONTROL | XCB_KEY_BUT_MASK_BUTTON_1), 0);
}

TEST_F(XTestInputTest, SendingStopsAtTheFirstEventTheSystemCannotCarryOut) {
  // 0xFF is no virtual key of the product: the Shift before it stays held for the caller to release.
  const std::vector<InputEvent> events = {InputEvent::virtual_key_event(0x10, false),
                                          InputEvent::virtual_key_event(0xFF, false),
                                          InputEvent::virtual_key_event(0x10, true)};
  EXPECT_EQ(input_->send(events), 1u);
  EXPECT_NE(pointer_mask() & XCB_KEY_BUT_MASK_SHIFT, 0);
  const InputEvent up = InputEvent::virtual_key_event(0x10, true);
  ASSERT_EQ(input_->send(std::span<const InputEvent>(&up, 1)), 1u);
  EXPECT_EQ(pointer_mask() & XCB_KEY_BUT_MASK_SHIFT, 0);
}

TEST_F(XTestInputTest, CharactersComeFromTheKeyboardMapOrASpareCode) {
  const auto a = input_->key_for_character(U'a');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->shift_state, 0);
  const auto capital = input_->key_for_character(U'A');
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->key_code, a->key_code);
  EXPECT_EQ(capital->shift_state, kShiftStateShift);
  EXPECT_FALSE(input_->key_for_character(U'\u20AC')) << "the test keyboard has no euro key";
  EXPECT_FALSE(input_->key_for_character(U'\x01'));

  // A window of the test with the focus, which records the key symbols of the keys pressed in it. It is
  // left to itself by the window manager (override-redirect), so that it is shown at once.
  const xcb_window_t window = xcb_generate_id(connection_);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 100, 700, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(connection_, window);
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  auto* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
  const bool focused = focus && focus->focus == window;
  std::free(focus);
  ASSERT_TRUE(focused) << "the test window did not get the focus";

  const std::u32string text = U"a\u00C4\u20AC!";
  std::vector<InputEvent> keys;
  for (char32_t c : text) {
    keys.push_back(InputEvent::text_event(c, false));
    keys.push_back(InputEvent::text_event(c, true));
  }
  ASSERT_EQ(input_->send(keys), keys.size());

  std::vector<std::uint32_t> symbols;
  while (symbols.size() < text.size()) {
    xcb_generic_event_t* event = xcb_wait_for_event(connection_);
    ASSERT_NE(event, nullptr);
    if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
      // Looked up now, while the injector still holds its spare codes.
      auto* map = xcb_get_keyboard_mapping_reply(
          connection_, xcb_get_keyboard_mapping(connection_, press->detail, 1), nullptr);
      ASSERT_NE(map, nullptr);
      symbols.push_back(xcb_get_keyboard_mapping_keysyms(map)[0]);
      std::free(map);
    }
    std::free(event);
  }
  const std::vector<std::uint32_t> expected = {0x61, 0xC4, 0x010020AC, 0x21};
  EXPECT_EQ(symbols, expected);
  xcb_destroy_window(connection_, window);
  xcb_flush(connection_);
}

}  // namespace
}  // namespace nuvel::platform::input
