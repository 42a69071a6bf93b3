// The run command as a user meets it: scripts/run.sh (without its build, which the test build has done)
// starts the demo backend and the desktop program on the private test display with its window manager and
// sound server, and a scripted user drives the real pages through xdotool, typing and clicking as a person
// would: a fresh start through the required files, account creation with the e-mail code the demo logs and
// the layout onboarding to the home page with the character drawn; "hello" in the home chat answered and
// spoken on the test sound server; "Open overlay" with the runtime as the desktop's child, push-to-talk held
// while speech is played into a microphone of the test sound server, and the screen observation tool's
// result reaching the demo; a tool that needs confirmation asking first, where No opens nothing; and Quit
// ending the program, the runtime and the demo, leaving nothing running. Off that road, on the test display's
// window manager without a compositing manager: the overlay over an xterm shows the desktop around the
// character; a prompt opens above the overlay with the focus; a runtime killed with its prompt open takes
// the prompt along and is started again, which the overlay says; the backend killed and started again is
// shown as it is (not "Online" while it is down); a second run command brings the first program forward
// and leaves its demo alone; and "Not now" on the download screen leaves the download offered on Home.
// Screenshots of each step are written to build/tests/screenshots/ to be looked at.
//
// The launcher window is 1280 x 820 at scale 1. Where a page offers no keyboard road the user clicks, at
// points taken from the page's layout in the window (noted at each constant; where text rows of the theme's
// fonts lie above a control, their heights are those the screenshots show); before a click the test waits
// until the screen shows the control there, as a user looks before clicking.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_backend/demo_accounts.hpp"
#include "demo_backend/demo_backend.hpp"
#include "features/identity/sign_in.hpp"
#include "runtime_e2e_support.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;

constexpr auto kStartTimeout = 120s;
constexpr auto kQuitTimeout = 60s;

// A point in the launcher window's client area.
struct Point {
  long x = 0;
  long y = 0;
};

// The required-files screen's "Download": the two 210-wide buttons 24 apart, centred in the 586-wide card
// that is centred in the window; the row lies below the card's icon, title, two lines of text and the size
// pill. The probe is a point of the button beside its label.
constexpr Point kDownloadButton{757, 533};
constexpr Point kDownloadButtonProbe{830, 533};
// Its "Not now", the other of the two.
constexpr Point kNotNowButton{523, 533};
// Home's offer of a character not downloaded: its card (380 wide) centred at 73 % of the width and 42 % of
// the height, its Download (220 wide) at the card's left inset, below the title and a line of text.
constexpr Point kHomeDownloadButton{830, 393};
constexpr Point kHomeDownloadButtonProbe{780, 393};
// A point the required-files screen covers (its card) and the sign-in page leaves as bare background, left
// of its panel and below its promotion text.
constexpr Point kSignInBackgroundProbe{380, 600};
// "Send code" of the e-mail verification: the 394-wide panel at 58 % of the width, its sixth row.
constexpr Point kSendCodeButton{938, 545};
constexpr Point kSendCodeButtonProbe{1038, 545};
// The onboarding's "Continue": 178 wide at the right end of the footer, 24 px above the card's bottom
// edge, the card 24 px inside the window and the column 6.5 % of the card's width inside it.
constexpr Point kContinueButton{1087, 743};
constexpr Point kContinueButtonProbe{1157, 743};
// The lobby's action row in units of its design size (1586 x 954; here a unit is 0.807 px): 82 units in,
// at 41 % of the height, "Message" (366 units), 16 units, then "Open overlay" (274 units), 80 units high.
constexpr Point kMessageButton{214, 368};
constexpr Point kOpenOverlayButton{485, 368};
// The status dot of the lobby's identity plate above them, (82 + 63 + 9 + 6) units in: green ("Online")
// once the runtime runs.
constexpr Point kLobbyStatusDot{129, 303};
// The chat beside the character lists the oldest turn at its top: the user's first bubble, right-aligned
// in the dock, its right edge 37 px in from the window's and its top 104 px down, as the screenshots show
// it; the probe is a point of its fill right of a short text.
constexpr Point kFirstUserBubbleProbe{1220, 113};
// A point of the chat composer's top edge, which wears the accent's focus ring while the composer has the
// keyboard focus (a thin grey line otherwise).
constexpr Point kComposerFocusProbe{780, 736};

// The accent colour of the primary buttons (#e25fc0).
bool accent(int r, int g, int b) { return r > 205 && g > 75 && g < 115 && b > 170 && b < 210; }
// The lobby's "Online" green (#19e2a1).
bool online_green(int r, int g, int b) { return r < 60 && g > 200 && b > 130 && b < 190; }
// The fill of the user's own chat bubbles (the accent's soft tone, #3b263c over the dock), unlike the dock
// itself (#161a1f).
bool user_bubble(int r, int g, int b) {
  return r > 45 && r < 75 && g > 25 && g < 52 && b > 45 && b < 75 && r - g > 12;
}
// The sign-in page's near-black background.
bool bare_background(int r, int g, int b) {
  return r < 0x1c && g < 0x1c && b < 0x1c && std::abs(r - g) < 4 && std::abs(g - b) < 4;
}

// The xterm the overlay stands over: its white background.
bool desktop_white(int r, int g, int b) { return r > 235 && g > 235 && b > 235; }
// A colour of the character's drawing: neither the xterm's white nor the black of a window's transparent
// pixels where nothing blends them.
bool coloured(int r, int g, int b) { return std::max({r, g, b}) - std::min({r, g, b}) > 60; }

std::optional<fs::path> program_on_path(const char* name) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path path = fs::path(folder) / name;
    if (fs::exists(path)) return path;
  }
  return std::nullopt;
}

// The parent process id and the command name of a running process.
struct ProcessInfo {
  pid_t parent = 0;
  std::string name;
};

std::optional<ProcessInfo> process_info(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  ProcessInfo info;
  rest >> state >> info.parent;
  if (state == 'Z') return std::nullopt;  // ended, not yet reaped
  info.name = text.substr(open + 1, close - open - 1);
  return info;
}

// Every running process with its parent and name.
std::vector<std::pair<pid_t, ProcessInfo>> processes() {
  std::vector<std::pair<pid_t, ProcessInfo>> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(id));
    if (auto info = process_info(pid)) found.emplace_back(pid, std::move(*info));
  }
  return found;
}

// The children of `parent` named `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  for (const auto& [pid, info] : processes())
    if (info.parent == parent && info.name == name) found.push_back(pid);
  return found;
}

// The names of every process descending from `ancestor`.
std::vector<std::string> descendant_names(pid_t ancestor) {
  const auto all = processes();
  std::vector<pid_t> family = {ancestor};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto& [pid, info] : all) {
      if (info.parent != family[i]) continue;
      family.push_back(pid);
      names.push_back(info.name);
    }
  }
  return names;
}

// Waits for a child of `parent` named `name` to run.
std::optional<pid_t> wait_for_child(pid_t parent, std::string_view name, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<pid_t> found = children_named(parent, name);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Waits for `pid` to be gone.
bool wait_until_gone(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_info(pid)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Waits until `done` holds, looking every 100 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = kStartTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A command of the test display's or sound server's tools, run to its end: its standard output.
// `checked`: the command must succeed.
std::string run_tool(const fs::path& program, std::vector<std::string> arguments,
                     std::chrono::seconds timeout = 60s, bool checked = true) {
  ChildOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  auto child = ChildProcess::start(options);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return {};
  }
  std::string output = child->read_to_end(timeout).value_or("");
  const auto status = child->wait_exit(timeout);
  if (checked) {
    EXPECT_EQ(status, ExitStatus::exited(0)) << program << " " << ::testing::PrintToString(options.arguments);
  }
  return output;
}

// The number after `label` in a tool's report.
long field_after(const std::string& report, const std::string& label) {
  const std::size_t at = report.find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(report.c_str() + at + label.size(), nullptr, 10);
}

class RunCommandEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("NUVEL_TEST_WINDOW_MANAGER") == nullptr)
      GTEST_SKIP() << "needs the test display with its window manager (scripts/with-test-services.sh)";
    xdotool_ = program_on_path("xdotool");
    wmctrl_ = program_on_path("wmctrl");
    import_ = program_on_path("import");
    xwininfo_ = program_on_path("xwininfo");
    if (!xdotool_ || !wmctrl_ || !import_ || !xwininfo_)
      GTEST_SKIP() << "needs xdotool, wmctrl, xwininfo and ImageMagick's import";
    home_.emplace(testing::TempDir::create("nuvel-e2e-run").value());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    fs::create_directories(*home_ / "tmp");
    screenshots_ = fs::path(testing::build_paths::kBinDir).parent_path() / "tests" / "screenshots";
    fs::create_directories(screenshots_);
  }

  void TearDown() override {
    if (run_) {
      if (HasFailure()) std::cerr << run_output() << demo_log() << desktop_log() << runtime_log();
      run_->send_signal(SIGTERM);
      (void)run_->wait_exit(kQuitTimeout);
    }
    if (xterm_) xterm_->kill();
    restarted_demo_.reset();
    for (auto it = pulse_modules_.rbegin(); it != pulse_modules_.rend(); ++it)
      (void)run_tool(*pactl_, {"unload-module", *it});
  }

  fs::path runtime_dir() const { return *home_ / "runtime"; }
  fs::path demo_state() const { return *home_ / "demo"; }
  fs::path logs() const { return *home_ / "local" / "Nuvel" / "logs"; }
  std::string desktop_log() const { return read_file(logs() / "nuvel-desktop.log"); }
  std::string runtime_log() const { return read_file(logs() / "nuvel-overlay.log"); }
  std::string run_output() const { return read_file(*home_ / "run.out") + read_file(*home_ / "run.err"); }

  // A user who signed in with the demo account before and finished the layout onboarding: the stored
  // session (bound to the demo's address, which therefore keeps its port) and the launcher settings, with
  // `mic_device` as the chosen microphone and, unless `skip_permissions`, every action asked first.
  void returning_user(const std::string& mic_device = "", bool skip_permissions = true) {
    demo::DemoOptions options;
    options.state_folder = demo_state();
    auto demo = demo::DemoBackend::start(std::move(options));
    ASSERT_TRUE(demo) << demo.error().message;
    base_url_ = (*demo)->base_url();
    port_ = base_url_.substr(base_url_.rfind(':') + 1);
    port_.pop_back();  // the trailing "/"
    ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    auto token = runtime::test_support::run_coroutine(
        identity::request_token(base_url_, std::string(demo::kDemoEmail), (*demo)->demo_password()));
    ASSERT_TRUE(token && *token);
    ASSERT_TRUE(store_signed_in_session(*home_ / "roaming", base_url_, **token));
    std::ofstream(*home_ / "roaming" / "Nuvel" / "launcher-settings.json")
        << R"({"schemaVersion":1,"settings":{"language":"en","micMode":"push_to_talk","micDevice":")"
        << mic_device << R"(","speakerDevice":"","visionMode":"off","skipAllPermissions":)"
        << (skip_permissions ? "true" : "false")
        << R"(,"startOverlayOnOpen":false,"physicsQuality":"balanced","onboardingLayoutComplete":true}})";
  }

  // scripts/run.sh as the README's first command runs it, without the build, its output going to the two
  // files named.
  ChildOptions run_command(const fs::path& out, const fs::path& err) const {
    ChildOptions options;
    options.program = "/bin/bash";
    options.arguments = {"-c", R"(exec /bin/bash "$0" >"$1" 2>"$2")",
                         (fs::path(testing::build_paths::kSourceDir) / "scripts" / "run.sh").string(),
                         out.string(), err.string()};
    options.environment = {{"NUVEL_RUN_SKIP_BUILD", "1"},
                           {"NUVEL_BIN_DIR", testing::build_paths::kBinDir},
                           {"NUVEL_DEMO_STATE_DIR", demo_state().string()},
                           {"NUVEL_DEMO_PORT", port_.empty() ? "0" : port_},
                           {"NUVEL_DEMO_PACKAGES_DIR", packages_},
                           {"NUVEL_DEMO_SPEECH_MODEL_DIR", speech_model_},
                           {"NUVEL_BACKEND_BASE_URL", std::nullopt},
                           {"QT_QPA_PLATFORM", "xcb"},
                           {"QT_SCALE_FACTOR", std::nullopt},
                           {"XDG_CONFIG_HOME", (*home_ / "config").string()},
                           {"XDG_DATA_HOME", (*home_ / "data").string()},
                           {"XDG_RUNTIME_DIR", runtime_dir().string()},
                           {"APPDATA", (*home_ / "roaming").string()},
                           {"LOCALAPPDATA", (*home_ / "local").string()},
                           {"TMPDIR", (*home_ / "tmp").string()},
                           {"NUVEL_INSTANCE_NAMESPACE", std::nullopt},
                           {"NUVEL_QT_LOG_FILE", std::nullopt},
                           {"NUVEL_CONTENT_ROOT", std::nullopt},
                           {"NUVEL_CONTENT_CATALOG_URL", std::nullopt},
                           {"NUVEL_APP_UPDATE_FEED_URL", std::nullopt},
                           // A second run command waits for the running program's acknowledgement until
                           // it comes, not for a user's 700 ms, which a loaded machine can pass.
                           {"NUVEL_TEST_ACTIVATION_REPLY_MS", "60000"}};
    // As in the desktop's own tests, its leak check is off under the sanitizers: the GL driver's shader
    // compiler allocates while the unwinder holds its lock, and the program would deadlock at its first
    // shader.
    if (const char* leak_options = std::getenv("LSAN_OPTIONS"); leak_options != nullptr && *leak_options)
      options.environment["LSAN_OPTIONS"] = std::string(leak_options) + ":detect_leaks=0";
    return options;
  }

  // The run command whose output goes to files, which nothing has to keep reading for the demo to go on
  // writing to its console.
  void start_run_command() {
    // A run before this one left its output: its announcement would be read before this run's shell
    // empties the file, and this run's first nuvel-desktop (which only asks whether one runs) taken for
    // the program.
    fs::remove(*home_ / "run.out");
    fs::remove(*home_ / "run.err");
    auto run = ChildProcess::start(run_command(*home_ / "run.out", *home_ / "run.err"));
    ASSERT_TRUE(run) << run.error().message;
    run_.emplace(std::move(*run));
    // It says where the demo listens once it does.
    const std::string said = "run: nuvel-desktop talks to the demo backend at ";
    std::string line;
    ASSERT_TRUE(wait_until([&] {
      std::istringstream lines(read_file(*home_ / "run.out"));
      while (std::getline(lines, line))
        if (line.starts_with(said)) return true;
      return run_->wait_exit(0ms).has_value();
    })) << run_output();
    ASSERT_TRUE(line.starts_with(said)) << run_output();
    announced_url_ = line.substr(said.size(), line.find(';') - said.size());
    desktop_ = wait_for_child(run_->pid(), "nuvel-desktop", kStartTimeout);
    ASSERT_TRUE(desktop_) << run_output();
    window_ = wait_for_window(*desktop_);
    ASSERT_FALSE(window_.empty());
  }

  // The demo's log: every request it was sent, by method and path, and what it tells its user.
  std::string demo_log() const { return read_file(demo_state() / "demo-backend.log"); }

  bool demo_logged(std::string_view text, std::chrono::seconds timeout = kStartTimeout) const {
    return wait_until([&] { return demo_log().find(text) != std::string::npos; }, timeout);
  }

  // The program's first visible window, once it maps. A search fails now and then while the program's
  // windows come and go (xdotool ends on the X error of a window gone during its search), so it is asked
  // again until it answers.
  std::string wait_for_window(pid_t program) {
    std::string id;
    wait_until([&] {
      id = run_tool(*xdotool_, {"search", "--onlyvisible", "--pid", std::to_string(program)}, 60s, false);
      return !id.empty();
    });
    return id.substr(0, id.find('\n'));
  }

  // The program's visible window titled `title`, once there is one.
  std::string wait_for_window_titled(pid_t program, const std::string& title,
                                     std::chrono::seconds timeout = kStartTimeout) {
    std::string found;
    wait_until(
        [&] {
          // Nothing found, or a window gone meanwhile, is an answer too.
          std::istringstream ids(
              run_tool(*xdotool_, {"search", "--onlyvisible", "--pid", std::to_string(program)}, 60s, false));
          for (std::string id; std::getline(ids, id);)
            if (run_tool(*xdotool_, {"getwindowname", id}, 60s, false) == title + "\n")
              return !(found = id).empty();
          return false;
        },
        timeout);
    return found;
  }

  // Where the launcher's client area starts on the screen.
  Point origin() {
    EXPECT_FALSE(window_.empty());
    if (window_.empty()) return {};
    const std::string report = run_tool(*xwininfo_, {"-id", window_});
    return {field_after(report, "Absolute upper-left X:"), field_after(report, "Absolute upper-left Y:")};
  }

  // The colour the screen shows at (x, y) of the root window, or nothing when it cannot be read.
  struct Colour {
    int r = -1, g = -1, b = -1;
  };
  std::optional<Colour> screen_colour(long x, long y) {
    const std::string text =
        run_tool(*import_, {"-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                            "-depth", "8", "txt:-"});
    unsigned r = 0, g = 0, b = 0;
    const auto hash = text.find('#', text.find('\n'));
    if (hash == std::string::npos || std::sscanf(text.c_str() + hash + 1, "%2x%2x%2x", &r, &g, &b) != 3)
      return std::nullopt;
    return Colour{static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)};
  }

  // Waits until the screen shows, at (x, y) of the root window, a colour that `wanted` accepts.
  bool wait_for_screen_colour(long x, long y, bool (*wanted)(int, int, int), const std::string& what) {
    Colour last;
    const bool seen = wait_until([&] {
      const std::optional<Colour> colour = screen_colour(x, y);
      if (colour) last = *colour;
      return colour && wanted(colour->r, colour->g, colour->b);
    });
    EXPECT_TRUE(seen) << "the screen never showed " << what << " at " << x << "," << y << " (last seen "
                      << last.r << "," << last.g << "," << last.b << ")";
    return seen;
  }

  // Waits until the screen shows, at `at` of the launcher, a colour that `wanted` accepts.
  bool wait_for_colour(Point at, bool (*wanted)(int, int, int), const std::string& what) {
    const Point corner = origin();
    return wait_for_screen_colour(corner.x + at.x, corner.y + at.y, wanted, what);
  }

  // A window's place on the screen and its size.
  struct Rect {
    long x = 0, y = 0, width = 0, height = 0;
  };
  Rect window_rect(const std::string& window) {
    const std::string report = run_tool(*xwininfo_, {"-id", window});
    return {field_after(report, "Absolute upper-left X:"), field_after(report, "Absolute upper-left Y:"),
            field_after(report, "Width:"), field_after(report, "Height:")};
  }

  // The window ids of a property of the root window, in xprop's order.
  std::vector<unsigned long> root_windows(const char* property) {
    const std::string line = run_tool("/usr/bin/xprop", {"-root", property}, 60s, false);
    std::vector<unsigned long> ids;
    for (auto at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2))
      ids.push_back(std::stoul(line.substr(at), nullptr, 16));
    return ids;
  }
  // Whether the window manager stacks `upper` above `lower` (its list holds the bottom window first); the
  // windows as xdotool names them, in decimal.
  bool stacked_above(const std::string& upper, const std::string& lower) {
    const std::vector<unsigned long> order = root_windows("_NET_CLIENT_LIST_STACKING");
    const auto top = std::find(order.begin(), order.end(), std::stoul(upper));
    const auto bottom = std::find(order.begin(), order.end(), std::stoul(lower));
    return top != order.end() && bottom != order.end() && top > bottom;
  }
  bool active(const std::string& window) {
    const std::vector<unsigned long> ids = root_windows("_NET_ACTIVE_WINDOW");
    return !ids.empty() && ids.front() == std::stoul(window);
  }

  // A white xterm over the whole first monitor: the user's desktop, under the overlay.
  void start_desktop_xterm() {
    const std::string title = "Nuvel e2e desktop " + std::to_string(::getpid());
    ChildOptions options;
    options.program = "/usr/bin/xterm";
    options.arguments = {"-bg", "white", "-fg", "black", "-geometry", "320x90+0+0", "-T", title};
    auto xterm = ChildProcess::start(options);
    ASSERT_TRUE(xterm) << xterm.error().message;
    xterm_.emplace(std::move(*xterm));
    xterm_window_ = wait_for_window(xterm_->pid());
    ASSERT_FALSE(xterm_window_.empty()) << "the xterm did not show";
    run_tool(*xdotool_, {"windowactivate", "--sync", xterm_window_});
  }

  void click(Point at) {
    run_tool(*xdotool_,
             {"mousemove", "--window", window_, "--sync", std::to_string(at.x), std::to_string(at.y)});
    run_tool(*xdotool_, {"click", "1"});
  }
  void type(const std::string& text) { run_tool(*xdotool_, {"type", "--delay", "30", text}); }
  void keys(std::vector<std::string> names) {
    names.insert(names.begin(), {"key", "--delay", "60"});
    run_tool(*xdotool_, std::move(names));
  }

  // The first monitor, where the launcher and the overlay stand.
  void screenshot(const std::string& name) {
    (void)run_tool(*import_, {"-window", "root", "-crop", "1920x1080+0+0", "+repage",
                              (screenshots_ / ("run-command-" + name + ".png")).string()});
  }

  // The runtime started as the desktop's child.
  void wait_for_runtime() {
    runtime_ = wait_for_child(*desktop_, "nuvel-runtime", kStartTimeout);
    ASSERT_TRUE(runtime_) << "the desktop did not start the runtime";
  }

  // The home page with the runtime started and the character's first frame on the screen.
  void wait_for_home() {
    ASSERT_NO_FATAL_FAILURE(wait_for_runtime());
    ASSERT_TRUE(wait_until([&] {
      return desktop_log().find("perf_live2d_first_presented_frame") != std::string::npos;
    })) << "the character was never drawn";
  }

  // The required-files screen, its "Download", and the download's end.
  void download_required_files() {
    ASSERT_TRUE(wait_for_colour(kDownloadButtonProbe, accent, "the required files' Download"));
    screenshot(name_ + "-required-files");
    click(kDownloadButton);
    ASSERT_TRUE(demo_logged(".zip")) << "no package was fetched";
  }

  // A microphone of the test sound server that the test speaks into: a sink of its own (played into with
  // paplay) and a source remapped from the sink's monitor, which the runtime lists as a microphone. Its
  // description, which the user chooses it by, is its name.
  std::string add_test_microphone() {
    pactl_ = program_on_path("pactl");
    paplay_ = program_on_path("paplay");
    espeak_ = program_on_path("espeak-ng");
    if (!pactl_ || !paplay_ || !espeak_ || std::getenv("PULSE_SERVER") == nullptr) return {};
    const std::string id = std::to_string(::getpid());
    voice_sink_ = "nuvel_e2e_voice_" + id;
    const std::string source = "nuvel_e2e_mic_" + id;
    auto load = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), "load-module");
      std::string module = run_tool(*pactl_, std::move(arguments));
      if (!module.empty() && module.back() == '\n') module.pop_back();
      if (!module.empty()) pulse_modules_.push_back(module);
      return !module.empty();
    };
    if (!load({"module-null-sink", "sink_name=" + voice_sink_, "rate=16000", "channels=1"}) ||
        !load({"module-remap-source", "master=" + voice_sink_ + ".monitor", "source_name=" + source,
               "source_properties=device.description=" + source}))
      return {};
    return source;
  }

  // Speech made with espeak-ng, played into the test microphone to its end.
  void speak(const std::string& words) {
    const fs::path wave = *home_ / "speech.wav";
    run_tool(*espeak_, {"-v", "en", "-s", "150", "-w", wave.string(), words});
    run_tool(*paplay_, {"--device=" + voice_sink_, wave.string()});
  }

  // The demo's speech model for download: the generated recogniser models with the real voice-activity
  // model. The test models cannot recognise words; their vocabulary spells every token of theirs as
  // `heard`, so that whatever the recogniser makes of the speech reads as those words (each token once
  // or more), which is how the demo is told what the user said.
  void offer_speech_model(const std::string& heard) {
    const fs::path folder = *home_ / "speech-model";
    fs::create_directories(folder);
    const fs::path models = fs::path(testing::build_paths::kRecognizerTestModels) / "standard";
    for (const char* file : {"nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"})
      fs::copy_file(models / file, folder / file);
    fs::copy_file(testing::build_paths::kSileroTestModel, folder / "silero_vad_v4.onnx");
    std::string piece;
    std::istringstream words(heard);
    for (std::string word; words >> word;) piece += "\u2581" + word;
    std::ofstream vocabulary(folder / "vocab.txt");
    for (int id = 0; id < 7; ++id) vocabulary << piece << ' ' << id << '\n';
    vocabulary << "<blk> 7\n";
    speech_model_ = folder.string();
  }

  // The overlay, opened with the lobby's "Open overlay" once the lobby says the companion is online. The
  // button also waits for the runtime operation that made it ready to end, which the controller reports
  // apart: a press that came between does nothing, and the user presses again.
  void open_overlay() {
    ASSERT_TRUE(wait_for_colour(kLobbyStatusDot, online_green, "the lobby's Online"));
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (overlay_.empty() && std::chrono::steady_clock::now() < deadline) {
      click(kOpenOverlayButton);
      overlay_ = wait_for_window_titled(*desktop_, "Nuvel Character", 10s);
    }
    ASSERT_FALSE(overlay_.empty()) << "the overlay did not open";
    ASSERT_TRUE(demo_logged("voice session of demo@nuvel.test opened"));
    const std::vector<pid_t> runtimes = children_named(*desktop_, "nuvel-runtime");
    ASSERT_EQ(runtimes.size(), 1u) << "nuvel-runtime runs as the desktop's child";
    runtime_ = runtimes.front();
    // The recogniser has loaded the installed speech model.
    ASSERT_TRUE(wait_until([&] { return runtime_log().find("Loaded vocabulary with") != std::string::npos; }))
        << "the runtime did not load the speech model";
  }

  // Push-to-talk (Ctrl) held while `words` are spoken into the microphone.
  void say_with_push_to_talk(const std::string& words) {
    run_tool(*xdotool_, {"keydown", "ctrl"});
    speak(words);
    run_tool(*xdotool_, {"keyup", "ctrl"});
  }

  // The runtime's local prompt (zenity on the test display), once it shows: above the overlay, which is
  // kept above the desktop, and holding the keyboard.
  std::string shown_prompt(pid_t prompt) {
    const std::string dialog = wait_for_window(prompt);
    EXPECT_FALSE(dialog.empty());
    if (dialog.empty()) return dialog;
    if (!overlay_.empty()) {
      EXPECT_TRUE(wait_until([&] { return stacked_above(dialog, overlay_); }, 30s))
          << "the prompt opened under the overlay";
    }
    EXPECT_TRUE(wait_until([&] { return active(dialog); }, 30s)) << "the prompt did not take the focus";
    return dialog;
  }

  // The prompt looked at and answered from the keyboard, which it holds: its default button, which Enter
  // presses, is No, and Tab moves to Yes.
  void answer_prompt(bool yes, const std::string& shot) {
    const std::optional<pid_t> prompt = wait_for_child(*runtime_, "zenity", kStartTimeout);
    ASSERT_TRUE(prompt) << "no confirmation prompt";
    const std::string dialog = shown_prompt(*prompt);
    ASSERT_FALSE(dialog.empty());
    screenshot(shot);
    if (yes) {
      keys({"Tab", "Return"});
    } else {
      keys({"Return"});
    }
    EXPECT_TRUE(wait_until_gone(*prompt, kQuitTimeout)) << "the prompt stayed";
  }

  // The runtime's spoken reply: the first sound of a turn's answer reached the speaker, as the runtime
  // tells it, on its stream of the test sound server.
  void wait_for_spoken_reply() {
    EXPECT_TRUE(wait_until([&] { return runtime_log().find("event=first_audible") != std::string::npos; }))
        << "the spoken reply was not heard";
    EXPECT_TRUE(playing(*runtime_)) << "the runtime plays nowhere on the test sound server";
  }

  // Whether a stream of `program` plays on the test sound server.
  bool playing(pid_t program) {
    const std::string inputs = run_tool(*pactl_, {"list", "sink-inputs"});
    return inputs.find("application.process.id = \"" + std::to_string(program) + "\"") != std::string::npos;
  }

  // Quit as the user does: the overlay, if open, closes back to the launcher, and closing the launcher
  // ends the program, which ends its runtime; run.sh then stops the demo, and nothing is left running.
  void quit() {
    const std::vector<pid_t> demos = children_named(run_->pid(), "nuvel-demo-back");
    if (!restarted_demo_) ASSERT_EQ(demos.size(), 1u) << "the demo backend runs beside the program";
    if (!overlay_.empty()) {
      run_tool(*wmctrl_, {"-i", "-c", overlay_});
      window_ = wait_for_window_titled(*desktop_, "Nuvel Launcher");
      ASSERT_FALSE(window_.empty()) << "closing the overlay did not bring the launcher back";
    }
    run_tool(*wmctrl_, {"-i", "-c", window_});
    EXPECT_EQ(run_->wait_exit(kQuitTimeout), ExitStatus::exited(0)) << run_output();
    EXPECT_TRUE(wait_until_gone(*desktop_, kQuitTimeout));
    if (runtime_) {
      EXPECT_TRUE(wait_until_gone(*runtime_, kQuitTimeout));
    }
    if (!restarted_demo_) {
      EXPECT_TRUE(wait_until_gone(demos.front(), kQuitTimeout));
      EXPECT_TRUE(demo_logged("stopping", 5s));
    }
    run_.reset();
  }

  std::optional<testing::TempDir> home_;
  fs::path screenshots_;
  std::optional<fs::path> xdotool_, wmctrl_, import_, xwininfo_, pactl_, paplay_, espeak_;
  std::optional<ChildProcess> run_;
  std::optional<ChildProcess> xterm_;
  std::string xterm_window_;
  // A demo the test started in place of the run command's, which it killed.
  std::unique_ptr<demo::DemoBackend> restarted_demo_;
  std::optional<pid_t> desktop_;
  std::optional<pid_t> runtime_;
  std::string window_;
  std::string overlay_;
  std::string name_;
  std::string base_url_;
  std::string port_;
  std::string announced_url_;
  // The demo's content packages: those this build made, or none (an empty value) for a user whose required
  // files are all installed, so that the runtime starts without the download screen. Named rather than left
  // to the run command's default, which is the development build's: a sanitizer build's run (the test
  // command's) may reach this case before that build has made them, and the demo then offers no package.
  std::optional<std::string> packages_ =
      (fs::path(testing::build_paths::kBinDir).parent_path() / "packages" / "characters").string();
  std::optional<std::string> speech_model_ = std::nullopt;
  std::string voice_sink_;
  std::vector<std::string> pulse_modules_;

 protected:
  // A returning user whose microphone is one of the test sound server's, who opens the overlay once the
  // required files (the character packages and the speech model) are downloaded, with a speech model that
  // hears `phrase` in whatever is said.
  void open_overlay_hearing(const std::string& phrase, bool skip_permissions = true) {
    ASSERT_NO_FATAL_FAILURE(returning_user(microphone_, skip_permissions));
    offer_speech_model(phrase);
    ASSERT_NO_FATAL_FAILURE(start_run_command());
    ASSERT_NO_FATAL_FAILURE(download_required_files());
    ASSERT_NO_FATAL_FAILURE(wait_for_home());
    ASSERT_NO_FATAL_FAILURE(open_overlay());
  }
  bool has_test_microphone() {
    microphone_ = add_test_microphone();
    return !microphone_.empty();
  }
  std::string microphone_;
};

TEST_F(RunCommandEndToEndTest, TheRunCommandStartsEverythingAndQuitEndsEverything) {
  ASSERT_NO_FATAL_FAILURE(returning_user());
  packages_ = "";
  ASSERT_NO_FATAL_FAILURE(start_run_command());
  EXPECT_EQ(announced_url_, base_url_) << run_output();
  const std::vector<pid_t> demos = children_named(run_->pid(), "nuvel-demo-back");
  ASSERT_EQ(demos.size(), 1u) << "the demo backend runs beside the program";

  // The program talks to the demo: the stored session is checked, the signed catalog and the update
  // feed are fetched from its download host.
  EXPECT_TRUE(demo_logged("GET /api/user/me/")) << demo_log();
  EXPECT_TRUE(demo_logged("download host: GET /packages/catalog-v1.json")) << demo_log();
  EXPECT_TRUE(demo_logged("download host: GET /app/linux/x64/stable/latest.json")) << demo_log();

  // Signed in, with the required files ready and the program current, the desktop starts the runtime as
  // its child, with ONNX Runtime staged beside it.
  runtime_ = wait_for_child(*desktop_, "nuvel-runtime", kStartTimeout);
  ASSERT_TRUE(runtime_) << demo_log() << desktop_log();
  EXPECT_TRUE(fs::is_regular_file(fs::path(testing::build_paths::kBinDir) / "libonnxruntime.so.1"));
  screenshot("launcher");
  ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(RunCommandEndToEndTest, AFreshStartCreatesAnAccountWithTheEmailCodeAndReachesHome) {
  name_ = "fresh";
  ASSERT_NO_FATAL_FAILURE(start_run_command());
  // The character packages are required before first use.
  ASSERT_NO_FATAL_FAILURE(download_required_files());

  // The sign-in page, uncovered, holds the keyboard in its e-mail field. Four Tabs (the password, its
  // reveal button, "Forgot password?") reach "Sign up", which Space presses; the account form then puts
  // the e-mail field second, below the name.
  ASSERT_TRUE(wait_for_colour(kSignInBackgroundProbe, bare_background, "the sign-in page"));
  screenshot("fresh-sign-in");
  keys({"Tab", "Tab", "Tab", "Tab", "space", "shift+Tab"});
  type("Ada");
  keys({"Tab"});
  type("ada@example.com");
  keys({"Tab"});
  type("a long password");
  keys({"Tab", "Tab"});  // past the reveal button to the confirmation
  type("a long password");
  // The birth date's selects: Down picks day 1 and January, and "1" the first year that starts with it.
  keys({"Tab", "Tab", "Down", "Tab", "Down", "Tab", "1"});
  screenshot("fresh-create-account");
  keys({"Tab", "space"});  // "Create account"
  ASSERT_TRUE(demo_logged("account created: ada@example.com"));

  // The e-mail verification: "Send code", then the code that the demo writes to its log.
  ASSERT_TRUE(wait_for_colour(kSendCodeButtonProbe, accent, "Send code"));
  screenshot("fresh-verify-email");
  click(kSendCodeButton);
  const std::string said = "verification code for ada@example.com: ";
  ASSERT_TRUE(demo_logged(said));
  const std::string log = demo_log();
  const std::string code = log.substr(log.rfind(said) + said.size(), 6);
  // Once the code is on its way the button counts down, and the code field holds the keyboard.
  ASSERT_TRUE(wait_for_colour(
      kSendCodeButtonProbe, [](int r, int, int) { return r < 0x60; }, "the resend countdown"));
  type(code);
  keys({"Return"});
  ASSERT_TRUE(demo_logged("e-mail address verified: ada@example.com"));

  // The layout onboarding, its recommended companion focus taken with "Continue".
  ASSERT_TRUE(wait_for_colour(kContinueButtonProbe, accent, "the onboarding's Continue"));
  screenshot("fresh-onboarding");
  click(kContinueButton);
  ASSERT_NO_FATAL_FAILURE(wait_for_home());
  screenshot("fresh-home");
  ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(RunCommandEndToEndTest, HelloInTheChatIsAnsweredSpokenAndKeptAcrossARestart) {
  name_ = "chat";
  ASSERT_NO_FATAL_FAILURE(returning_user());
  ASSERT_NO_FATAL_FAILURE(start_run_command());
  pactl_ = program_on_path("pactl");
  // The character packages are required before first use.
  ASSERT_NO_FATAL_FAILURE(download_required_files());
  ASSERT_NO_FATAL_FAILURE(wait_for_home());
  // "Message" opens the chat beside the character with the composer focused; Shift+Tab reaches the
  // voice replies' switch above it, which Space turns on, and Tab goes back to the composer, where Enter
  // sends.
  click(kMessageButton);
  // Keys sent before the chat has opened and taken the focus would go to the lobby's controls instead.
  if (!wait_for_colour(kComposerFocusProbe, accent, "the chat composer's focus")) {
    // The ring shows only while the launcher's window holds the keyboard: which window held it says
    // whether the keyboard went elsewhere or stayed in the window without reaching the composer.
    screenshot("chat-composer-unfocused");
    const std::string focused = run_tool(*xdotool_, {"getwindowfocus", "-f"}, 60s, false);
    FAIL() << "the keyboard was in window " << focused << " ("
           << run_tool(*xdotool_, {"getwindowname", focused.substr(0, focused.find('\n'))}, 60s, false)
           << "), the launcher's is " << window_;
  }
  keys({"shift+Tab", "space", "Tab"});
  type("hello");
  keys({"Return"});
  ASSERT_TRUE(demo_logged("chat turn of demo@nuvel.test"));
  // The spoken reply: the demo's speech file fetched and played on the test sound server.
  ASSERT_TRUE(demo_logged("GET /media/replies/"));
  if (pactl_ && std::getenv("PULSE_SERVER") != nullptr) {
    EXPECT_TRUE(wait_until([&] { return playing(*desktop_); })) << "the spoken reply did not play";
  }
  ASSERT_TRUE(wait_for_colour(kFirstUserBubbleProbe, user_bubble, "the user's hello"));
  screenshot("chat-reply");
  ASSERT_NO_FATAL_FAILURE(quit());

  // The run command again, demo and all: the demo kept the conversation in its state folder, and the chat
  // opened again shows it as it was left.
  ASSERT_NO_FATAL_FAILURE(start_run_command());
  ASSERT_NO_FATAL_FAILURE(wait_for_runtime());
  ASSERT_TRUE(wait_for_colour(kLobbyStatusDot, online_green, "the lobby's Online"));
  click(kMessageButton);
  ASSERT_TRUE(wait_for_colour(kFirstUserBubbleProbe, user_bubble, "the kept hello"));
  screenshot("chat-after-restart");
  ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(RunCommandEndToEndTest, TheOverlayHearsPushToTalkAndLooksAtTheScreen) {
  name_ = "overlay";
  if (!has_test_microphone()) GTEST_SKIP() << "needs the test sound server, pactl, paplay and espeak-ng";
  ASSERT_NO_FATAL_FAILURE(open_overlay_hearing("what is on my screen"));
  screenshot("overlay");

  ASSERT_NO_FATAL_FAILURE(say_with_push_to_talk("What is on my screen?"));
  ASSERT_TRUE(demo_logged("voice turn: \"what is on my screen")) << "the demo heard nothing";
  ASSERT_TRUE(demo_logged("asking the runtime for screen_observe"));
  // Looking at the screen is computer use, which the runtime asks the user to allow first.
  ASSERT_NO_FATAL_FAILURE(answer_prompt(true, "overlay-consent"));
  ASSERT_TRUE(demo_logged("tool result of screen_observe: "));
  ASSERT_NE(demo_log().find("tool result of screen_observe: ok"), std::string::npos)
      << "the screen observation failed";
  // The reply after the look is spoken by the runtime on the test sound server, with its captions.
  wait_for_spoken_reply();
  screenshot("overlay-reply");
  ASSERT_NO_FATAL_FAILURE(quit());
}

// The test display's window manager has no compositing manager: the overlay window, which stands over an
// xterm, must show the xterm around the character rather than the black of its transparent pixels.
TEST_F(RunCommandEndToEndTest, OpeningTheBrowserAsksFirstAndNoOpensNothing) {
  name_ = "confirm";
  if (!has_test_microphone()) GTEST_SKIP() << "needs the test sound server, pactl, paplay and espeak-ng";
  ASSERT_NO_FATAL_FAILURE(start_desktop_xterm());
  ASSERT_NO_FATAL_FAILURE(open_overlay_hearing("open the browser at example.com", false));
  const Rect overlay = window_rect(overlay_);
  ASSERT_GT(overlay.width, 200);
  // Near the overlay window's corner and beside the character: the desktop. On the character's body: its
  // colours.
  EXPECT_TRUE(
      wait_for_screen_colour(overlay.x + 12, overlay.y + 12, desktop_white, "the desktop in the corner"));
  EXPECT_TRUE(wait_for_screen_colour(overlay.x + overlay.width / 10, overlay.y + overlay.height / 2,
                                     desktop_white, "the desktop beside the character"));
  EXPECT_TRUE(wait_for_screen_colour(overlay.x + overlay.width / 2, overlay.y + overlay.height * 3 / 4,
                                     coloured, "the character"));
  screenshot("overlay-over-desktop");

  ASSERT_NO_FATAL_FAILURE(say_with_push_to_talk("Open the browser at example dot com."));
  ASSERT_TRUE(demo_logged("asking the runtime for open_in_browser"));
  // The local prompt asks first; the user says No.
  ASSERT_NO_FATAL_FAILURE(answer_prompt(false, "confirm-prompt"));
  ASSERT_TRUE(demo_logged("tool result of open_in_browser: failed"));
  // Nothing was opened: no browser among the program's processes.
  for (const std::string& name : descendant_names(*desktop_))
    EXPECT_EQ(name.find("chrom"), std::string::npos) << name;
  // The assistant says so, aloud and in its captions.
  wait_for_spoken_reply();
  screenshot("confirm-declined");
  ASSERT_NO_FATAL_FAILURE(quit());
}

// Quitting while a prompt waits for its answer ends the prompt too.
TEST_F(RunCommandEndToEndTest, QuitWhileAPromptAsksLeavesNothingRunning) {
  name_ = "quit-asking";
  if (!has_test_microphone()) GTEST_SKIP() << "needs the test sound server, pactl, paplay and espeak-ng";
  ASSERT_NO_FATAL_FAILURE(open_overlay_hearing("what is on my screen"));
  ASSERT_NO_FATAL_FAILURE(say_with_push_to_talk("What is on my screen?"));
  ASSERT_TRUE(demo_logged("asking the runtime for screen_observe"));
  const std::optional<pid_t> prompt = wait_for_child(*runtime_, "zenity", kStartTimeout);
  ASSERT_TRUE(prompt) << "no computer-use prompt";
  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_TRUE(wait_until_gone(*prompt, kQuitTimeout)) << "the prompt outlived the program";
}

// A runtime killed while its prompt is open takes the prompt along (nobody could answer it, and it would stay
// past its limit and past Quit); the desktop starts the runtime again with its session and says so.
TEST_F(RunCommandEndToEndTest, AKilledRuntimeTakesItsPromptAlongAndTheRestartIsSaid) {
  name_ = "killed";
  if (!has_test_microphone()) GTEST_SKIP() << "needs the test sound server, pactl, paplay and espeak-ng";
  ASSERT_NO_FATAL_FAILURE(start_desktop_xterm());
  ASSERT_NO_FATAL_FAILURE(open_overlay_hearing("what is on my screen"));
  ASSERT_NO_FATAL_FAILURE(say_with_push_to_talk("What is on my screen?"));
  ASSERT_TRUE(demo_logged("asking the runtime for screen_observe"));
  const std::optional<pid_t> prompt = wait_for_child(*runtime_, "zenity", kStartTimeout);
  ASSERT_TRUE(prompt) << "no computer-use prompt";
  ASSERT_FALSE(shown_prompt(*prompt).empty());

  const pid_t killed = *runtime_;
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_TRUE(wait_until_gone(*prompt, kQuitTimeout)) << "the prompt outlived its runtime";
  EXPECT_TRUE(wait_until([&] {
    const std::vector<pid_t> runtimes = children_named(*desktop_, "nuvel-runtime");
    return runtimes.size() == 1 && runtimes.front() != killed;
  })) << "the runtime was not started again";
  runtime_ = children_named(*desktop_, "nuvel-runtime").front();
  EXPECT_TRUE(wait_until([&] {
    const std::string log = demo_log();
    const std::string opened = "voice session of demo@nuvel.test opened";
    return log.find(opened) != log.rfind(opened);
  })) << "the session was not restored";
  // Said in the log, and to the user in the overlay.
  EXPECT_TRUE(wait_until([&] {
    return desktop_log().find("runtime ended unexpectedly") != std::string::npos;
  })) << "the restart was not logged";
  EXPECT_NE(desktop_log().find("and was started again"), std::string::npos);
  screenshot("runtime-restarted");
  ASSERT_NO_FATAL_FAILURE(quit());
}

// The backend killed and started again: the launcher does not claim "Online" while it is down, and says so
// again once it is back.
TEST_F(RunCommandEndToEndTest, TheBackendKilledAndBackIsShownAsItIs) {
  name_ = "backend";
  ASSERT_NO_FATAL_FAILURE(returning_user());
  packages_ = "";
  ASSERT_NO_FATAL_FAILURE(start_run_command());
  // Without packages on offer nothing is drawn; the runtime runs all the same.
  ASSERT_NO_FATAL_FAILURE(wait_for_runtime());
  ASSERT_TRUE(wait_for_colour(kLobbyStatusDot, online_green, "the lobby's Online"));

  const std::vector<pid_t> demos = children_named(run_->pid(), "nuvel-demo-back");
  ASSERT_EQ(demos.size(), 1u);
  ASSERT_EQ(::kill(demos.front(), SIGKILL), 0);
  ASSERT_TRUE(wait_until_gone(demos.front(), kQuitTimeout));
  // The launcher looks at the backend every 30 seconds while it shows.
  EXPECT_TRUE(wait_for_colour(
      kLobbyStatusDot, [](int r, int g, int b) { return !online_green(r, g, b); },
      "the lobby no longer Online"));
  screenshot("backend-down");

  demo::DemoOptions options;
  options.state_folder = demo_state();
  options.port = static_cast<std::uint16_t>(std::stoi(port_));
  auto back = demo::DemoBackend::start(std::move(options));
  ASSERT_TRUE(back) << back.error().message;
  restarted_demo_ = std::move(*back);
  EXPECT_TRUE(wait_for_colour(kLobbyStatusDot, online_green, "the lobby Online again"));
  screenshot("backend-back");
  ASSERT_NO_FATAL_FAILURE(quit());
}

// A second run command while the program runs starts no second demo (which would replace the running one's
// download host's certificate, or fail on its port): it brings the running program's launcher forward.
TEST_F(RunCommandEndToEndTest, ASecondRunCommandBringsTheFirstForwardAndLeavesItsDemoAlone) {
  name_ = "second";
  ASSERT_NO_FATAL_FAILURE(returning_user());
  packages_ = "";
  ASSERT_NO_FATAL_FAILURE(start_run_command());
  ASSERT_NO_FATAL_FAILURE(wait_for_runtime());
  const std::string certificate = read_file(demo_state() / "download-host.pem");
  ASSERT_FALSE(certificate.empty());
  ASSERT_NO_FATAL_FAILURE(start_desktop_xterm());
  ASSERT_TRUE(wait_until([&] { return active(xterm_window_); })) << "the launcher kept the focus";

  auto second = ChildProcess::start(run_command(*home_ / "second.out", *home_ / "second.err"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->wait_exit(kStartTimeout), ExitStatus::exited(0))
      << read_file(*home_ / "second.out") << read_file(*home_ / "second.err");
  EXPECT_NE(read_file(*home_ / "second.out")
                .find("run: Nuvel is already running; its launcher was brought forward."),
            std::string::npos)
      << read_file(*home_ / "second.out");
  EXPECT_TRUE(wait_until([&] { return active(window_); })) << "the running launcher did not come forward";
  EXPECT_EQ(read_file(demo_state() / "download-host.pem"), certificate)
      << "the demo's certificate was replaced";
  EXPECT_EQ(children_named(run_->pid(), "nuvel-demo-back").size(), 1u);
  screenshot("second-run");
  ASSERT_NO_FATAL_FAILURE(quit());
}

// "Not now" on the download screen leaves the characters of the required files uninstalled: Home offers
// their download where the character would stand (it was empty, with no way to download short of a
// restart), and the download's own flow brings the character.
TEST_F(RunCommandEndToEndTest, NotNowLeavesTheDownloadOfferedWhereTheCharacterIsShown) {
  name_ = "not-now";
  ASSERT_NO_FATAL_FAILURE(returning_user());
  ASSERT_NO_FATAL_FAILURE(start_run_command());
  ASSERT_TRUE(wait_for_colour(kDownloadButtonProbe, accent, "the required files' Download"));
  click(kNotNowButton);
  ASSERT_TRUE(wait_for_colour(kHomeDownloadButtonProbe, accent, "Home's Download of the missing character"));
  screenshot("not-now-home");
  EXPECT_EQ(demo_log().find(".zip"), std::string::npos) << "nothing was downloaded before the user asked";
  click(kHomeDownloadButton);
  ASSERT_TRUE(demo_logged(".zip")) << "no package was fetched";
  ASSERT_NO_FATAL_FAILURE(wait_for_home());
  screenshot("not-now-downloaded");
  ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace nuvel::e2e
