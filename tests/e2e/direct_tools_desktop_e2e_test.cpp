// The pointer, keyboard and window tools through the real program on the private test display with its
// window manager (scripts/services/xvfb.sh and xwm.sh): the test backend's scripted voice socket asks for
// the tools within one spoken turn, the scripted prompt allows computer use, and xterm windows are what the
// tools act on. What the tools did is read back from the X server, from xdotool and xwininfo, and from files
// that the shells inside the xterms write.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

// The terminal of the tests; NUVEL_TEST_XTERM names another that takes xterm's -T, -geometry and -e.
std::string xterm_program() {
  const char* other = std::getenv("NUVEL_TEST_XTERM");
  return other != nullptr && *other != '\0' ? other : "/usr/bin/xterm";
}
constexpr auto kWindowTimeout = 10s;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The test display, through a connection of the test's own.
class TestDisplay {
 public:
  TestDisplay() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~TestDisplay() { xcb_disconnect(connection_); }
  bool ok() const { return xcb_connection_has_error(connection_) == 0; }

  // The managed client window whose _NET_WM_PID is `pid`.
  std::optional<xcb_window_t> client_of(pid_t pid) {
    for (std::uint32_t window : cardinals(root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
      const std::vector<std::uint32_t> owner = cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
      if (!owner.empty() && owner[0] == static_cast<std::uint32_t>(pid)) return window;
    }
    return std::nullopt;
  }

  xcb_window_t active() {
    const std::vector<std::uint32_t> active = cardinals(root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    return active.empty() ? XCB_NONE : active[0];
  }

  // The client window's outer rectangle: its position on the root less the window manager's frame.
  Rect outer_rect(xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    auto* origin = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root(), 0, 0), nullptr);
    std::vector<std::uint32_t> extents = cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    extents.resize(4, 0);
    Rect rect;
    if (geometry && origin) {
      rect = Rect{origin->dst_x - static_cast<int>(extents[0]), origin->dst_y - static_cast<int>(extents[2]),
                  geometry->width + static_cast<int>(extents[0] + extents[1]),
                  geometry->height + static_cast<int>(extents[2] + extents[3])};
    }
    std::free(geometry);
    std::free(origin);
    return rect;
  }

  bool button1_held() {
    auto* pointer = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root()), nullptr);
    const bool held = pointer && (pointer->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0;
    std::free(pointer);
    return held;
  }

 private:
  xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

  std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* name, xcb_atom_t type) {
    auto* atom = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    std::vector<std::uint32_t> values;
    if (atom) {
      auto* property = xcb_get_property_reply(
          connection_, xcb_get_property(connection_, 0, window, atom->atom, type, 0, 1024), nullptr);
      if (property && property->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(property));
        values.assign(data, data + xcb_get_property_value_length(property) / 4);
      }
      std::free(property);
    }
    std::free(atom);
    return values;
  }

  xcb_connection_t* connection_;
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = kWindowTimeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

// A program's standard output, or nothing when it fails.
std::optional<std::string> output_of(const std::string& program, std::vector<std::string> arguments) {
  auto child = ChildProcess::start(ChildOptions{program, std::move(arguments), {}, false});
  if (!child) return std::nullopt;
  auto out = child->read_to_end(kWindowTimeout);
  if (child->wait_exit(kWindowTimeout) != ExitStatus::exited(0)) return std::nullopt;
  return out;
}

std::string hex_id(xcb_window_t window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", window);
  return text;
}

class DirectToolsDesktopTest : public VoiceSessionFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("NUVEL_TEST_WINDOW_MANAGER"))
      GTEST_SKIP()
          << "needs the private Xvfb display with its window manager (scripts/with-test-services.sh)";
    if (!fs::exists(xterm_program())) GTEST_SKIP() << "needs xterm (scripts/packages.txt)";
    VoiceSessionFixture::SetUp();
    ASSERT_TRUE(display_.ok());
    environment_["NUVEL_TEST_PROMPT"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh").string();
    environment_["SCRIPTED_PROMPT_LOG"] = (*dir_ / "prompt.log").string();
    environment_["SCRIPTED_PROMPT_ANSWER"] = "yes";
    backend_->set_voice_observer([this](const testing::VoiceRecord& record) { on_client_text(record); });
  }

  void TearDown() override {
    child_.reset();
    xterms_.clear();
  }

  // An xterm with `title` at +x+y (its client area), running a shell in the test's folder; waits until the
  // window manager has it and gives it the focus.
  xcb_window_t start_xterm(const std::string& title, int x, int y, const std::string& size = "60x12") {
    ChildOptions options{
        xterm_program(),
        {"-T", title, "-geometry", size + "+" + std::to_string(x) + "+" + std::to_string(y), "-e", "/bin/sh"},
        {{"HOME", dir_->path().string()}, {"PS1", "$ "}, {"ENV", std::nullopt}},
        false};
    auto child = ChildProcess::start(options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return XCB_NONE;
    std::optional<xcb_window_t> window;
    EXPECT_TRUE(eventually([&] { return (window = display_.client_of(child->pid())).has_value(); }))
        << "xterm " << title << " did not appear";
    xterms_.push_back(std::move(*child));
    if (!window) return XCB_NONE;
    activate(*window);
    // The shell is ready once it has cleared the way for the prompt; typing earlier is still buffered by
    // the terminal, so nothing is lost either way.
    return *window;
  }

  void activate(xcb_window_t window) {
    ASSERT_TRUE(output_of("/usr/bin/xdotool", {"windowactivate", "--sync", std::to_string(window)}));
    ASSERT_TRUE(eventually([&] { return display_.active() == window; }));
  }

  // The normalised point of a window's centre on the display at origin (ox, 0), 1920x1080.
  static std::pair<double, double> centre_of(const Rect& rect, int origin_x = 0) {
    return {(rect.x - origin_x + rect.width / 2) / 1919.0, (rect.y + rect.height / 2) / 1079.0};
  }

  // The tool results so far, by call id (the whole tool.result message).
  json::Value result_of(const std::string& call_id) {
    std::lock_guard lock(results_mutex_);
    const auto found = results_.find(call_id);
    return found == results_.end() ? json::Value() : found->second;
  }

  std::string observation_id_of(const std::string& call_id) {
    const json::Value result = result_of(call_id);
    const json::Value* data = result.find("data");
    return data ? text_member(*data, "observation_id") : "<none>";
  }

  std::string error_of(const std::string& call_id) { return text_member(result_of(call_id), "error"); }

  // A step that sends a tool request made when it is reached, from what came back before.
  VoiceStep send_made(std::function<std::string()> make) {
    VoiceStep step = send({});
    step.make_payload = [make = std::move(make)](const std::vector<std::string>&) { return make(); };
    return step;
  }

  // Runs one spoken turn whose steps follow the turn's start.
  void run_turn(const std::vector<VoiceStep>& steps) {
    backend_->add_reply("GET", kConfigPath, config_reply(0, false, kNativeComputerUse));
    std::vector<VoiceStep> all = {receive(), receive()};  // computer_use.configure, then the turn
    all.insert(all.end(), steps.begin(), steps.end());
    backend_->add_voice_session(kVoicePath, ready_then(all));
    start_runtime();
    user("final do it for me\n");
  }

  // Every result so far, for failure messages.
  std::string all_results() {
    std::lock_guard lock(results_mutex_);
    std::string text;
    for (const auto& [call, result] : results_) text += call + ": " + json::to_compact(result) + "\n";
    return text;
  }

  // `bound` only ends a wait for results that will never come; a long run of calls gets a longer one, since
  // each call takes its observation's settle time and more on a loaded machine.
  bool results_arrived(std::size_t count, std::chrono::milliseconds bound = kTimeout) {
    return eventually(
        [&] {
          std::lock_guard lock(results_mutex_);
          return results_.size() >= count;
        },
        bound);
  }

  // Called on the backend's thread for each text the runtime sends, before the script goes on.
  void on_client_text(const testing::VoiceRecord& record) {
    if (record.kind != "text") return;
    auto message = json::parse(record.bytes);
    if (!message || text_member(*message, "type") != "tool.result") return;
    const std::string call_id = text_member(*message, "callId");
    std::function<void()> action;
    {
      std::lock_guard lock(results_mutex_);
      results_[call_id] = *message;
      if (auto found = after_.find(call_id); found != after_.end()) action = found->second;
    }
    if (action) action();
  }

  TestDisplay display_;
  std::vector<ChildProcess> xterms_;
  std::mutex results_mutex_;
  std::map<std::string, json::Value> results_;
  // What the test does once a call's result has come, before the backend sends its next step.
  std::map<std::string, std::function<void()>> after_;
};

std::string arguments_with(const std::string& observation_id, std::pair<double, double> point,
                           const std::string& more = "") {
  return R"({"observation_id":")" + observation_id + R"(","x":)" + std::to_string(point.first) + R"(,"y":)" +
         std::to_string(point.second) + more + "}";
}

TEST_F(DirectToolsDesktopTest, TextEntryTypesIntoTheObservedXtermAndAnObservationIsSpentOnce) {
  const xcb_window_t xterm = start_xterm("Nuvel entry", 200, 300);
  ASSERT_NE(xterm, XCB_NONE);
  const auto centre = centre_of(display_.outer_rect(xterm));
  const fs::path out = *dir_ / "entry.txt";

  run_turn(
      {send(tool_request("look", "screen_observe", "{}")), receive(), send_made([&] {
         return tool_request("entry", "text_entry",
                             arguments_with(observation_id_of("look"), centre,
                                            R"(,"text":"echo ok > )" + out.string() +
                                                R"(","submit":true,"wait_after_ms":0)"));
       }),
       receive(), send_made([&] {
         return tool_request("stale", "pointer_click", arguments_with(observation_id_of("look"), centre));
       }),
       receive(),
       // The click's own observation afterwards fails (an unknown settle mode), so none is stored.
       send_made([&] {
         return tool_request(
             "click", "pointer_click",
             arguments_with(observation_id_of("entry"), centre, R"(,"wait_after_ms":0,"settle":"bogus")"));
       }),
       receive(), send_made([&] {
         return tool_request("again", "pointer_click", arguments_with(observation_id_of("entry"), centre));
       }),
       receive()});
  ASSERT_TRUE(results_arrived(5)) << all_results() << log();

  const json::Value look = result_of("look");
  EXPECT_EQ(observation_id_of("look").size(), 36u) << json::to_compact(look);
  const json::Value entry = result_of("entry");
  ASSERT_EQ(*entry.find("ok"), json::Value(true)) << error_of("entry");
  const json::Value& entry_data = *entry.find("data");
  EXPECT_EQ(text_member(entry_data, "input_method"), "unicode");
  EXPECT_NE(observation_id_of("entry"), observation_id_of("look")) << "the post-action observation";
  EXPECT_TRUE(eventually([&] { return read_file(out) == "ok\n"; })) << "file holds: " << read_file(out);

  EXPECT_EQ(error_of("stale"), "the referenced screen observation is stale");
  const json::Value click = result_of("click");
  ASSERT_EQ(*click.find("ok"), json::Value(true)) << error_of("click");
  EXPECT_EQ(text_member(*click.find("data"), "post_observation_error"),
            "screen_observe wait_until is invalid");
  EXPECT_EQ(error_of("again"), "no fresh screen observation is available");
  shut_down();
}

TEST_F(DirectToolsDesktopTest, WindowListMoveAndCloseActOnTheNamedXterm) {
  const xcb_window_t notepad = start_xterm("Untitled - Notepad", 300, 200);
  ASSERT_NE(notepad, XCB_NONE);
  const Rect before = display_.outer_rect(notepad);
  const std::string id = hex_id(notepad);
  // Read before the close is sent: the window manager carries the move out after the tool has handed it
  // over, and xwininfo gives the client's corner on the root and within its frame.
  std::optional<std::string> info;
  Rect moved;
  after_["move"] = [&] {
    (void)eventually([&] {
      moved = display_.outer_rect(notepad);
      return moved.x == 100 && moved.y == 100;
    });
    info = output_of("/usr/bin/xwininfo", {"-id", std::to_string(notepad)});
  };
  run_turn({send(tool_request("list", "window_list", R"({"query":"NOTE"})")), receive(),
            send(tool_request("move", "window_move",
                              R"({"window_id":")" + id + R"(","x":100,"y":100,"wait_after_ms":0})")),
            receive(), send(tool_request("close", "window_close", R"({"window_id":")" + id + R"("})")),
            receive()});
  ASSERT_TRUE(results_arrived(3)) << all_results() << log();

  const json::Value list = result_of("list");
  ASSERT_EQ(*list.find("ok"), json::Value(true)) << error_of("list");
  const json::Value* windows = list.find("data")->find("windows");
  ASSERT_TRUE(windows && windows->is_array());
  ASSERT_EQ(windows->as_array().size(), 1u) << "only the window whose title holds note";
  const json::Value& row = windows->as_array()[0];
  EXPECT_EQ(text_member(row, "title"), "Untitled - Notepad");
  EXPECT_EQ(text_member(row, "window_id"), id);
  EXPECT_EQ(*row.find("pid"), json::Value(static_cast<std::uint64_t>(xterms_[0].pid())));

  ASSERT_EQ(*result_of("move").find("ok"), json::Value(true)) << error_of("move");
  // The frame's corner is the difference of the two corners; the size is what it was.
  ASSERT_TRUE(info);
  const auto number = [&](const std::string& label) {
    std::smatch match;
    return std::regex_search(*info, match, std::regex(label + ":\\s+(-?\\d+)")) ? std::stoi(match[1])
                                                                                : -99999;
  };
  EXPECT_EQ(number("Absolute upper-left X") - number("Relative upper-left X"), 100) << *info;
  EXPECT_EQ(number("Absolute upper-left Y") - number("Relative upper-left Y"), 100) << *info;
  EXPECT_EQ(moved.width, before.width);
  EXPECT_EQ(moved.height, before.height);

  ASSERT_EQ(*result_of("close").find("ok"), json::Value(true)) << error_of("close");
  EXPECT_TRUE(xterms_[0].wait_exit(kWindowTimeout)) << "the xterm closed";
  shut_down();
}

TEST_F(DirectToolsDesktopTest, KeyboardInputGoesOnlyToTheObservedWindow) {
  const xcb_window_t other = start_xterm("Nuvel other", 1300, 100);
  const xcb_window_t target = start_xterm("Nuvel target", 200, 150);
  ASSERT_NE(other, XCB_NONE);
  ASSERT_NE(target, XCB_NONE);
  const auto typed = [&](const std::string& file) {
    return R"({"text":"echo typed > )" + (*dir_ / file).string() + R"(\n","wait_after_ms":0})";
  };
  // The user brings another window to the front: the target is focused again and gets the keys.
  after_["first"] = [&] { activate(other); };
  // The target closes: nothing may be typed into whatever is in front now.
  after_["second"] = [&] {
    xterms_[1].kill();
    (void)eventually([&] { return !display_.client_of(xterms_[1].pid()); });
    activate(other);
  };
  run_turn({send(tool_request("early", "keyboard_type", typed("early.txt"))), receive(),
            send(tool_request("look", "screen_observe", "{}")), receive(),
            send(tool_request("first", "keyboard_type", typed("first.txt"))), receive(),
            send(tool_request("second", "keyboard_type", typed("second.txt"))), receive(),
            send(tool_request("third", "keyboard_type", typed("third.txt"))), receive()});
  ASSERT_TRUE(results_arrived(5)) << all_results() << log();

  EXPECT_EQ(error_of("early"), "Focus and observe the intended window before keyboard input.");
  ASSERT_EQ(*result_of("first").find("ok"), json::Value(true)) << error_of("first");
  ASSERT_EQ(*result_of("second").find("ok"), json::Value(true)) << error_of("second");
  EXPECT_EQ(error_of("third"),
            "the foreground window changed before input; focus and observe the intended window again");
  EXPECT_TRUE(eventually([&] { return read_file(*dir_ / "first.txt") == "typed\n"; }));
  EXPECT_TRUE(eventually([&] { return read_file(*dir_ / "second.txt") == "typed\n"; }));
  shut_down();
  EXPECT_FALSE(fs::exists(*dir_ / "early.txt"));
  EXPECT_FALSE(fs::exists(*dir_ / "third.txt")) << "nothing typed into the other window";
}

TEST_F(DirectToolsDesktopTest, APointerMoveLandsOnTheMappedPixelOfEitherMonitor) {
  const struct {
    const char* target_display;
    int origin_x;
  } cases[] = {{nullptr, 0}, {"2", 1920}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_display ? c.target_display : "primary");
    // A window under the display's centre: the bare desktop is no window the pointer may act on.
    const xcb_window_t under = start_xterm("Nuvel centre", c.origin_x + 820, 440, "40x10");
    ASSERT_NE(under, XCB_NONE);
    environment_["NUVEL_TARGET_DISPLAY"] =
        c.target_display ? std::optional<std::string>(c.target_display) : std::nullopt;
    {
      std::lock_guard lock(results_mutex_);
      results_.clear();
    }
    std::ofstream(script_path(), std::ios::trunc);  // each program reads the speech script from its start
    run_turn({send(tool_request("look", "screen_observe", "{}")), receive(), send_made([&] {
                return tool_request(
                    "move", "pointer_move",
                    arguments_with(observation_id_of("look"), {0.5, 0.5}, R"(,"wait_after_ms":0)"));
              }),
              receive()});
    ASSERT_TRUE(results_arrived(2)) << all_results() << log();
    const json::Value move = result_of("move");
    ASSERT_EQ(*move.find("ok"), json::Value(true)) << error_of("move");
    // round(origin + 0.5 * 1919) = origin + 960 (959.5 rounded away from zero), round(0.5 * 1079) = 540.
    const json::Value& data = *move.find("data");
    EXPECT_EQ(*data.find("requested_x"), json::Value(c.origin_x + 960));
    EXPECT_EQ(*data.find("requested_y"), json::Value(540));
    const std::optional<std::string> location = output_of("/usr/bin/xdotool", {"getmouselocation"});
    ASSERT_TRUE(location);
    EXPECT_NE(location->find("x:" + std::to_string(c.origin_x + 960) + " y:540 "), std::string::npos)
        << *location;
    shut_down();
    child_.reset();
    xterms_.clear();
  }
}

TEST_F(DirectToolsDesktopTest, ADragCancelledMidwayReleasesTheButton) {
  const xcb_window_t xterm = start_xterm("Nuvel drag", 200, 300, "80x20");
  ASSERT_NE(xterm, XCB_NONE);
  const Rect rect = display_.outer_rect(xterm);
  const auto from = centre_of(Rect{rect.x, rect.y, rect.width / 2, rect.height});
  const auto to = centre_of(Rect{rect.x + rect.width / 2, rect.y, rect.width / 2, rect.height});
  std::atomic<bool> held_before_cancel = false;
  run_turn(
      {send(tool_request("look", "screen_observe", "{}")), receive(), send_made([&] {
         return tool_request("drag", "pointer_drag",
                             R"({"observation_id":")" + observation_id_of("look") + R"(","start_x":)" +
                                 std::to_string(from.first) + R"(,"start_y":)" + std::to_string(from.second) +
                                 R"(,"end_x":)" + std::to_string(to.first) + R"(,"end_y":)" +
                                 std::to_string(to.second) + R"(,"duration_ms":10000})");
       }),
       // The cancel goes once the drag holds the button, long before its ten seconds are over.
       send_made([&] {
         held_before_cancel = eventually([&] { return display_.button1_held(); });
         return std::string(
             R"({"type":"tool.cancel","turnId":"{turnId}","callId":"drag","reason":"user_interrupted"})");
       })});
  ASSERT_TRUE(results_arrived(1)) << all_results() << log();
  const auto cancelled_at = Clock::now();
  EXPECT_TRUE(eventually([&] { return held_before_cancel.load(); }, kTimeout));
  EXPECT_TRUE(eventually([&] { return !display_.button1_held(); }, 3s)) << "the left button is still held";
  EXPECT_LT(Clock::now() - cancelled_at, 5s);
  shut_down();
  EXPECT_TRUE(result_of("drag").is_null()) << "a cancelled call gets no result";
}

// The assistant cannot answer its own confirmation: typing is under way in an xterm when a page-opening
// call asks the user through the real zenity. The question opens only once the typing has stopped, so its
// Tab, blank and Enter never reach the box; input that comes while the box is open is refused; and the
// user's answer (here the box closed, a No) is what decides.
TEST_F(DirectToolsDesktopTest, TypingStopsBeforeAConfirmationOpensAndNoKeyReachesIt) {
  if (!fs::exists("/usr/bin/zenity")) GTEST_SKIP() << "needs zenity (scripts/packages.txt)";
  // The computer-use consent is allowed at once; the page's question is zenity's own.
  const fs::path prompt = *dir_ / "prompt.sh";
  std::ofstream(prompt) << "#!/bin/sh\ncase \"$2\" in \"--title=Nuvel computer use\") exit 0 ;; esac\n"
                           "exec /usr/bin/zenity \"$@\"\n";
  fs::permissions(prompt, fs::perms::owner_all);
  environment_["NUVEL_TEST_PROMPT"] = prompt.string();
  const fs::path opened = *dir_ / "opener.log";
  environment_["NUVEL_TEST_OPENER"] =
      (fs::path(testing::build_paths::kSourceDir) / "testing/openers/recording_opener.sh").string();
  environment_["RECORDING_OPENER_LOG"] = opened.string();

  const xcb_window_t xterm = start_xterm("Nuvel typing", 200, 150);
  ASSERT_NE(xterm, XCB_NONE);
  const fs::path started = *dir_ / "started";
  const fs::path typed = *dir_ / "typed.txt";
  json::Value typing = json::Object{};
  typing.set("text", "touch " + started.string() + "\necho " + std::string(400, 'x') + " > " +
                         typed.string() + "\t \n");
  typing.set("wait_after_ms", 0);
  // The zenity box's window, once it is shown.
  const auto confirmation_window = [] {
    return output_of("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Nuvel confirmation$"});
  };
  std::optional<std::string> box;
  after_["again"] = [&] {
    // The user closes the box, which answers No.
    const std::string window = box ? box->substr(0, box->find('\n')) : "";
    if (const auto pid = output_of("/usr/bin/xdotool", {"getwindowpid", window}))
      ::kill(std::stoi(*pid), SIGTERM);
  };
  run_turn({send(tool_request("look", "screen_observe", "{}")), receive(),
            send(tool_request("type", "keyboard_type", json::to_compact(typing))),
            // Sent once the typing is under way: the shell has run the first line.
            send_made([&] {
              EXPECT_TRUE(eventually([&] { return fs::exists(started); }, kTimeout));
              return tool_request("page", "open_in_browser", R"({"url":"https://example.com/"})");
            }),
            receive(), send_made([&] {
              EXPECT_TRUE(eventually([&] { return (box = confirmation_window()).has_value(); }, kTimeout));
              return tool_request("again", "keyboard_key", R"({"key":"enter","wait_after_ms":0})");
            }),
            receive(), receive()});
  ASSERT_TRUE(results_arrived(4)) << all_results() << log();

  EXPECT_EQ(error_of("type"),
            "Input stopped because a Nuvel confirmation is waiting for the user's answer. Input may have "
            "occurred; observe the screen again before continuing.");
  EXPECT_EQ(error_of("again"),
            "A Nuvel confirmation is waiting for the user's answer; no input is sent until it is answered.");
  EXPECT_EQ(text_member(result_of("page"), "summary"),
            "Did not open https://example.com/ because local confirmation was declined.")
      << json::to_compact(result_of("page"));
  shut_down();
  EXPECT_FALSE(fs::exists(opened)) << "nothing was opened";
  EXPECT_FALSE(fs::exists(typed)) << "the rest of the text was never typed";
}

// A press in a client window freezes the pointer until the window manager has taken its click-to-focus
// grab and let the press go (openbox does so for every press): the drag's first move comes while it is
// frozen. Every one of thirty drags, at several durations, lands on its end point.
TEST_F(DirectToolsDesktopTest, ThirtyDragsInAClientWindowEachLandOnTheirEndPoint) {
  const xcb_window_t xterm = start_xterm("Nuvel drags", 200, 300, "80x20");
  ASSERT_NE(xterm, XCB_NONE);
  const Rect rect = display_.outer_rect(xterm);
  const auto from = centre_of(Rect{rect.x, rect.y, rect.width / 2, rect.height});
  const auto to = centre_of(Rect{rect.x + rect.width / 2, rect.y, rect.width / 2, rect.height});
  constexpr int kDrags = 30;
  const int durations[] = {20, 50, 120, 400};
  std::vector<std::optional<std::string>> landed(kDrags);
  std::vector<bool> held_after(kDrags, true);
  std::atomic<int> read_back = 0;
  std::vector<VoiceStep> steps;
  for (int i = 0; i < kDrags; ++i) {
    const std::string look = "look-" + std::to_string(i);
    const std::string drag = "drag-" + std::to_string(i);
    // Read once the drag's result is in, before the next observation.
    after_[drag] = [&, i] {
      landed[i] = output_of("/usr/bin/xdotool", {"getmouselocation"});
      held_after[i] = display_.button1_held();
      ++read_back;
    };
    steps.push_back(send(tool_request(look, "screen_observe", "{}")));
    steps.push_back(receive());
    steps.push_back(send_made([&, look, i] {
      return tool_request("drag-" + std::to_string(i), "pointer_drag",
                          R"({"observation_id":")" + observation_id_of(look) + R"(","start_x":)" +
                              std::to_string(from.first) + R"(,"start_y":)" + std::to_string(from.second) +
                              R"(,"end_x":)" + std::to_string(to.first) + R"(,"end_y":)" +
                              std::to_string(to.second) + R"(,"duration_ms":)" +
                              std::to_string(durations[i % std::size(durations)]) + R"(,"wait_after_ms":0})");
    }));
    steps.push_back(receive());
  }
  run_turn(steps);
  ASSERT_TRUE(results_arrived(2 * kDrags, std::chrono::minutes(5))) << all_results() << log();
  // The last read-back runs on the backend's thread after its result has been recorded.
  ASSERT_TRUE(eventually([&] { return read_back == kDrags; }));
  const int end_x = static_cast<int>(std::lround(std::stod(std::to_string(to.first)) * 1919));
  const int end_y = static_cast<int>(std::lround(std::stod(std::to_string(to.second)) * 1079));
  for (int i = 0; i < kDrags; ++i) {
    SCOPED_TRACE("drag " + std::to_string(i));
    const std::string drag = "drag-" + std::to_string(i);
    ASSERT_EQ(*result_of(drag).find("ok"), json::Value(true)) << error_of(drag);
    ASSERT_TRUE(landed[i]);
    EXPECT_NE(landed[i]->find("x:" + std::to_string(end_x) + " y:" + std::to_string(end_y) + " "),
              std::string::npos)
        << *landed[i];
    EXPECT_FALSE(held_after[i]) << "the button was released";
  }
  shut_down();
}

// The application tool on the test display: an xterm started through its desktop entry (one of the test's
// own, in place of the system's), found again through the resolution cache, reported on, focused and
// closed; and names that would run something if they reached a shell, which run nothing.
TEST_F(DirectToolsDesktopTest, AppControlOpensAnXtermOnceAndThenActsOnIt) {
  const fs::path applications = *dir_ / "data" / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "debian-xterm.desktop")
      << "[Desktop Entry]\nType=Application\nName=XTerm\nExec=" << xterm_program()
      << " -T \"Nuvel launched\" -geometry 70x14+400+300 -e /bin/sh\nStartupWMClass=XTerm\n";
  environment_["XDG_DATA_HOME"] = (*dir_ / "data").string();
  const fs::path marker = *dir_ / "injected";
  const auto open = [](const std::string& call, const std::string& more = "") {
    return send(tool_request(call, "app_control",
                             R"({"target":"xterm","action":"open","observe":false)" + more + "}"));
  };
  const auto act = [](const std::string& call, const std::string& target, const std::string& action) {
    json::Value arguments = json::Object{};
    arguments.set("target", target);
    arguments.set("action", action);
    arguments.set("observe", false);
    return send(tool_request(call, "app_control", json::to_compact(arguments)));
  };
  const std::vector<std::string> injected = {"it's", "it’s", "$(touch " + marker.string() + ")",
                                             "a\n" + marker.string()};
  std::vector<VoiceStep> steps = {open("first"),
                                  receive(),
                                  open("again"),
                                  receive(),
                                  open("no-wait", R"(,"timeout_ms":0)"),
                                  receive(),
                                  act("status", "XTerm", "status"),
                                  receive(),
                                  act("focus", "xterm", "focus"),
                                  receive(),
                                  act("close", "xterm", "close"),
                                  receive(),
                                  act("host", "/usr/bin/PWSH.EXE", "open"),
                                  receive()};
  for (std::size_t i = 0; i < injected.size(); ++i)
    for (const char* action : {"open", "status"})
      steps = steps + std::vector<VoiceStep>{
                          act("inject-" + std::to_string(i) + "-" + action, injected[i], action), receive()};
  run_turn(steps);
  ASSERT_TRUE(results_arrived(7 + 2 * injected.size())) << all_results() << log();

  const json::Value first = result_of("first");
  const json::Value* data = first.find("data");
  ASSERT_NE(data, nullptr) << json::to_compact(first);
  const pid_t launched = data->find("pid") ? static_cast<pid_t>(data->find("pid")->as_u64()) : 0;
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } cleanup{launched};
  ASSERT_EQ(*first.find("ok"), json::Value(true)) << json::to_compact(first);
  EXPECT_EQ(text_member(*data, "launch_method"), "shortcut_exact");
  EXPECT_EQ(*data->find("launch_performed"), json::Value(true));
  EXPECT_EQ(text_member(*data, "activation_effect"), "process_started");
  EXPECT_EQ(text_member(*data->find("readiness"), "state"), "primary_window") << json::to_compact(*data);
  EXPECT_EQ(*data->find("focused"), json::Value(true));
  EXPECT_EQ(text_member(*data, "status"), "confirmed");
  EXPECT_EQ(text_member(*data, "window_title"), "Nuvel launched");
  EXPECT_EQ(text_member(*data, "process_name"), "xterm");
  const std::string window_id = text_member(*data, "window_id");
  EXPECT_EQ(display_.active(), std::stoul(window_id, nullptr, 16)) << "the new xterm is in front";

  const json::Value again = result_of("again");
  ASSERT_EQ(*again.find("ok"), json::Value(true)) << json::to_compact(again);
  const json::Value& again_data = *again.find("data");
  EXPECT_EQ(*again_data.find("cache_hit"), json::Value(true));
  EXPECT_EQ(*again_data.find("launch_performed"), json::Value(false));
  EXPECT_EQ(text_member(again_data, "launch_boundary"), "already_interactive");
  EXPECT_EQ(text_member(again_data, "activation_effect"), "already_interactive");
  EXPECT_EQ(text_member(again_data, "window_id"), window_id);
  const json::Value cache = parsed(read_file(*dir_ / "local" / "Nuvel" / "cache" / "app-resolution-v1.json"));
  ASSERT_NE(cache.find("xterm"), nullptr) << json::to_compact(cache);
  EXPECT_EQ(text_member(*cache.find("xterm"), "launch_method"), "shortcut_exact");

  EXPECT_EQ(text_member(result_of("no-wait"), "code"), "primary_window_timeout")
      << "a zero readiness wait ends after its first look";

  const json::Value status = result_of("status");
  ASSERT_EQ(*status.find("ok"), json::Value(true)) << json::to_compact(status);
  EXPECT_EQ(text_member(*status.find("data"), "state"), "interactive_visible");
  EXPECT_EQ(text_member(*status.find("data"), "window_id"), window_id);
  const json::Value focus = result_of("focus");
  ASSERT_EQ(*focus.find("ok"), json::Value(true)) << json::to_compact(focus);
  EXPECT_EQ(*focus.find("data")->find("focused"), json::Value(true));
  const json::Value close = result_of("close");
  ASSERT_EQ(*close.find("ok"), json::Value(true)) << json::to_compact(close);
  EXPECT_EQ(*close.find("data")->find("close_requested"), json::Value(1));
  EXPECT_TRUE(eventually([&] { return ::kill(launched, 0) != 0; })) << "the xterm closed";

  EXPECT_EQ(error_of("host"), "Nuvel and approval hosts cannot be controlled.");
  for (std::size_t i = 0; i < injected.size(); ++i) {
    const json::Value opened = result_of("inject-" + std::to_string(i) + "-open");
    EXPECT_EQ(text_member(opened, "code"), "app_not_found") << json::to_compact(opened);
    const json::Value status_of = result_of("inject-" + std::to_string(i) + "-status");
    EXPECT_EQ(*status_of.find("data")->find("found"), json::Value(false)) << json::to_compact(status_of);
  }
  shut_down();
  EXPECT_FALSE(fs::exists(marker)) << "a name ran something";
}

}  // namespace
}  // namespace nuvel::e2e
