// Our five characters in the real desktop program: a user signed in (a stored session whose backend is out
// of reach), the three content characters installed from their packages by the content sync, the two
// bundled ones from the program's folder. With each character chosen in turn, the program's home page
// draws it through the character stage and the real item with the shipped manifest; the window's picture is
// written for a person to look at (NUVEL_DESKTOP_SCREENSHOTS). At home the character is drawn in a native
// window of its own, under the lobby controls that lie over it, which a user clicks and the character
// drags as before; the windows follow the launcher's size.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capabilities/download_host.hpp"
#include "desktop_run.hpp"
#include "features/app_update/app_update.hpp"
#include "features/app_update/release_platform.hpp"
#include "features/content/content_store.hpp"
#include "features/content/content_sync.hpp"
#include "features/content/package_staging.hpp"
#include "features/content/signature.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/content_signing.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/signed_in_session.hpp"
#include "testing/test_backend.hpp"
#include "testing/x11_test_scene.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::nuvel::testing::ChildProcess;

constexpr auto kDrawTimeout = 90s;
// A closed loopback port: the stored session's backend, which the program then cannot reach.
constexpr const char* kUnreachableBackend = "http://127.0.0.1:9";
constexpr const char* kUnreachableCatalog = "https://127.0.0.1:9/packages/catalog-v1.json";

const char* const kContentCharacters[] = {"kessa", "lorin", "tamsel"};
const char* const kCharacters[] = {"kessa", "lorin", "tamsel", "ozhena", "corvel"};

fs::path packages_folder() {
  const char* folder = std::getenv("NUVEL_CHARACTER_PACKAGES");
  return folder != nullptr ? fs::path(folder) : fs::path();
}

// The window's pixels as the display shows them.
QImage grab(xcb_connection_t* connection, xcb_window_t window) {
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
  if (geometry == nullptr) return {};
  const std::uint16_t width = geometry->width, height = geometry->height;
  std::free(geometry);
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0u),
      nullptr);
  if (image == nullptr) return {};
  QImage picture;
  // Depth 24 and 32 both come as 32 bits a pixel on the test display.
  if (xcb_get_image_data_length(image) == static_cast<int>(width) * height * 4) {
    picture = QImage(xcb_get_image_data(image), width, height, width * 4, QImage::Format_RGB32).copy();
  }
  std::free(image);
  return picture;
}

int differing_pixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 0;
  int count = 0;
  for (int y = 0; y < a.height(); y += 2) {
    for (int x = 0; x < a.width(); x += 2) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 30)
        ++count;
    }
  }
  return count;
}

// The share of a picture's pixels in the orange of Corvel's hair, which neither the backdrop nor the lobby
// has: about a seventh of the character's window at home, whatever the idle motion's pose.
double share_of_hair(const QImage& picture) {
  int hair = 0, total = 0;
  for (int y = 0; y < picture.height(); y += 2) {
    for (int x = 0; x < picture.width(); x += 2) {
      const QRgb p = picture.pixel(x, y);
      if (qRed(p) > 180 && qGreen(p) > 50 && qGreen(p) < 150 && qBlue(p) < 100 && qRed(p) - qGreen(p) > 70)
        ++hair;
      ++total;
    }
  }
  return total > 0 ? static_cast<double>(hair) / total : 0.0;
}

bool logged(const DesktopRun& run, const std::string& text) {
  for (const std::string& line : log_file_lines(run.log_path()))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class DesktopCharactersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = ::nuvel::testing::x11_scene::missing_display_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(packages_folder().empty()) << "NUVEL_CHARACTER_PACKAGES is not set";
    env_.set("XDG_CONFIG_HOME", (run_.home / "config").string());
  }

  // The download host on the test backend (127.0.0.1) with the test signing key, for the sync of this test.
  void start_download_host() {
    auto backend = ::nuvel::testing::TestBackend::start(
        {.tls = true, .certificate_names = {std::string(::nuvel::downloads::kDownloadHost)}});
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    ::nuvel::testing::put_file(run_.home / "ca.pem", backend_->certificate_pem());
    env_.set(std::string(::nuvel::downloads::kTestDownloadHostsVariable),
             std::string(::nuvel::downloads::kDownloadHost) + "=" + std::to_string(backend_->port()))
        .set(std::string(::nuvel::downloads::kTestDownloadCaVariable), (run_.home / "ca.pem").string())
        .set(std::string(::nuvel::content::kTestCatalogKeyVariable), ::nuvel::testing::test_public_key_text())
        .set(std::string(::nuvel::app_update::kTestFeedKeyVariable), ::nuvel::testing::test_public_key_text())
        .unset(std::string(::nuvel::app_update::kFeedUrlVariable))
        .unset(std::string(::nuvel::content::kCatalogUrlVariable));
  }

  // The content characters' packages as the build makes them, offered by a signed catalog (kept on offer
  // for every later check) and installed by the content sync into the content root the program reads.
  void install_content_characters() {
    std::vector<::nuvel::testing::CatalogEntryText> entries;
    for (const char* id : kContentCharacters) {
      const std::string name = std::string("character.") + id + "-0.1.0.zip";
      const fs::path archive = packages_folder() / name;
      const auto digest = ::nuvel::content::sha256_file(archive);
      ASSERT_TRUE(digest) << archive << ": " << digest.error().message;
      backend_->add_download("/packages/" + name, {.body = ::nuvel::testing::file_bytes(archive)});
      entries.push_back({.package_id = std::string("character.") + id,
                         .kind = "character",
                         .version = "0.1.0",
                         .url = ::nuvel::downloads::download_host_url("/packages/" + name),
                         .size = digest->size,
                         .sha256 = digest->sha256,
                         .min_app_version = "2.0.0"});
    }
    const std::string catalog = ::nuvel::testing::catalog_text(1, "2099-01-01T00:00:00Z", entries);
    backend_->add_reply("GET", "/packages/catalog-v1.json", ::nuvel::testing::scripted_reply(200, catalog));
    backend_->add_reply("GET", "/packages/catalog-v1.json.sig",
                        ::nuvel::testing::scripted_reply(200, ::nuvel::testing::sign_with_test_key(catalog)));
    const ::nuvel::content::ContentStore store = ::nuvel::content::open_store_at(content_root());
    auto synced = ::nuvel::runtime::test_support::run_coroutine(
        ::nuvel::content::sync_packages(store, true, [](const ::nuvel::content::ContentProgress&) {}),
        std::chrono::seconds(120));
    ASSERT_TRUE(synced.has_value());
    ASSERT_TRUE(*synced) << synced->error().message;
  }

  // The update feed says this version is the latest, once for the next start of the program, so that its
  // start-up goes on to the required files.
  void offer_current_release() {
    namespace update = ::nuvel::app_update;
    const std::string version = "2.0.0";
    const std::string feed = R"({"schema_version":1,"channel":"stable","platform":")" +
                             std::string(update::kReleasePlatform.feed_platform) + R"(","architecture":")" +
                             std::string(update::kReleasePlatform.feed_architecture) + R"(","version":")" +
                             version + R"(","url":"https://)" +
                             std::string(::nuvel::downloads::kDownloadHost) + update::release_folder() +
                             version + "/Setup" + std::string(update::kReleasePlatform.installer_extension) +
                             R"(","size":2048,"sha256":")" + std::string(64, 'a') +
                             R"(","published_at":"2026-12-01T10:00:00Z","signature_key_id":"release-2026"})";
    const std::string path = update::release_folder() + "latest.json";
    backend_->add_reply("GET", path, ::nuvel::testing::scripted_reply(200, feed));
    backend_->add_reply("GET", path + ".sig",
                        ::nuvel::testing::scripted_reply(200, ::nuvel::testing::sign_with_test_key(feed)));
  }

  // A user who has been through the layout onboarding before, signed in on a backend that is out of reach.
  void sign_in() {
    ASSERT_TRUE(
        ::nuvel::testing::store_signed_in_session(run_.home / "roaming", kUnreachableBackend, "tok-123"));
    ::nuvel::testing::put_file(
        run_.home / "roaming/Nuvel/launcher-settings.json",
        R"({"schemaVersion":1,"settings":{"language":"en","micMode":"push_to_talk","micDevice":"",)"
        R"("speakerDevice":"","visionMode":"off","startOverlayOnOpen":false,"physicsQuality":"balanced",)"
        R"("onboardingLayoutComplete":true}})");
  }

  void choose(const char* id) {
    ::nuvel::testing::put_file(
        run_.home / "roaming/Nuvel/characters/active-character.json",
        std::string(R"({"schemaVersion":1,"characterId":")") + id + R"(","updatedAtMs":1767225600000})");
  }

  fs::path content_root() const { return run_.home / "content"; }

  ::nuvel::testing::ChildOptions program_options() const {
    auto options = run_.options(::nuvel::testing::build_paths::kDesktopProgram);
    options.environment["XDG_CONFIG_HOME"] = (run_.home / "config").string();
    options.environment["NUVEL_CONTENT_ROOT"] = content_root().string();
    options.environment["NUVEL_BACKEND_BASE_URL"] = kUnreachableBackend;
    // The program's own check of the required files fails at once (a closed port), which leaves the
    // installed packages as they are and shows the home page.
    options.environment[std::string(::nuvel::content::kCatalogUrlVariable)] = kUnreachableCatalog;
    return options;
  }

  DesktopRun run_;
  ::nuvel::testing::ScopedEnv env_;
  std::unique_ptr<::nuvel::testing::TestBackend> backend_;
};

// The window's picture once the character has faded in: the pixels that differ from the picture taken when
// its model became ready stop growing.
std::optional<QImage> drawn_picture(xcb_connection_t* connection, xcb_window_t window,
                                    ChildProcess& program) {
  const QImage before = grab(connection, window);
  int previous = -1, steady = 0;
  const auto deadline = std::chrono::steady_clock::now() + kDrawTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (program.wait_exit(200ms)) return std::nullopt;
    QImage now = grab(connection, window);
    const int changed = differing_pixels(before, now);
    steady = changed > 2000 && previous > 0 && changed <= previous + previous / 50 ? steady + 1 : 0;
    previous = changed;
    if (steady >= 3) return now;
  }
  return std::nullopt;
}

TEST_F(DesktopCharactersTest, TheProgramDrawsEachCharacterOnItsHomePage) {
  start_download_host();
  install_content_characters();
  sign_in();
  const char* screenshots = std::getenv("NUVEL_DESKTOP_SCREENSHOTS");
  for (const char* id : kCharacters) {
    SCOPED_TRACE(id);
    choose(id);
    offer_current_release();
    fs::remove(run_.log_path());
    auto desktop = ChildProcess::start(program_options()).value();
    DisplayConnection display;
    ASSERT_TRUE(display.ok());
    const std::optional<xcb_window_t> window = display.wait_for_window(desktop);
    ASSERT_TRUE(window) << "no window";

    const std::string ready = std::string("native_live2d_model_ready character=") + id + " ";
    const auto deadline = std::chrono::steady_clock::now() + kDrawTimeout;
    while (!logged(run_, ready) && std::chrono::steady_clock::now() < deadline && !desktop.wait_exit(100ms)) {
    }
    ASSERT_TRUE(logged(run_, ready)) << "the character's model was not loaded";
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const std::optional<QImage> picture = drawn_picture(connection, *window, desktop);
    xcb_disconnect(connection);
    if (!picture) {
      for (const std::string& line : log_file_lines(run_.log_path())) ADD_FAILURE() << line;
      if (screenshots != nullptr) {
        fs::create_directories(screenshots);
        xcb_connection_t* last = xcb_connect(nullptr, nullptr);
        (void)grab(last, *window)
            .save(QString::fromStdString((fs::path(screenshots) / id).string() + "-failed.png"));
        xcb_disconnect(last);
      }
    }
    ASSERT_TRUE(picture) << "the character was not drawn";
    if (screenshots != nullptr) {
      fs::create_directories(screenshots);
      EXPECT_TRUE(picture->save(QString::fromStdString((fs::path(screenshots) / id).string() + ".png")));
    }
    display.request_close(*window);
    EXPECT_EQ(desktop.wait_exit(kStartTimeout), ::nuvel::testing::ExitStatus::exited(0))
        << run_.ending_of(desktop);
  }
}

// The launcher's native child windows, bottom first, as the X server has them.
struct ChildWindow {
  std::string title;
  bool viewable = false;
  DisplayConnection::Place place{};  // on the root window
};

std::vector<ChildWindow> child_windows(DisplayConnection& display, xcb_connection_t* connection,
                                       xcb_window_t window) {
  std::vector<ChildWindow> found;
  for (const xcb_window_t child : display.children_of(window)) {
    ChildWindow entry;
    entry.title = display.title_of(child);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, child), nullptr);
    entry.viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (auto place = display.place_of(child)) entry.place = *place;
    found.push_back(entry);
  }
  return found;
}

// The viewable child window of that title, and its place in the stacking order (bottom first).
// A shown child window of the launcher with its place in the stacking order.
using StackedChild = std::optional<std::pair<std::size_t, ChildWindow>>;

std::optional<std::pair<std::size_t, ChildWindow>> shown_child(const std::vector<ChildWindow>& children,
                                                               const std::string& title) {
  for (std::size_t i = 0; i < children.size(); ++i)
    if (children[i].title == title && children[i].viewable) return std::make_pair(i, children[i]);
  return std::nullopt;
}

bool overlaps(const DisplayConnection::Place& a, const DisplayConnection::Place& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// A point of the 1280 × 820 launcher window on the backdrop between the lobby and the character at home.
constexpr int kRestX = 640, kRestY = 470;

class HomeCharacterWindowTest : public DesktopCharactersTest {
 protected:
  // The program started with Corvel at home, its window found and the display connected once the character
  // is drawn; none, with the failure told, where it did not get that far.
  std::optional<ChildProcess> start_at_home() {
    start_download_host();
    sign_in();
    choose("corvel");
    offer_current_release();
    std::optional<ChildProcess> desktop(ChildProcess::start(program_options()).value());
    if (!display_.ok()) {
      ADD_FAILURE() << "no display";
      return std::nullopt;
    }
    const std::optional<xcb_window_t> window = display_.wait_for_window(*desktop);
    if (!window) {
      ADD_FAILURE() << "no window";
      return std::nullopt;
    }
    window_ = *window;
    connection_ = xcb_connect(nullptr, nullptr);
    if (!drawn_picture(connection_, window_, *desktop)) {
      ADD_FAILURE() << "the character was not drawn";
      return std::nullopt;
    }
    return desktop;
  }

  // Waits until the launcher's child windows satisfy `ready`; the last ones seen.
  std::vector<ChildWindow> wait_for_children(
      const std::function<bool(const std::vector<ChildWindow>&)>& ready) {
    std::vector<ChildWindow> children;
    const auto deadline = std::chrono::steady_clock::now() + kDrawTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      children = child_windows(display_, connection_, window_);
      if (ready(children)) break;
      std::this_thread::sleep_for(50ms);
    }
    return children;
  }

  // Waits until the child windows of the panes `lower` and `upper` are shown with `upper` stacked above
  // (a window is stacked some time after it is shown); the two as last seen, either missing when one never
  // showed.
  std::pair<std::optional<std::pair<std::size_t, ChildWindow>>,
            std::optional<std::pair<std::size_t, ChildWindow>>>
  wait_for_stacked(const char* lower, const char* upper) {
    const auto children = wait_for_children([&](const std::vector<ChildWindow>& all) {
      const auto below = shown_child(all, lower);
      const auto above = shown_child(all, upper);
      return below && above && above->first > below->first;
    });
    return {shown_child(children, lower), shown_child(children, upper)};
  }

  std::optional<ChildWindow> character_window() {
    const auto children = wait_for_children([](const std::vector<ChildWindow>& all) {
      return shown_child(all, "homeCharacterPane").has_value();
    });
    const auto shown = shown_child(children, "homeCharacterPane");
    return shown ? std::optional(shown->second) : std::nullopt;
  }

  bool character_window_hidden() {
    return !shown_child(wait_for_children([](const std::vector<ChildWindow>& all) {
                          return !shown_child(all, "homeCharacterPane").has_value();
                        }),
                        "homeCharacterPane")
                .has_value();
  }

  // Waits until the launcher has no character's window at all (given back with its graphics, not hidden).
  bool character_window_gone() {
    const auto none = [](const std::vector<ChildWindow>& all) {
      return std::none_of(all.begin(), all.end(),
                          [](const ChildWindow& child) { return child.title == "homeCharacterPane"; });
    };
    return none(wait_for_children(none));
  }

  // Closes the launcher as a user does, and expects it to end cleanly.
  void close_desktop(ChildProcess& desktop) {
    xcb_disconnect(connection_);
    display_.request_close(window_);
    EXPECT_EQ(desktop.wait_exit(kStartTimeout), ::nuvel::testing::ExitStatus::exited(0))
        << run_.ending_of(desktop);
  }

  // Waits for the character's window to lie 80 pixels right of `from`, as a drag by as much moves it.
  void expect_moved_right(const ChildWindow& from, const char* what) {
    wait_for_children([&](const std::vector<ChildWindow>& all) {
      const auto now = shown_child(all, "homeCharacterPane");
      return now && now->second.place.x >= from.place.x + 70;
    });
    const std::optional<ChildWindow> moved = character_window();
    ASSERT_TRUE(moved) << what;
    EXPECT_NEAR(moved->place.x, from.place.x + 80, 10) << what;
  }

  // Drags from the root window's (x, y) by (dx, dy) as a user does, in moves of at most ten pixels.
  void drag(int x, int y, int dx, int dy) {
    pointer_to(x, y);
    tool("xdotool", {"mousedown", "1"});
    const int steps = std::max(1, (std::max(std::abs(dx), std::abs(dy)) + 9) / 10);
    for (int step = 1; step <= steps; ++step) pointer_to(x + dx * step / steps, y + dy * step / steps);
    tool("xdotool", {"mouseup", "1"});
    rest_pointer();
  }

  // A point of the launcher window, as the root window has it.
  std::pair<int, int> on_screen(int x, int y) {
    const auto place = display_.place_of(window_);
    return place ? std::make_pair(place->x + x, place->y + y) : std::make_pair(x, y);
  }

  // A click, the pointer then taken to the backdrop between the lobby and the character: left over a
  // control, its tooltip would lie over the character and make its window give way.
  void click(int x, int y) {
    const auto [sx, sy] = on_screen(x, y);
    pointer_to(sx, sy);
    tool("xdotool", {"click", "1"});
    rest_pointer();
  }

  void rest_pointer() {
    const auto [rx, ry] = on_screen(kRestX, kRestY);
    pointer_to(rx, ry);
  }

  void save(const QImage& picture, const char* name) {
    const char* screenshots = std::getenv("NUVEL_DESKTOP_SCREENSHOTS");
    if (screenshots == nullptr) return;
    fs::create_directories(screenshots);
    EXPECT_TRUE(picture.save(QString::fromStdString((fs::path(screenshots) / name).string())));
  }

  DisplayConnection display_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
};

// Points of the 1280 × 820 launcher window with Corvel at home: the stage tools' "+" and "Fit" over the
// jacket, the companion button beside the hair, the dock's "Rewards" at its end over the jacket, and the
// character's face.
constexpr int kZoomInX = 1073, kZoomInY = 767;
constexpr int kFitX = 1124, kFitY = 767;
constexpr int kSwitchCharacterX = 1172, kSwitchCharacterY = 283;
constexpr int kRewardsX = 760, kRewardsY = 715;
constexpr int kFaceX = 940, kFaceY = 450;
// The settings button at the top right.
constexpr int kSettingsX = 1227, kSettingsY = 42;
// The companions page's back button.
constexpr int kBackX = 44, kBackY = 44;

TEST_F(HomeCharacterWindowTest, TheCharacterIsDrawnInAWindowOfItsOwnUnderTheControlsThatStillTakeClicks) {
  std::optional<ChildProcess> started = start_at_home();
  ASSERT_TRUE(started);
  ChildProcess& desktop = *started;

  // The character's window, the dock's above it over its end; the companion button and the stage tools are
  // drawn by the character's window, which reaches over them.
  const auto [character, dock] = wait_for_stacked("homeCharacterPane", "homeDestinationDock");
  ASSERT_TRUE(character && dock) << "the character's and the dock's windows";
  EXPECT_GT(dock->first, character->first) << "the dock is stacked above the character";
  EXPECT_TRUE(overlaps(dock->second.place, character->second.place));
  const auto [switchX, switchY] = on_screen(kSwitchCharacterX, kSwitchCharacterY);
  const auto [zoomX, zoomY] = on_screen(kZoomInX, kZoomInY);
  const DisplayConnection::Place& home = character->second.place;
  EXPECT_TRUE(overlaps(home, {static_cast<std::int16_t>(switchX), static_cast<std::int16_t>(switchY), 1, 1}));
  EXPECT_TRUE(overlaps(home, {static_cast<std::int16_t>(zoomX), static_cast<std::int16_t>(zoomY), 1, 1}));
  // Far smaller than the launcher, which a character frame no longer draws.
  EXPECT_LT(static_cast<int>(home.width) * home.height, 1280 * 820 / 2);
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window.png");

  // A larger launcher: the windows follow the page's layout.
  tool("xdotool", {"windowsize", "--sync", std::to_string(window_), "1500", "940"});
  auto resized = wait_for_children([&](const std::vector<ChildWindow>& all) {
    const auto now = shown_child(all, "homeCharacterPane");
    return now && now->second.place.height != home.height && shown_child(all, "homeDestinationDock");
  });
  const auto grown = shown_child(resized, "homeCharacterPane");
  ASSERT_TRUE(grown) << "the character's window after the resize";
  const auto launcher = display_.place_of(window_);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->width, 1500);
  EXPECT_GT(grown->second.place.height, home.height) << "the character is drawn larger";
  for (const ChildWindow& child : resized) {
    if (!child.viewable) continue;
    EXPECT_GE(child.place.x, launcher->x) << child.title;
    EXPECT_LE(child.place.x + child.place.width, launcher->x + launcher->width) << child.title;
    EXPECT_LE(child.place.y + child.place.height, launcher->y + launcher->height) << child.title;
  }
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window-1500x940.png");
  tool("xdotool", {"windowsize", "--sync", std::to_string(window_), "1280", "820"});
  // As it was, within the idle sway that the window follows.
  const auto near_home = [&](const ChildWindow& now) {
    return std::abs(now.place.height - home.height) <= 8 && std::abs(now.place.x - home.x) <= 8;
  };
  wait_for_children([&](const std::vector<ChildWindow>& all) {
    const auto now = shown_child(all, "homeCharacterPane");
    return now && near_home(now->second);
  });
  const std::optional<ChildWindow> again = character_window();
  ASSERT_TRUE(again);
  ASSERT_TRUE(near_home(*again)) << "back at the launcher's size: " << again->place.height << " high";

  // "+" over the jacket reaches the stage tools: the character grows, and so does its window; "Fit" takes
  // it back.
  click(kZoomInX, kZoomInY);
  wait_for_children([&](const std::vector<ChildWindow>& all) {
    const auto now = shown_child(all, "homeCharacterPane");
    return now && now->second.place.width > again->place.width;
  });
  const std::optional<ChildWindow> zoomed = character_window();
  ASSERT_TRUE(zoomed);
  EXPECT_GT(zoomed->place.width, again->place.width) << "zoomed in";
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window-zoomed.png");
  click(kFitX, kFitY);
  wait_for_children([&](const std::vector<ChildWindow>& all) {
    const auto now = shown_child(all, "homeCharacterPane");
    return now && near_home(now->second);
  });
  const std::optional<ChildWindow> fitted = character_window();
  ASSERT_TRUE(fitted);
  EXPECT_TRUE(near_home(*fitted)) << "fitted again: " << fitted->place.width << " wide";

  // A quick drag, its one move read at once as a busy machine reads it, moves the character by as far as
  // the pointer went.
  const auto [faceX, faceY] = on_screen(kFaceX, kFaceY);
  pointer_to(faceX, faceY);
  tool("xdotool", {"mousedown", "1"});
  pointer_to(faceX + 80, faceY);
  tool("xdotool", {"mouseup", "1"});
  expect_moved_right(*fitted, "a quick drag of 80 pixels to the right");
  // "Fit" clicked at once where it shows, though the character's window that draws it has just moved.
  click(kFitX, kFitY);
  const auto fitBack = shown_child(wait_for_children([&](const std::vector<ChildWindow>& all) {
                                     const auto now = shown_child(all, "homeCharacterPane");
                                     return now && near_home(now->second);
                                   }),
                                   "homeCharacterPane");
  ASSERT_TRUE(fitBack && near_home(fitBack->second)) << "\"Fit\" took the dragged character back";

  // The character drags as before step by step, by as far as the pointer went, though its window moves
  // under it (to the right, where nothing of the lobby lies: over the lobby's actions the launcher would
  // draw it).
  pointer_to(faceX, faceY);
  tool("xdotool", {"mousedown", "1"});
  for (int step = 1; step <= 8; ++step) pointer_to(faceX + 10 * step, faceY);
  tool("xdotool", {"mouseup", "1"});
  expect_moved_right(*fitted, "dragged 80 pixels to the right");
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window-dragged.png");
  click(kFitX, kFitY);

  // "Rewards" at the dock's end, over the character, opens the rewards: a popup over the character, which
  // the launcher draws with the character under it; the character's window comes back when it closes.
  click(kRewardsX, kRewardsY);
  EXPECT_TRUE(character_window_hidden()) << "the rewards did not open over the character";
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window-rewards.png");
  tool("xdotool", {"key", "Escape"});
  EXPECT_TRUE(character_window()) << "the character's window after the rewards closed";

  // The companion button beside the hair opens the companions page, where the character has no window:
  // it is given back with its graphics, not only hidden.
  click(kSwitchCharacterX, kSwitchCharacterY);
  EXPECT_TRUE(character_window_hidden()) << "the companions page did not open";
  EXPECT_TRUE(character_window_gone()) << "the character's window is kept on the companions page";
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window-companions.png");

  // Back home, a new window draws the character.
  click(kBackX, kBackY);
  const std::optional<ChildWindow> back = character_window();
  ASSERT_TRUE(back) << "no character's window back home";
  const auto launcher_now = display_.place_of(window_);
  ASSERT_TRUE(launcher_now);
  const QRect area(back->place.x - launcher_now->x, back->place.y - launcher_now->y, back->place.width,
                   back->place.height);
  QImage home_again;
  double hair = 0;
  const auto drawn_deadline = std::chrono::steady_clock::now() + kDrawTimeout;
  while (hair < 0.05 && std::chrono::steady_clock::now() < drawn_deadline) {
    if (!home_again.isNull()) std::this_thread::sleep_for(100ms);
    home_again = grab(connection_, window_);
    hair = share_of_hair(home_again.copy(area));
  }
  EXPECT_GE(hair, 0.05) << "the character's window back home does not show the character";
  save(home_again, "home-character-window-home-again.png");

  close_desktop(desktop);
}

// The lobby's parts that the character reaches, zoomed in or dragged, keep it in its window: "Open overlay"
// has a window of its own above it, and the wallet, account and settings buttons are drawn by the
// character's window, over the hair under them, and still take clicks.
TEST_F(HomeCharacterWindowTest, TheLobbyPartsThatTheCharacterReachesKeepItInItsWindow) {
  std::optional<ChildProcess> started = start_at_home();
  ASSERT_TRUE(started);
  ChildProcess& desktop = *started;
  std::optional<ChildWindow> character = character_window();
  ASSERT_TRUE(character);
  const ChildWindow home = *character;

  // Three steps of "+" take the hair over "Open overlay"; the window grows with each.
  for (int step = 1; step <= 3; ++step) {
    const int before = character->place.width;
    click(kZoomInX, kZoomInY);
    wait_for_children([&](const std::vector<ChildWindow>& all) {
      const auto now = shown_child(all, "homeCharacterPane");
      return now && now->second.place.width > before;
    });
    character = character_window();
    ASSERT_TRUE(character) << "zoom step " << step;
    ASSERT_GT(character->place.width, before) << "zoom step " << step;
  }
  const auto [zoomedCharacter, actions] = wait_for_stacked("homeCharacterPane", "homeActionsPane");
  ASSERT_TRUE(zoomedCharacter) << "the zoomed character's window gave way";
  ASSERT_TRUE(actions) << "\"Open overlay\" has no window of its own";
  EXPECT_GT(actions->first, zoomedCharacter->first) << "the actions are stacked above the character";
  EXPECT_TRUE(overlaps(actions->second.place, zoomedCharacter->second.place));
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window-zoomed-over-actions.png");
  click(kFitX, kFitY);
  wait_for_children([&](const std::vector<ChildWindow>& all) {
    const auto now = shown_child(all, "homeCharacterPane");
    return now && std::abs(now->second.place.width - home.place.width) <= 8;
  });

  // Dragged up and right, the hair lies under the wallet, account and settings buttons. A figure whose
  // window reaches them at home already is first dragged down until its window lies below them (its top,
  // where the hair or a button it holds begins, brought below the buttons' row), so that the window is
  // seen to take them in as the character comes to lie under them.
  const auto [settingsX, settingsY] = on_screen(kSettingsX, kSettingsY);
  const DisplayConnection::Place settings{static_cast<std::int16_t>(settingsX),
                                          static_cast<std::int16_t>(settingsY), 1, 1};
  const int buttonsBottom = settingsY + 24;
  const auto [faceX, faceY] = on_screen(kFaceX, kFaceY);
  std::optional<ChildWindow> lowered = character_window();
  ASSERT_TRUE(lowered);
  const int down = std::max(0, buttonsBottom + 16 - lowered->place.y);
  if (down > 0) {
    drag(faceX, faceY, 0, down);
    wait_for_children([&](const std::vector<ChildWindow>& all) {
      const auto now = shown_child(all, "homeCharacterPane");
      return now && now->second.place.y >= buttonsBottom;
    });
    lowered = character_window();
    ASSERT_TRUE(lowered) << "dragged down by " << down;
  }
  ASSERT_GE(lowered->place.y, buttonsBottom) << "dragged down below the top-right buttons";
  drag(faceX, faceY + down, 40, -80 - down);
  const auto raised = shown_child(wait_for_children([&](const std::vector<ChildWindow>& all) {
                                    const auto now = shown_child(all, "homeCharacterPane");
                                    return now && now->second.place.y < lowered->place.y - 60 &&
                                           overlaps(now->second.place, settings);
                                  }),
                                  "homeCharacterPane");
  ASSERT_TRUE(raised) << "the character's window gave way under the top-right buttons";
  EXPECT_LT(raised->second.place.y, lowered->place.y - 60) << "dragged up";
  EXPECT_TRUE(overlaps(raised->second.place, settings)) << "the character's window draws the settings button";
  std::this_thread::sleep_for(500ms);
  const QImage under_buttons = grab(connection_, window_);
  save(under_buttons, "home-character-window-under-settings.png");
  // The gear is drawn, white, where the button lies.
  int white = 0;
  for (int y = kSettingsY - 12; y <= kSettingsY + 12; ++y)
    for (int x = kSettingsX - 12; x <= kSettingsX + 12; ++x)
      if (const QRgb p = under_buttons.pixel(x, y); qRed(p) > 230 && qGreen(p) > 230 && qBlue(p) > 230)
        ++white;
  EXPECT_GT(white, 40) << "the settings button is not drawn";

  // A click on it opens the settings, where the character has no window.
  click(kSettingsX, kSettingsY);
  EXPECT_TRUE(character_window_gone()) << "the settings did not open";
  std::this_thread::sleep_for(500ms);
  save(grab(connection_, window_), "home-character-window-settings.png");

  close_desktop(desktop);
}

}  // namespace
}  // namespace nuvel::desktop
