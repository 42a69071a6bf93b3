// The real desktop program, and its start-up run by the probe program, on the private test display: the
// window maps, closing it quits through the controller with exit code 0, the exit-code table, the log the
// runs leave behind, the application folders, and the end of a child when the program is killed.
#include "startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adopted_child.hpp"
#include "build_paths.hpp"
#include "child_process.hpp"
#include "log_file_lines.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "x11_test_scene.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::TempDir;

constexpr auto kStartTimeout = 60s;

// What a user's session gives the program: the test display and private application folders.
struct DesktopRun {
  TempDir home = TempDir::create("nuvel-desktop-run").value();

  fs::path local() const { return home / "local"; }
  fs::path log_path() const { return local() / "Nuvel/logs/nuvel-desktop.log"; }

  ChildOptions options(const fs::path& program, std::vector<std::string> arguments = {}) const {
    ChildOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                           {"APPDATA", (home / "roaming").string()},
                           {"LOCALAPPDATA", local().string()},
                           {"NUVEL_QT_LOG_FILE", std::nullopt},
                           {"QSG_RENDER_LOOP", std::nullopt}};
    // The log handler keeps Qt off standard error; what comes there (a sanitizer's report) is shown.
    options.capture_stderr = true;
    return options;
  }

  std::vector<LogLine> log() const {
    std::vector<LogLine> lines;
    for (const std::string& text : log_file_lines(log_path())) {
      auto line = parse_log_line(text);
      EXPECT_TRUE(line) << line.error().message;
      if (line) lines.push_back(*line);
    }
    return lines;
  }
};

std::string qml_fixture(const char* name) {
  return "--root=" +
         QUrl::fromLocalFile(QString::fromLatin1(testing::build_paths::kSourceDir) +
                             QStringLiteral("/apps/desktop/tests/qml/") + QString::fromLatin1(name))
             .toString()
             .toStdString();
}

// The test display's connection, for finding the program's window and asking it to close as a window
// manager would.
class Display {
 public:
  Display() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~Display() { xcb_disconnect(connection_); }
  bool ok() const { return xcb_connection_has_error(connection_) == 0; }

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // A viewable top-level window whose _NET_WM_PID is `pid`: a child of the root, or with a window manager
  // (which reparents each client into a frame of its own) a child of a frame.
  std::optional<xcb_window_t> mapped_window_of(pid_t pid) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    for (const xcb_window_t top : children_of(screen->root)) {
      if (is_viewable_of(top, pid)) return top;
      for (const xcb_window_t inner : children_of(top))
        if (is_viewable_of(inner, pid)) return inner;
    }
    return std::nullopt;
  }

  std::vector<xcb_window_t> children_of(xcb_window_t window) {
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> found(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    return found;
  }

  bool is_viewable_of(xcb_window_t window, pid_t pid) {
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    const bool same_pid = property && xcb_get_property_value_length(property) == 4 &&
                          *static_cast<const std::uint32_t*>(xcb_get_property_value(property)) ==
                              static_cast<std::uint32_t>(pid);
    std::free(property);
    if (!same_pid) return false;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
  }

  std::optional<xcb_window_t> wait_for_window(ChildProcess& program) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto window = mapped_window_of(program.pid())) return window;
      if (program.wait_exit(50ms)) return std::nullopt;  // it ended instead of showing a window
    }
    return std::nullopt;
  }

  // The WM_DELETE_WINDOW message of the window's close button.
  void request_close(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
};

class DesktopStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testing::x11_scene::missing_display_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

TEST_F(DesktopStartupTest, TheWindowMapsAndClosingItQuitsThroughTheControllerWithExitCodeZero) {
  DesktopRun run;
  auto desktop = ChildProcess::start(run.options(testing::build_paths::kDesktopProgram)).value();
  Display display;
  ASSERT_TRUE(display.ok());
  const std::optional<xcb_window_t> window = display.wait_for_window(desktop);
  ASSERT_TRUE(window) << "no window; exit " << desktop.wait_exit(0ms).value_or(ExitStatus::exited(-1));

  display.request_close(*window);
  EXPECT_EQ(desktop.wait_exit(kStartTimeout), ExitStatus::exited(0))
      << desktop.read_stderr_to_end(10s).value_or("");
  // Whatever Qt logged on the way went to the log file, each line well formed.
  run.log();
}

struct ExitCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_code;
  const char* logged;  // a critical line that must be in the log, or nullptr
};

TEST_F(DesktopStartupTest, ExitCodesOfTheStartUp) {
  const std::string broken = qml_fixture("broken.qml");
  const ExitCase cases[] = {
      {"the job cannot be created",
       {"--fail-job=create"},
       1,
       "Could not create Nuvel process job (system error 11)"},
      {"the job cannot be configured",
       {"--fail-job=configure"},
       1,
       "Could not enable process-job cleanup (system error 22)"},
      {"the process cannot join the job",
       {"--fail-job=assign"},
       1,
       "Could not assign process to Nuvel process job (system error 1)"},
      {"the root object is not a window",
       {qml_fixture("not_window.qml")},
       1,
       "Launcher window failed to load"},
      {"the root document does not compile", {broken}, 1, nullptr},
      {"the root document does not exist", {qml_fixture("missing.qml")}, 1, nullptr},
      {"the root quits with Qt.quit()", {qml_fixture("logs_and_quits.qml")}, 0, nullptr},
      {"the root exits with its own code", {qml_fixture("exit_seven.qml")}, 7, nullptr},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRun run;
    auto probe =
        ChildProcess::start(run.options(testing::build_paths::kDesktopStartupProbe, c.arguments)).value();
    EXPECT_EQ(probe.wait_exit(kStartTimeout), ExitStatus::exited(c.exit_code));
    const std::vector<LogLine> log = run.log();
    if (c.logged) {
      bool found = false;
      for (const LogLine& line : log) found = found || (line.level == "error" && line.message == c.logged);
      EXPECT_TRUE(found) << "no critical line: " << c.logged;
    }
  }
}

TEST_F(DesktopStartupTest, ARootDocumentWithoutARootObjectIsLoggedWithItsUrl) {
  DesktopRun run;
  const std::string argument = qml_fixture("broken.qml");
  auto probe =
      ChildProcess::start(run.options(testing::build_paths::kDesktopStartupProbe, {argument})).value();
  ASSERT_EQ(probe.wait_exit(kStartTimeout), ExitStatus::exited(1));
  const std::string url = argument.substr(std::strlen("--root="));
  bool found = false;
  for (const LogLine& line : run.log()) {
    found = found ||
            (line.level == "error" && line.message == "QML root object failed to load QUrl(\"" + url + "\")");
  }
  EXPECT_TRUE(found);
}

TEST_F(DesktopStartupTest, QmlConsoleOutputReachesTheLogRedacted) {
  DesktopRun run;
  auto probe = ChildProcess::start(run.options(testing::build_paths::kDesktopStartupProbe,
                                               {qml_fixture("logs_and_quits.qml")}))
                   .value();
  ASSERT_EQ(probe.wait_exit(kStartTimeout), ExitStatus::exited(0));
  bool found = false;
  for (const LogLine& line : run.log()) {
    if (line.message.find("root document ready") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(line.level, "warning");
    EXPECT_EQ(line.category, "qml");
    EXPECT_EQ(line.message, "root document ready; [redacted]");
  }
  EXPECT_TRUE(found);
}

TEST_F(DesktopStartupTest, WithoutApplicationFoldersTheXdgFoldersAreUsed) {
  DesktopRun run;
  ChildOptions options =
      run.options(testing::build_paths::kDesktopStartupProbe, {qml_fixture("logs_and_quits.qml")});
  options.environment["APPDATA"] = std::nullopt;
  options.environment["LOCALAPPDATA"] = "";
  options.environment["XDG_CONFIG_HOME"] = (run.home / "config").string();
  options.environment["XDG_DATA_HOME"] = run.local().string();
  auto probe = ChildProcess::start(options).value();
  ASSERT_EQ(probe.wait_exit(kStartTimeout), ExitStatus::exited(0));
  EXPECT_FALSE(run.log().empty());
}

TEST_F(DesktopStartupTest, KillingTheDesktopEndsAChildItStarted) {
  // Orphans of the program come to this process, so the test can see how the child ended.
  ASSERT_TRUE(testing::adopt_orphans());
  DesktopRun run;
  auto desktop =
      ChildProcess::start(run.options(testing::build_paths::kDesktopStartupProbe,
                                      {qml_fixture("stays_open.qml"), "--spawn-child", "/bin/sleep", "1000"}))
          .value();
  const std::optional<std::string> line = desktop.read_line(kStartTimeout);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("child ", 0), 0U) << *line;
  const pid_t child = static_cast<pid_t>(std::stoi(line->substr(6)));
  Display display;
  ASSERT_TRUE(display.wait_for_window(desktop));

  desktop.send_signal(SIGKILL);
  EXPECT_EQ(desktop.wait_exit(kStartTimeout), ExitStatus::killed_by(SIGKILL));
  const std::optional<int> status = testing::wait_for_child_end(child, kStartTimeout);
  ASSERT_TRUE(status) << "the child outlived the program";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(ApplicationFolders, UnsetFoldersComeFromTheXdgFoldersOrTheirDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::string> appdata;
    std::optional<std::string> localappdata;
  };
  const Case cases[] = {
      {"XDG folders",
       {{"XDG_CONFIG_HOME", "/x/config"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}},
       "/x/config",
       "/x/data"},
      {"defaults under HOME", {{"HOME", "/h"}}, "/h/.config", "/h/.local/share"},
      {"empty counts as unset",
       {{"APPDATA", ""}, {"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config",
       "/h/.local/share"},
      {"set folders stay",
       {{"APPDATA", "/a"}, {"LOCALAPPDATA", "/l"}, {"XDG_CONFIG_HOME", "/x"}},
       "/a",
       "/l"},
      {"nothing known leaves them unset", {}, std::nullopt, std::nullopt},
  };
  const char* const names[] = {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    for (const char* name : names) env.unset(name);
    for (const auto& [name, value] : c.environment) env.set(name, *value);
    fill_application_folders();
    EXPECT_EQ(testing::ScopedEnv::get("APPDATA"), c.appdata);
    EXPECT_EQ(testing::ScopedEnv::get("LOCALAPPDATA"), c.localappdata);
  }
}

}  // namespace
}  // namespace nuvel::desktop
