// The run command as a user meets it: scripts/run.sh (without its build, which the test build has done)
// starts the demo backend and the desktop program on the private test display with its window manager and
// sound server; the launcher maps, the program talks to the demo, the runtime runs as the desktop's child,
// and closing the launcher (Quit) ends the program, the runtime and the demo, leaving nothing running.
// Screenshots of each step are written to build/tests/screenshots/ to be looked at.
//
// The sign-in, home, shop and settings pages are stand-ins in this tree so far, so the user here is one
// who signed in before (a stored session with the demo account) and went through the layout onboarding.
// The steps that need the real pages are written below and skip until the pages land (kPagesLanded).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Turned on once the sign-in, home, shop and settings pages are in the tree.
constexpr bool kPagesLanded = false;
constexpr auto kStartTimeout = 120s;
constexpr auto kQuitTimeout = 60s;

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

// The children of `parent` named `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(id));
    const auto info = process_info(pid);
    if (info && info->parent == parent && info->name == name) found.push_back(pid);
  }
  return found;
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

// A command of the test display's tools, run to its end: its standard output.
std::string run_tool(const fs::path& program, std::vector<std::string> arguments,
                     std::chrono::seconds timeout = 60s) {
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
  EXPECT_EQ(status, ExitStatus::exited(0)) << program << " " << ::testing::PrintToString(options.arguments);
  return output;
}

class RunCommandEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("NUVEL_TEST_WINDOW_MANAGER") == nullptr)
      GTEST_SKIP() << "needs the test display with its window manager (scripts/with-test-services.sh)";
    xdotool_ = program_on_path("xdotool");
    wmctrl_ = program_on_path("wmctrl");
    import_ = program_on_path("import");
    if (!xdotool_ || !wmctrl_ || !import_) GTEST_SKIP() << "needs xdotool, wmctrl and ImageMagick's import";
    home_.emplace(testing::TempDir::create("nuvel-e2e-run").value());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all);
    fs::create_directories(*home_ / "tmp");
    screenshots_ = fs::path(testing::build_paths::kBinDir).parent_path() / "tests" / "screenshots";
    fs::create_directories(screenshots_);
  }

  void TearDown() override {
    if (run_) {
      run_->send_signal(SIGTERM);
      (void)run_->wait_exit(kQuitTimeout);
    }
  }

  fs::path runtime_dir() const { return *home_ / "runtime"; }
  fs::path demo_state() const { return *home_ / "demo"; }

  // A user who signed in with the demo account before and finished the layout onboarding: the stored
  // session (bound to the demo's address, which therefore keeps its port) and the launcher settings.
  void returning_user() {
    demo::DemoOptions options;
    options.state_folder = demo_state();
    auto demo = demo::DemoBackend::start(std::move(options));
    ASSERT_TRUE(demo) << demo.error().message;
    base_url_ = (*demo)->base_url();
    port_ = base_url_.substr(base_url_.rfind(':') + 1);
    port_.pop_back();  // the trailing "/"
    ::setenv("XDG_CONFIG_HOME", (*home_ / "config").c_str(), 1);
    auto token = runtime::test_support::run_coroutine(
        auth::request_token(base_url_, std::string(demo::kDemoEmail), (*demo)->demo_password()));
    ASSERT_TRUE(token && *token);
    ASSERT_TRUE(store_signed_in_session(*home_ / "roaming", base_url_, **token));
    std::ofstream(*home_ / "roaming" / "Nuvel" / "launcher-settings.json")
        << R"({"schemaVersion":1,"settings":{"language":"en","micMode":"push_to_talk","micDevice":"",)"
           R"("speakerDevice":"","visionMode":"off","startOverlayOnOpen":false,"physicsQuality":"balanced",)"
           R"("onboardingLayoutComplete":true}})";
  }

  // scripts/run.sh as the README's first command runs it, without the build.
  void start_run_command() {
    ChildOptions options;
    options.program = "/bin/bash";
    options.arguments = {(fs::path(testing::build_paths::kSourceDir) / "scripts" / "run.sh").string()};
    options.environment = {{"NUVEL_RUN_SKIP_BUILD", "1"},
                           {"NUVEL_BIN_DIR", testing::build_paths::kBinDir},
                           {"NUVEL_DEMO_STATE_DIR", demo_state().string()},
                           {"NUVEL_DEMO_PORT", port_.empty() ? "0" : port_},
                           {"NUVEL_DEMO_PACKAGES_DIR", packages_},
                           {"NUVEL_BACKEND_BASE_URL", std::nullopt},
                           {"QT_QPA_PLATFORM", "xcb"},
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
                           {"NUVEL_APP_UPDATE_FEED_URL", std::nullopt}};
    // As in the desktop's own tests, its leak check is off under the sanitizers: the GL driver's shader
    // compiler allocates while the unwinder holds its lock, and the program would deadlock at its first
    // shader.
    if (const char* leak_options = std::getenv("LSAN_OPTIONS"); leak_options != nullptr && *leak_options)
      options.environment["LSAN_OPTIONS"] = std::string(leak_options) + ":detect_leaks=0";
    options.capture_stderr = true;
    auto run = ChildProcess::start(options);
    ASSERT_TRUE(run) << run.error().message;
    run_.emplace(std::move(*run));
    // It says where the demo listens once it does.
    const std::string said = "run: nuvel-desktop talks to the demo backend at ";
    for (;;) {
      const std::optional<std::string> line = run_->read_line(kStartTimeout);
      ASSERT_TRUE(line) << "run.sh said nothing more: " << run_->read_stderr_to_end(5s).value_or("");
      output_ += *line + "\n";
      if (line->starts_with(said)) {
        announced_url_ = line->substr(said.size(), line->find(';') - said.size());
        break;
      }
    }
  }

  // The demo's log: every request it was sent, by method and path.
  std::string demo_log() const { return read_file(demo_state() / "demo-backend.log"); }

  bool demo_logged(std::string_view text, std::chrono::seconds timeout = kStartTimeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (demo_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The program's first visible window, once it maps.
  std::string wait_for_window(pid_t desktop) {
    std::string id = run_tool(
        *xdotool_, {"search", "--sync", "--onlyvisible", "--pid", std::to_string(desktop)}, kStartTimeout);
    return id.substr(0, id.find('\n'));
  }

  void screenshot(const std::string& name) {
    (void)run_tool(*import_, {"-window", "root", (screenshots_ / ("run-command-" + name + ".png")).string()});
  }

  std::optional<testing::TempDir> home_;
  fs::path screenshots_;
  std::optional<fs::path> xdotool_;
  std::optional<fs::path> wmctrl_;
  std::optional<fs::path> import_;
  std::optional<ChildProcess> run_;
  std::string base_url_;
  std::string port_;
  std::string announced_url_;
  // The demo's content packages: those the build makes, or none (an empty value) for a user whose
  // required files are all installed, so that the runtime starts without the download screen.
  std::optional<std::string> packages_ = std::nullopt;
  std::string output_;
};

TEST_F(RunCommandEndToEndTest, TheRunCommandStartsEverythingAndQuitEndsEverything) {
  returning_user();
  packages_ = "";
  start_run_command();
  EXPECT_EQ(announced_url_, base_url_) << output_;

  const std::optional<pid_t> desktop = wait_for_child(run_->pid(), "nuvel-desktop", kStartTimeout);
  ASSERT_TRUE(desktop) << output_;
  const std::vector<pid_t> demos = children_named(run_->pid(), "nuvel-demo-back");
  ASSERT_EQ(demos.size(), 1u) << "the demo backend runs beside the program";
  const std::string window = wait_for_window(*desktop);
  ASSERT_FALSE(window.empty());

  // The program talks to the demo: the stored session is checked, the signed catalog and the update
  // feed are fetched from its download host.
  EXPECT_TRUE(demo_logged("GET /api/user/me/")) << demo_log();
  EXPECT_TRUE(demo_logged("download host: GET /packages/catalog-v1.json")) << demo_log();
  EXPECT_TRUE(demo_logged("download host: GET /app/linux/x64/stable/latest.json")) << demo_log();

  // Signed in, with the required files ready and the program current, the desktop starts the runtime as
  // its child, with ONNX Runtime staged beside it.
  const std::optional<pid_t> runtime = wait_for_child(*desktop, "nuvel-runtime", kStartTimeout);
  ASSERT_TRUE(runtime) << demo_log() << read_file(*home_ / "local" / "Nuvel" / "logs" / "nuvel-desktop.log");
  EXPECT_TRUE(fs::is_regular_file(fs::path(testing::build_paths::kBinDir) / "libonnxruntime.so.1"));
  screenshot("launcher");

  // Quit: closing the launcher ends the program, which ends its runtime; run.sh then stops the demo.
  run_tool(*wmctrl_, {"-i", "-c", window});
  EXPECT_EQ(run_->wait_exit(kQuitTimeout), ExitStatus::exited(0))
      << output_ << run_->read_stderr_to_end(5s).value_or("");
  EXPECT_TRUE(wait_until_gone(*desktop, kQuitTimeout));
  EXPECT_TRUE(wait_until_gone(*runtime, kQuitTimeout));
  EXPECT_TRUE(wait_until_gone(demos.front(), kQuitTimeout));
  EXPECT_TRUE(demo_logged("stopping", 5s));
  run_.reset();
}

// The steps of the pages: each types and clicks as the user would, and skips until the pages land.

TEST_F(RunCommandEndToEndTest, AFreshStartSignsInWithTheVerificationCodeAndReachesHome) {
  if (!kPagesLanded) GTEST_SKIP() << "needs the sign-in, onboarding and home pages";
  start_run_command();
  const std::optional<pid_t> desktop = wait_for_child(run_->pid(), "nuvel-desktop", kStartTimeout);
  ASSERT_TRUE(desktop);
  const std::string window = wait_for_window(*desktop);
  screenshot("sign-in");
  // A new account: the form's first field has the focus; Tab moves on, Enter sends.
  run_tool(*xdotool_, {"windowactivate", "--sync", window});
  run_tool(*xdotool_, {"type", "--delay", "20", "ada@example.com\tAda\t2000-02-29\ta long password\n"});
  ASSERT_TRUE(demo_logged("verification code for ada@example.com: "));
  const std::string log = demo_log();
  const auto at = log.rfind("verification code for ada@example.com: ");
  const std::string code =
      log.substr(at + std::string_view("verification code for ada@example.com: ").size(), 6);
  run_tool(*xdotool_, {"type", "--delay", "20", code + "\n"});
  ASSERT_TRUE(demo_logged("e-mail address verified: ada@example.com"));
  screenshot("onboarding");
  run_tool(*xdotool_, {"key", "Return"});  // the onboarding's default layout
  ASSERT_TRUE(wait_for_child(*desktop, "nuvel-runtime", kStartTimeout));
  screenshot("home");
}

TEST_F(RunCommandEndToEndTest, HelloInTheChatIsAnsweredAndSpoken) {
  if (!kPagesLanded) GTEST_SKIP() << "needs the home page's chat";
  returning_user();
  start_run_command();
  const std::optional<pid_t> desktop = wait_for_child(run_->pid(), "nuvel-desktop", kStartTimeout);
  ASSERT_TRUE(desktop);
  const std::string window = wait_for_window(*desktop);
  run_tool(*xdotool_, {"windowactivate", "--sync", window});
  run_tool(*xdotool_, {"type", "--delay", "20", "hello\n"});
  ASSERT_TRUE(demo_logged("POST /api/zo-ruda/turn/"));
  ASSERT_TRUE(demo_logged("GET /media/replies/"));
  screenshot("chat-reply");
}

TEST_F(RunCommandEndToEndTest, TheOverlayShowsTheCharacterAndPushToTalkReachesTheDemo) {
  if (!kPagesLanded) GTEST_SKIP() << "needs the home page's Open overlay";
  returning_user();
  start_run_command();
  const std::optional<pid_t> desktop = wait_for_child(run_->pid(), "nuvel-desktop", kStartTimeout);
  ASSERT_TRUE(desktop);
  const std::string window = wait_for_window(*desktop);
  ASSERT_TRUE(wait_for_child(*desktop, "nuvel-runtime", kStartTimeout));
  // "Open overlay" is the home page's first button; Enter presses the focused one.
  run_tool(*xdotool_, {"windowactivate", "--sync", window});
  run_tool(*xdotool_, {"key", "Return"});
  ASSERT_TRUE(demo_logged("voice session of demo@nuvel.test opened"));
  screenshot("overlay");
  // Push-to-talk is Ctrl, held while the user speaks (speech played into the test sound server's
  // microphone); what the recogniser makes of it needs a real speech model, which is not here, and the
  // demo answers whatever it hears.
  run_tool(*xdotool_, {"keydown", "ctrl"});
  run_tool(*xdotool_, {"keyup", "ctrl"});
  ASSERT_TRUE(demo_logged("voice turn: "));
  screenshot("overlay-reply");
}

}  // namespace
}  // namespace nuvel::e2e
