// The real desktop program end to end on the private test display with openbox as its window manager: a
// signed-in user with a stored session, the test backend as the account server and (over TLS) as the
// download host of the update feed and the content catalog, and the scripted stand-in runtime staged as the
// runtime. "Open overlay" turns the launcher into a frameless, kept-above utility window of the base size at
// its spot on the launcher's screen; the right button opens its menu (the screenshot is kept); "Open app"
// brings the launcher back where it was; a left drag moves the overlay through the window manager and the
// placement file follows; closing the overlay returns to the launcher and closing the launcher quits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/download_host.hpp"
#include "desktop_records/launcher_settings.hpp"
#include "desktop_records/local_state.hpp"
#include "desktop_run.hpp"
#include "features/app_update/app_update.hpp"
#include "features/app_update/release_platform.hpp"
#include "features/content/signature.hpp"
#include "features/settings/launcher_settings.hpp"
#include "log_file_lines.hpp"
#include "testing/account_routes.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/content_signing.hpp"
#include "testing/scoped_env.hpp"
#include "testing/signed_in_session.hpp"
#include "testing/test_backend.hpp"
#include "testing/test_files.hpp"
#include "testing/x11_test_scene.hpp"

// Xlib last: its macros would break the headers above.
#include "input_shape_reader.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::nuvel::testing::ChildOptions;
using ::nuvel::testing::ChildProcess;
using ::nuvel::testing::ExitStatus;

constexpr std::chrono::seconds kStepTimeout{60};

// The number after `label` in xwininfo's report.
long xwininfo_field(const std::string& report, const std::string& label) {
  const std::size_t at = report.find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(report.c_str() + at + label.size(), nullptr, 10);
}

struct Rect {
  long x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  }
};

// Where xwininfo finds the client window on the root window.
Rect place_of(xcb_window_t window) {
  const std::string report = tool("xwininfo", {"-id", std::to_string(window)});
  return {xwininfo_field(report, "Absolute upper-left X:"), xwininfo_field(report, "Absolute upper-left Y:"),
          xwininfo_field(report, "Width:"), xwininfo_field(report, "Height:")};
}

// The monitors as `xrandr --listmonitors` reports them ("0: +*DISPLAY1 1920/508x1080/286+0+0  screen").
std::vector<Rect> monitors() {
  std::vector<Rect> found;
  std::istringstream lines(tool("xrandr", {"--listmonitors"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string index, name, geometry;
    if (!(words >> index >> name >> geometry) || index.back() != ':') continue;
    Rect r;
    if (std::sscanf(geometry.c_str(), "%ld/%*dx%ld/%*d+%ld+%ld", &r.width, &r.height, &r.x, &r.y) == 4)
      found.push_back(r);
  }
  return found;
}

// The first monitor holding the point, left and top edges included.
std::optional<Rect> monitor_at(double x, double y) {
  for (const Rect& m : monitors())
    if (m.x <= x && x < m.x + m.width && m.y <= y && y < m.y + m.height) return m;
  return std::nullopt;
}

// The numbers of the window's _MOTIF_WM_HINTS as xprop prints them ("... = 0x2, 0x0, 0x0, 0x0, 0x0").
std::vector<long> motif_hints(const std::string& properties) {
  const std::string label = "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ";
  const std::size_t at = properties.find(label);
  if (at == std::string::npos) return {};
  std::vector<long> numbers;
  const char* cursor = properties.c_str() + at + label.size();
  for (;;) {
    char* end = nullptr;
    const long number = std::strtol(cursor, &end, 0);
    if (end == cursor) break;
    numbers.push_back(number);
    cursor = end;
    if (*cursor != ',') break;
    ++cursor;
  }
  return numbers;
}

// The colour the window shows at a point of its own, as 0xRRGGBB; nothing while it cannot be read.
std::optional<std::uint32_t> pixel_of(xcb_window_t window, long x, long y) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  std::optional<std::uint32_t> colour;
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), 1, 1, ~0u),
      nullptr);
  // Depth 24 and 32 both come as 32 bits a pixel on the test display.
  if (image && xcb_get_image_data_length(image) == 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_image_data(image), sizeof value);
    colour = value & 0xffffffu;
  }
  std::free(image);
  xcb_disconnect(connection);
  return colour;
}

class OverlayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = ::nuvel::testing::x11_scene::missing_display_reason(); !reason.empty())
      GTEST_SKIP() << reason;
    if (!std::getenv("NUVEL_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "needs the window manager of xwm.sh";

    auto api = ::nuvel::testing::TestBackend::start();
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    auto downloads = ::nuvel::testing::TestBackend::start(
        {.tls = true, .certificate_names = {std::string(::nuvel::downloads::kDownloadHost)}});
    ASSERT_TRUE(downloads) << downloads.error().message;
    downloads_ = std::move(*downloads);

    // The stored session and the settings of a user past the layout onboarding, who opens the overlay
    // by hand; both written with the folders the program is given.
    env_.set("APPDATA", roaming().string()).set("XDG_CONFIG_HOME", (run_.home / "config").string());
    ASSERT_TRUE(::nuvel::testing::store_signed_in_session(roaming(), api_->origin(), "tok-overlay"));
    ::nuvel::records::LauncherSettings settings = ::nuvel::settings::default_settings();
    settings.onboarding_layout_complete = true;
    settings.start_overlay_on_open = false;
    auto saved = ::nuvel::settings::save_settings(settings);
    ASSERT_TRUE(saved) << saved.error().message;
    // A character that ships with the program, so that the overlay draws one without a content package.
    ::nuvel::testing::put_file(roaming() / "Nuvel" / "characters" / "active-character.json",
                               R"({"schemaVersion":1,"characterId":"ozhena","updatedAtMs":1767225600000})");

    // The account, confirmed at every look.
    ::nuvel::testing::AccountRoutes account(*api_);
    for (int i = 0; i < 20; ++i)
      account.me(200, R"({"email":"ada@example.com","name":"Ada","email_status":"valid",)"
                      R"("email_verification_required":false})");

    // This very version in the signed feed, and a signed catalog that asks for no package.
    const std::string feed =
        R"({"schema_version":1,"channel":"stable","platform":")" +
        std::string(::nuvel::app_update::kReleasePlatform.feed_platform) + R"(","architecture":")" +
        std::string(::nuvel::app_update::kReleasePlatform.feed_architecture) + R"(","version":")" +
        ::nuvel::app_update::current_app_version().to_string() + R"(","url":"https://)" +
        std::string(::nuvel::app_update::kDownloadHost) + ::nuvel::app_update::release_folder() +
        ::nuvel::app_update::current_app_version().to_string() + "/Setup" +
        std::string(::nuvel::app_update::kReleasePlatform.installer_extension) +
        R"(","size":2048,"sha256":")" + std::string(64, 'a') +
        R"(","published_at":"2026-12-01T10:00:00Z","signature_key_id":"release-2026"})";
    const std::string catalog = ::nuvel::testing::catalog_text(3, "2099-01-01T00:00:00Z", {});
    for (int i = 0; i < 3; ++i) {
      serve(::nuvel::app_update::release_folder() + "latest.json", feed);
      serve("/packages/catalog-v1.json", catalog);
    }

    // The stand-in runtime beside the program's resources (the built-in characters' assets).
    fs::create_directories(stage());
    fs::copy_file(
        fs::path(::nuvel::testing::build_paths::kBinDir).parent_path() / "tests" / "nuvel-fake-runtime",
        stage() / "nuvel-runtime");
    std::ofstream(stage() / "libonnxruntime.so.1") << "stand-in";
    fs::copy(fs::path(::nuvel::testing::build_paths::kBinDir) / "assets", stage() / "assets",
             fs::copy_options::recursive);
    std::ofstream(stage() / "fake-runtime-script.txt")
        << R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":77,"capabilities":["lifecycle"]}})"
        << "\n@await shutdown\n"
        << R"({"schemaVersion":3,"sequence":2,"event":{"type":"stopped","reason":"ui_host_shutdown"}})"
        << "\n@exit 0\n";
    ::nuvel::testing::put_file(run_.home / "ca.pem", downloads_->certificate_pem());
  }

  // A failure shows what the program logged beyond information.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : log_file_lines(run_.log_path())) std::cerr << line << '\n';
  }

  void serve(const std::string& path, const std::string& body) {
    downloads_->add_reply("GET", path, ::nuvel::testing::scripted_reply(200, body));
    downloads_->add_reply("GET", path + ".sig",
                          ::nuvel::testing::scripted_reply(200, ::nuvel::testing::sign_with_test_key(body)));
  }

  ChildOptions options() const {
    ChildOptions options = run_.options(::nuvel::testing::build_paths::kDesktopProgram);
    options.environment["XDG_CONFIG_HOME"] = (run_.home / "config").string();
    options.environment["QSG_RENDER_LOOP"] = "basic";
    options.environment["NUVEL_QT_RESOURCE_DIR"] = stage().string();
    options.environment["NUVEL_BACKEND_BASE_URL"] = api_->origin();
    options.environment[std::string(::nuvel::downloads::kTestDownloadHostsVariable)] =
        std::string(::nuvel::downloads::kDownloadHost) + "=" + std::to_string(downloads_->port());
    options.environment[std::string(::nuvel::downloads::kTestDownloadCaVariable)] =
        (run_.home / "ca.pem").string();
    options.environment[std::string(::nuvel::content::kTestCatalogKeyVariable)] =
        ::nuvel::testing::test_public_key_text();
    options.environment[std::string(::nuvel::app_update::kTestFeedKeyVariable)] =
        ::nuvel::testing::test_public_key_text();
    for (const char* unset :
         {"NUVEL_CONTENT_ROOT", "NUVEL_CONTENT_CATALOG_URL", "NUVEL_APP_UPDATE_FEED_URL",
          "NUVEL_APP_UPDATE_ROOT", "NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE", "QT_SCALE_FACTOR"})
      options.environment[unset] = std::nullopt;
    return options;
  }

  fs::path roaming() const { return run_.home / "roaming"; }
  fs::path stage() const { return run_.home / "stage"; }
  fs::path placement_file() const { return roaming() / "Nuvel" / "overlay-window.json"; }
  std::string runtime_input() const {
    return ::nuvel::testing::read_file(stage() / "fake-runtime-stdin.log");
  }

  // Waits until `done` holds, looking every 20 ms; false when the program ended first or the time ran out.
  bool wait_until(ChildProcess& program, const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = kStepTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (program.wait_exit(20ms)) return done();
    }
    return false;
  }

  // The program's one window, once it is mapped with `title`.
  std::optional<xcb_window_t> window_titled(ChildProcess& program, const std::string& title) {
    std::optional<xcb_window_t> found;
    wait_until(program, [&] {
      found = display_.mapped_window_of(program.pid());
      return found && display_.title_of(*found) == title;
    });
    if (found && display_.title_of(*found) == title) return found;
    return std::nullopt;
  }

  // Presses the lobby's "Open overlay" until the window is the overlay: while the runtime is still being made
  // ready the action does nothing. The lobby lays its action row out in units of its design size (1586 x 954,
  // at least 0.6): 82 units in, at 41 % of the height, "Message" (366 units) then 16 units then the 274-unit
  // "Open overlay", 80 units high.
  std::optional<xcb_window_t> open_overlay(ChildProcess& program, const Rect& at) {
    const double unit = std::max(0.6, std::min(at.width / 1586.0, at.height / 954.0));
    const long button_x = at.x + std::lround((82 + 366 + 16 + 274 / 2.0) * unit);
    const long button_y = at.y + std::lround(0.410 * at.height + 40 * unit);
    const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pointer_to(button_x, button_y);
      tool("xdotool", {"click", "1"});
      const auto look_until = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < look_until) {
        const std::optional<xcb_window_t> window = display_.mapped_window_of(program.pid());
        if (window && display_.title_of(*window) == "Nuvel Character") return window;
        if (program.wait_exit(20ms)) return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The placement file's record, or nothing while there is none that reads.
  std::optional<::nuvel::records::OverlayPlacement> placement() const {
    std::error_code error;
    if (!fs::exists(placement_file(), error)) return std::nullopt;
    auto record = ::nuvel::records::read_overlay_placement(::nuvel::testing::read_file(placement_file()));
    if (!record) return std::nullopt;
    return *record;
  }

  // Waits until the overlay stands at `expected`, as xwininfo sees it.
  bool overlay_at(ChildProcess& program, xcb_window_t overlay, const Rect& expected) {
    Rect seen;
    const bool there = wait_until(program, [&] { return (seen = place_of(overlay)) == expected; });
    EXPECT_TRUE(there) << "the overlay is at " << seen << ", not at " << expected;
    return there;
  }

  DesktopRun run_;
  DisplayConnection display_;
  InputShapeReader shapes_;
  ::nuvel::testing::ScopedEnv env_;
  std::unique_ptr<::nuvel::testing::TestBackend> api_;
  std::unique_ptr<::nuvel::testing::TestBackend> downloads_;
};

TEST_F(OverlayWindowTest, TheOverlayOpensAsAKeptAboveUtilityWindowMovesAndReturnsToTheLauncher) {
  ASSERT_TRUE(display_.ok());
  ASSERT_TRUE(shapes_.ok());
  auto desktop = ChildProcess::start(options()).value();

  // Past the update check, the required files and the sign-in, the home page with the runtime made ready.
  const std::optional<xcb_window_t> launcher = window_titled(desktop, "Nuvel Launcher");
  ASSERT_TRUE(launcher) << "no launcher; exit " << desktop.wait_exit(0ms).value_or(ExitStatus::exited(-1))
                        << desktop.read_stderr_to_end(1s).value_or("");
  ASSERT_TRUE(wait_until(desktop, [&] { return fs::exists(stage() / "fake-runtime-stdin.log"); }))
      << "the runtime was not started";
  const Rect launcher_place = place_of(*launcher);
  EXPECT_EQ(launcher_place.width, 1280);
  EXPECT_EQ(launcher_place.height, 820);
  const std::optional<Rect> screen = monitor_at(launcher_place.x + launcher_place.width / 2.0,
                                                launcher_place.y + launcher_place.height / 2.0);
  ASSERT_TRUE(screen) << launcher_place;

  // "Open overlay": the base size, 32 px in from the right edge of the launcher's screen, centred.
  std::optional<xcb_window_t> overlay = open_overlay(desktop, launcher_place);
  ASSERT_TRUE(overlay) << "the overlay did not open";
  const Rect overlay_place{screen->x + screen->width - 744 - 32, screen->y + (screen->height - 768 + 1) / 2,
                           744, 768};
  overlay_at(desktop, *overlay, overlay_place);
  const std::string properties = tool(
      "xprop", {"-id", std::to_string(*overlay), "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_MOTIF_WM_HINTS"});
  EXPECT_NE(properties.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << properties;
  EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
  // Motif hints (flags, functions, decorations, ...): the decorations given, and none.
  const std::vector<long> motif = motif_hints(properties);
  ASSERT_GE(motif.size(), 3u) << properties;
  EXPECT_TRUE((motif[0] & 2) != 0 && motif[2] == 0) << properties;
  EXPECT_TRUE(wait_until(desktop, [&] { return runtime_input().find("start_session") != std::string::npos; }))
      << runtime_input();
  // The switch is timed to the first frame the overlay presents.
  EXPECT_TRUE(wait_until(desktop, [&] {
    for (const std::string& line : log_file_lines(run_.log_path()))
      if (line.find("perf_live2d_transition label=launcher_to_overlay") != std::string::npos) return true;
    return false;
  })) << "no transition line in the program's log";

  // The right button over the character opens the menu, whose rectangle then catches the pointer too: a
  // point beside the character lets the pointer through before and holds it once the menu is open. The
  // menu's top left corner goes to the pointer, pulled up to keep 12 px from the bottom edge.
  const long centre_x = overlay_place.x + overlay_place.width / 2;
  const long centre_y = overlay_place.y + overlay_place.height / 2;
  const long beside_x = centre_x + 250;
  const long beside_y = overlay_place.y + overlay_place.height - 40;
  pointer_to(beside_x, beside_y);
  ASSERT_TRUE(shapes_.becomes(*overlay, true, kStepTimeout))
      << "the overlay holds the pointer off the character";
  pointer_to(centre_x, centre_y);
  ASSERT_TRUE(shapes_.becomes(*overlay, false, kStepTimeout)) << "the character does not catch the pointer";
  ASSERT_TRUE(shapes_.comes_to_hold(*overlay, true, kStepTimeout)) << "a press there would not reach it";
  tool("xdotool", {"click", "3"});
  pointer_to(beside_x, beside_y);
  ASSERT_TRUE(shapes_.becomes(*overlay, false, kStepTimeout)) << "no menu";
  const fs::path screenshots =
      fs::path(::nuvel::testing::build_paths::kBinDir).parent_path() / "tests" / "desktop-screenshots";
  fs::create_directories(screenshots);
  tool("import", {"-window", "root", "-crop",
                  std::to_string(overlay_place.width) + "x" + std::to_string(overlay_place.height) + "+" +
                      std::to_string(overlay_place.x) + "+" + std::to_string(overlay_place.y),
                  "+repage", (screenshots / "overlay-menu.png").string()});

  // "Open app", the menu's first entry (46 high, below the menu's 8 px padding; the menu stands at most
  // 460 px above the bottom margin): the launcher where it was, and the placement saved.
  pointer_to(centre_x + 120, overlay_place.y + overlay_place.height - 12 - 460 + 8 + 30);
  tool("xdotool", {"click", "1"});
  std::optional<xcb_window_t> back = window_titled(desktop, "Nuvel Launcher");
  ASSERT_TRUE(back);
  Rect seen;
  EXPECT_TRUE(wait_until(desktop, [&] { return (seen = place_of(*back)) == launcher_place; }))
      << "the launcher came back at " << seen << ", not at " << launcher_place;
  std::optional<::nuvel::records::OverlayPlacement> saved = placement();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->schema_version, 1);
  EXPECT_EQ(saved->x, overlay_place.x);
  EXPECT_EQ(saved->y, overlay_place.y);
  EXPECT_EQ(saved->width, 744u);
  EXPECT_EQ(saved->height, 768u);
  EXPECT_EQ(saved->character_scale, 1.0);
  EXPECT_EQ(saved->device_pixel_ratio, 1.0);
  EXPECT_FALSE(saved->screen_name.empty());
  EXPECT_TRUE(wait_until(desktop, [&] { return runtime_input().find("stop_session") != std::string::npos; }))
      << runtime_input();

  // Again: the stored placement, then a left drag over the character hands the move to openbox, and the
  // placement file follows the window once it has stopped.
  overlay = open_overlay(desktop, launcher_place);
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(overlay_at(desktop, *overlay, overlay_place));
  pointer_to(centre_x, centre_y);
  ASSERT_TRUE(shapes_.becomes(*overlay, false, kStepTimeout));
  ASSERT_TRUE(shapes_.comes_to_hold(*overlay, true, kStepTimeout)) << "a press there would not reach it";
  tool("xdotool", {"mousedown", "1"});
  // Past the drag threshold the overlay asks for the system move; the window manager then moves it with
  // the pointer. The pointer keeps moving until it does, back and forth over 400 px: a loaded machine may
  // take seconds to hand the move over, and a pointer parked at the screen's edge by then moves nothing.
  int step = 0;
  const bool moving = wait_until(desktop, [&] {
    step = step % 20 + 1;
    pointer_to(std::max(screen->x, centre_x - 20L * step), centre_y + 10);
    return place_of(*overlay).x != overlay_place.x;
  });
  pointer_to(centre_x - 300, centre_y + 60);
  Rect moved;
  const bool settled = wait_until(desktop, [&] {
    const Rect now = place_of(*overlay);
    const bool same = now == moved;
    moved = now;
    return same && now.x < overlay_place.x - 200;
  });
  tool("xdotool", {"mouseup", "1"});
  ASSERT_TRUE(moving) << "the window manager did not move the overlay";
  ASSERT_TRUE(settled) << "the overlay stopped at " << moved;
  EXPECT_EQ(moved.width, 744);
  EXPECT_EQ(moved.height, 768);
  EXPECT_TRUE(wait_until(desktop, [&] {
    saved = placement();
    return saved && saved->x == moved.x && saved->y == moved.y;
  })) << "the placement file does not follow the move";

  // The window manager took the button's release during the move; the overlay still answers the next click:
  // the right button over the character opens the menu.
  const long moved_centre_x = moved.x + moved.width / 2;
  const long moved_centre_y = moved.y + moved.height / 2;
  pointer_to(moved_centre_x + 250, moved.y + moved.height - 40);
  ASSERT_TRUE(shapes_.becomes(*overlay, true, kStepTimeout)) << "the menu is open before the click";
  pointer_to(moved_centre_x, moved_centre_y);
  ASSERT_TRUE(shapes_.becomes(*overlay, false, kStepTimeout));
  ASSERT_TRUE(shapes_.comes_to_hold(*overlay, true, kStepTimeout)) << "a press there would not reach it";
  tool("xdotool", {"click", "3"});
  pointer_to(moved_centre_x + 250, moved.y + moved.height - 40);
  EXPECT_TRUE(shapes_.becomes(*overlay, false, kStepTimeout)) << "no menu after the move";

  // Closing the overlay returns to the launcher where it was.
  display_.request_close(*overlay);
  back = window_titled(desktop, "Nuvel Launcher");
  ASSERT_TRUE(back);
  EXPECT_TRUE(wait_until(desktop, [&] { return (seen = place_of(*back)) == launcher_place; }))
      << "the launcher came back at " << seen;

  // Closing the launcher quits: the runtime is told to shut down and the program ends with code 0.
  display_.request_close(*back);
  EXPECT_EQ(desktop.wait_exit(kStepTimeout), ExitStatus::exited(0))
      << desktop.read_stderr_to_end(10s).value_or("");
  EXPECT_NE(runtime_input().find("shutdown"), std::string::npos) << runtime_input();
}

// The home page's split layout, dragged as a user drags it: the divider follows the mouse, the ratio lands in
// launcher-settings.json, and the next start draws the divider where it was left.
TEST_F(OverlayWindowTest, TheSplitDividerDraggedWithTheMouseIsKeptAcrossARestart) {
  ASSERT_TRUE(display_.ok());
  ::nuvel::records::LauncherSettings settings = ::nuvel::settings::default_settings();
  settings.onboarding_layout_complete = true;
  settings.screen_layout = ::nuvel::records::ScreenLayout::split_chat_right;
  settings.remember_layout_per_character = false;
  ASSERT_TRUE(::nuvel::settings::save_settings(settings));
  const auto stored_ratio = []() -> std::optional<double> {
    auto snapshot = ::nuvel::settings::load_settings();
    if (!snapshot) return std::nullopt;
    return snapshot->settings.split_ratio;
  };

  const fs::path screenshots =
      fs::path(::nuvel::testing::build_paths::kBinDir).parent_path() / "tests" / "desktop-screenshots";

  // The divider of a 1280 px page: 24 px margins, the character's pane on the left at the ratio of the
  // 1232 px between them; a drag moves the ratio by its distance over that width.
  constexpr double kAvailable = 1280 - 24 - 24;
  const auto divider_x = [&](const Rect& at, double ratio) {
    return at.x + std::lround(24 + kAvailable * ratio);
  };
  const auto ratio_becomes = [&](ChildProcess& program, double expected) {
    std::optional<double> seen;
    const bool there = wait_until(program, [&] {
      seen = stored_ratio();
      return seen && std::abs(*seen - expected) < 0.01;
    });
    EXPECT_TRUE(there) << "the stored ratio is " << seen.value_or(-1) << ", not " << expected;
    return there;
  };
  // The divider's grip (16 px wide, centred on the divider and on the page below its 24 px top margin)
  // turns its fill the theme's solid surface (light or dark) while the pointer rests on it, and back once
  // the pointer leaves. Seen both ways at `x`, it says the home page is up in its split layout with the
  // divider standing there: no start-up screen covers it, so a press there takes the divider.
  const auto grip_y = [](const Rect& at) { return 24 + (at.height - 24 - 16) / 2; };
  const auto divider_shown_at = [&](ChildProcess& program, xcb_window_t window, const Rect& at, long x) {
    const long fill_x = x - at.x - 5;  // in the grip's fill, beside its three grip lines
    const long fill_y = grip_y(at);
    const auto solid = [&] {
      const std::optional<std::uint32_t> colour = pixel_of(window, fill_x, fill_y);
      return colour == 0xffffffu || colour == 0x242424u;
    };
    const long y = at.y + fill_y;
    pointer_to(x, y);
    if (!wait_until(program, solid)) return false;
    pointer_to(x + 40, y);
    if (!wait_until(program, [&] { return !solid(); })) return false;
    pointer_to(x, y);
    return wait_until(program, solid);
  };
  // Once the divider is seen at `x`, presses on it, moves `by` pixels in steps, as a hand does, and lets go.
  const auto drag = [&](ChildProcess& program, xcb_window_t window, const Rect& at, long x, long by,
                        double expected) {
    if (!divider_shown_at(program, window, at, x)) {
      ADD_FAILURE() << "no divider at x " << x;
      return false;
    }
    const long y = at.y + grip_y(at);
    pointer_to(x, y);
    tool("xdotool", {"mousedown", "1"});
    for (int step = 1; step <= 10; ++step) pointer_to(x + by * step / 10, y);
    tool("xdotool", {"mouseup", "1"});
    if (ratio_becomes(program, expected)) return true;
    // What the window showed, for the one who looks into it.
    fs::create_directories(screenshots);
    tool("import", {"-window", std::to_string(window), (screenshots / "home-split-drag-lost.png").string()});
    return false;
  };

  auto desktop = ChildProcess::start(options()).value();
  std::optional<xcb_window_t> launcher = window_titled(desktop, "Nuvel Launcher");
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(wait_until(desktop, [&] { return fs::exists(stage() / "fake-runtime-stdin.log"); }));
  Rect place = place_of(*launcher);
  const double dragged = 0.52 - 100 / kAvailable;
  ASSERT_TRUE(drag(desktop, *launcher, place, divider_x(place, 0.52), -100, dragged));
  display_.request_close(*launcher);
  ASSERT_EQ(desktop.wait_exit(kStepTimeout), ExitStatus::exited(0));
  ASSERT_TRUE(ratio_becomes(desktop, dragged)) << "the ratio did not outlive the program";

  // The next start puts the divider at the kept ratio: a press where it now stands takes it again, and one
  // where it stood before would hold nothing.
  fs::remove(stage() / "fake-runtime-stdin.log");
  desktop = ChildProcess::start(options()).value();
  launcher = window_titled(desktop, "Nuvel Launcher");
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(wait_until(desktop, [&] { return fs::exists(stage() / "fake-runtime-stdin.log"); }));
  place = place_of(*launcher);
  ASSERT_TRUE(drag(desktop, *launcher, place, divider_x(place, dragged), 50, dragged + 50 / kAvailable));
  fs::create_directories(screenshots);
  tool("import", {"-window", std::to_string(*launcher), (screenshots / "home-split-restarted.png").string()});
  display_.request_close(*launcher);
  EXPECT_EQ(desktop.wait_exit(kStepTimeout), ExitStatus::exited(0));
}

}  // namespace
}  // namespace nuvel::desktop
