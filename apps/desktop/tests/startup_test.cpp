// The real desktop program, and its start-up run by the probe program, on the private test display: the
// window maps, closing it quits through the controller with exit code 0, the exit-code table, the log the
// runs leave behind, the application folders, and the end of a child when the program is killed.
#include "shell/startup.hpp"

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

#include "desktop_run.hpp"
#include "log_file_lines.hpp"
#include "testing/adopted_child.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11_test_scene.hpp"

namespace nuvel::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nuvel::testing::ChildOptions;
using nuvel::testing::ChildProcess;
using nuvel::testing::ExitStatus;
using nuvel::testing::TempDir;

class DesktopStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = nuvel::testing::x11_scene::missing_display_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
};

// The desktop program started on the test display, with its window mapped once `start` says so.
struct StartedLauncher {
  DesktopRun run;
  DisplayConnection display;
  std::optional<ChildProcess> program;
  xcb_window_t window = 0;

  ::testing::AssertionResult start() {
    program.emplace(ChildProcess::start(run.options(nuvel::testing::build_paths::kDesktopProgram)).value());
    if (!display.ok()) return ::testing::AssertionFailure() << "no display connection";
    const std::optional<xcb_window_t> mapped = display.wait_for_window(*program);
    if (!mapped) return ::testing::AssertionFailure() << "no window; " << run.ending_of(*program);
    window = *mapped;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(DesktopStartupTest, TheWindowMapsAndClosingItQuitsThroughTheControllerWithExitCodeZero) {
  StartedLauncher launcher;
  ASSERT_TRUE(launcher.start());

  launcher.display.request_close(launcher.window);
  EXPECT_EQ(launcher.program->wait_exit(kStartTimeout), ExitStatus::exited(0))
      << launcher.program->read_stderr_to_end(10s).value_or("");
  // Whatever Qt logged on the way went to the log file, each line well formed.
  launcher.run.log();
}

// Checked in the log the program leaves: the format Qt reports for the launcher's window once it has drawn.
TEST_F(DesktopStartupTest, OnASoftwareRendererTheLauncherWindowHasNoDepthOrStencilBuffer) {
  StartedLauncher launcher;
  ASSERT_TRUE(launcher.start());
  DesktopRun& run = launcher.run;
  ChildProcess& desktop = *launcher.program;

  // The window's format is logged after its first frame, which may come after the window maps (on a
  // hardware renderer, where it is not logged, this waits out the time-out before it skips).
  std::optional<std::string> software;
  std::optional<std::string> format;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!format && std::chrono::steady_clock::now() < deadline) {
    for (const LogLine& line : run.log()) {
      if (line.message.starts_with("software_opengl_renderer ")) software = line.message;
      if (line.message.starts_with("software_opengl_window ")) format = line.message;
    }
    if (!format) std::this_thread::sleep_for(50ms);
  }
  launcher.display.request_close(launcher.window);
  EXPECT_EQ(desktop.wait_exit(kStartTimeout), ExitStatus::exited(0)) << run.ending_of(desktop);
  if (!software) GTEST_SKIP() << "the test display draws with a hardware renderer";
  ASSERT_TRUE(format) << run.ending_of(desktop);
  EXPECT_EQ(*format, "software_opengl_window depthBufferSize=0 stencilBufferSize=0");
}

struct ExitCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_code;
  const char* logged;  // a critical line that must be in the log, or nullptr
};

// Nobody closes anything here: a failure that showed a box would hold its start until the time-out, so
// each exit code is also proof that the start ended by itself.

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
      {"the theme asks for its scheme through the shell's hints",
       {qml_fixture("theme_scheme.qml")},
       0,
       nullptr},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRun run;
    auto probe =
        ChildProcess::start(run.options(nuvel::testing::build_paths::kDesktopStartupProbe, c.arguments))
            .value();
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
      ChildProcess::start(run.options(nuvel::testing::build_paths::kDesktopStartupProbe, {argument})).value();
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
  auto probe = ChildProcess::start(run.options(nuvel::testing::build_paths::kDesktopStartupProbe,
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
      run.options(nuvel::testing::build_paths::kDesktopStartupProbe, {qml_fixture("logs_and_quits.qml")});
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
  ASSERT_TRUE(nuvel::testing::adopt_orphans());
  DesktopRun run;
  auto desktop =
      ChildProcess::start(run.options(nuvel::testing::build_paths::kDesktopStartupProbe,
                                      {qml_fixture("stays_open.qml"), "--spawn-child", "/bin/sleep", "1000"}))
          .value();
  const std::optional<std::string> line = desktop.read_line(kStartTimeout);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("child ", 0), 0U) << *line;
  const pid_t child = static_cast<pid_t>(std::stoi(line->substr(6)));
  DisplayConnection display;
  ASSERT_TRUE(display.wait_for_window(desktop));

  desktop.send_signal(SIGKILL);
  EXPECT_EQ(desktop.wait_exit(kStartTimeout), ExitStatus::killed_by(SIGKILL));
  const std::optional<int> status = nuvel::testing::wait_for_child_end(child, kStartTimeout);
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
    nuvel::testing::ScopedEnv env;
    for (const char* name : names) env.unset(name);
    for (const auto& [name, value] : c.environment) env.set(name, *value);
    fill_application_folders();
    EXPECT_EQ(nuvel::testing::ScopedEnv::get("APPDATA"), c.appdata);
    EXPECT_EQ(nuvel::testing::ScopedEnv::get("LOCALAPPDATA"), c.localappdata);
  }
}

}  // namespace
}  // namespace nuvel::desktop::shell
