// The assistant's browser let go of: its process group killed, and its profile folder removed once it has
// ended, with retries, quietly when the folder is already gone and with a warning when it stays; the
// profile folder made owner-only; the single-instance folder chromium leaves in the temporary folder
// removed with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "agent/tools/browser/browser_launch.hpp"
#include "agent/tools/browser/profile_cleanup.hpp"
#include "asio/coroutine_frames.hpp"
#include "testing/adopted_child.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::ChildProcess;
using platform::process::SpawnOptions;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

ChildProcess shell(asio::io_context& io, std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  options.own_session = true;
  auto child = ChildProcess::spawn(io.get_executor(), options);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

// Runs the context until `done` holds or `within` passes; how long it took.
template <class Done>
std::chrono::milliseconds run_until(asio::io_context& io, Done done, std::chrono::milliseconds within = 10s) {
  const auto start = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - start < within) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(BrowserProfileTest, TheFolderGoesOnceTheBrowserAndEverythingItStartedHaveEnded) {
  auto dir = testing::TempDir::create("nuvel-browser-profile");
  ASSERT_TRUE(dir);
  const fs::path profile = *dir / "profile";
  fs::create_directories(profile / "Default");
  std::ofstream(profile / "Default" / "Cookies") << "x";
  const fs::path helper_pid = *dir / "helper.pid";
  ASSERT_TRUE(testing::adopt_orphans());
  asio::io_context io(1);
  // A browser that has started a helper of its own, as chromium does.
  ChildProcess child = shell(io, "sleep 300 & echo $! > '" + helper_pid.string() + "'; wait");
  const pid_t browser_pid = child.pid();
  run_until(io, [&] { return fs::exists(helper_pid) && fs::file_size(helper_pid) > 0; });
  pid_t helper = 0;
  std::ifstream(helper_pid) >> helper;
  ASSERT_GT(helper, 0);

  testing::InstalledLogCapture logs;
  release_browser_process(std::move(child), profile);
  run_until(io, [&] { return !fs::exists(profile); });
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(process_gone(browser_pid));
  const std::optional<int> helper_end = testing::wait_for_child_end(helper, 5s);
  ASSERT_TRUE(helper_end) << "the browser's helper went with it";
  EXPECT_TRUE(WIFSIGNALED(*helper_end) && WTERMSIG(*helper_end) == SIGKILL);
  EXPECT_TRUE(logs.sink().records().empty());
}

TEST(BrowserProfileTest, AFolderAlreadyGoneCountsAsRemovedAndOneThatStaysIsLogged) {
  asio::io_context io(1);
  testing::InstalledLogCapture logs;
  auto dir = testing::TempDir::create("nuvel-browser-profile");
  ASSERT_TRUE(dir);
  bool ended = false;
  asio::co_spawn(io, remove_profile_after_exit(shell(io, "exit 0"), *dir / "never-made"),
                 [&](std::exception_ptr) { ended = true; });
  EXPECT_LT(run_until(io, [&] { return ended; }), 500ms) << "no retries for a folder that is not there";
  EXPECT_TRUE(logs.sink().records().empty());

  // Nobody, root included, may remove what procfs holds.
  ended = false;
  asio::co_spawn(io, remove_profile_after_exit(shell(io, "exit 0"), "/proc/self/fdinfo"),
                 [&](std::exception_ptr) { ended = true; });
  const auto took = run_until(io, [&] { return ended; });
  EXPECT_TRUE(ended);
  EXPECT_GE(took, 1000ms) << "ten attempts, each followed by its pause";
  EXPECT_EQ(logs.sink().level_lines(),
            std::vector<std::string>{"WARN browser profile folder could not be removed: /proc/self/fdinfo"});
}

TEST(BrowserProfileTest, AReleaseWhoseExecutorGoesAwayStillEndsTheBrowserAndRemovesTheFolder) {
  auto dir = testing::TempDir::create("nuvel-browser-profile");
  ASSERT_TRUE(dir);
  const fs::path profile = *dir / "profile";
  fs::create_directories(profile);
  pid_t pid = 0;
  {
    asio::io_context io(1);
    ChildProcess child = shell(io, "exec sleep 300");
    pid = child.pid();
    release_browser_process(std::move(child), profile);
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(profile));
}

TEST(BrowserProfileTest, TheSingleInstanceFolderTheProfileLinksToGoesWithIt) {
  auto dir = testing::TempDir::create("nuvel-browser-tmp");
  ASSERT_TRUE(dir);
  testing::ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", dir->path().string());
  const fs::path elsewhere = dir->path() / "elsewhere";
  const struct {
    const char* name;
    fs::path folder;
    bool removed;
  } cases[] = {
      {"chromium's folder in the temporary folder", dir->path() / "org.chromium.Chromium.ab12Cd", true},
      {"another name", dir->path() / "keep.ab12Cd", false},
      {"not directly in the temporary folder", elsewhere / "org.chromium.Chromium.ab12Cd", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    std::ofstream(c.folder / "SingletonCookie") << "1";
    Result<fs::path> profile = create_profile_folder();
    ASSERT_TRUE(profile);
    fs::create_symlink(c.folder / "SingletonSocket", *profile / "SingletonSocket");
    EXPECT_TRUE(remove_profile_folder(*profile)) << c.name;
    EXPECT_FALSE(fs::exists(*profile)) << c.name;
    EXPECT_EQ(!fs::exists(c.folder), c.removed) << c.name;
  }
  // A link to a link is not followed out of the temporary folder.
  const fs::path outside = elsewhere / "org.chromium.Chromium.zz";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir->path() / "org.chromium.Chromium.linked");
  Result<fs::path> profile = create_profile_folder();
  ASSERT_TRUE(profile);
  fs::create_symlink(dir->path() / "org.chromium.Chromium.linked" / "SingletonSocket",
                     *profile / "SingletonSocket");
  EXPECT_TRUE(remove_profile_folder(*profile));
  EXPECT_TRUE(fs::exists(outside));
}

// A browser killed while it was ending has removed the profile's link already: the folder read while it ran
// still goes, under the same rules as a linked one.
TEST(BrowserProfileTest, TheSingleInstanceFolderReadWhileTheBrowserRanGoesWhenTheLinkIsGone) {
  auto dir = testing::TempDir::create("nuvel-browser-tmp");
  ASSERT_TRUE(dir);
  testing::ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", dir->path().string());
  const fs::path folder = dir->path() / "org.chromium.Chromium.Ef34Gh";
  fs::create_directories(folder);
  Result<fs::path> profile = create_profile_folder();
  ASSERT_TRUE(profile);
  fs::create_symlink(folder / "SingletonSocket", *profile / "SingletonSocket");
  const fs::path noted = singleton_folder_of(*profile);
  EXPECT_EQ(noted, folder);
  fs::remove(*profile / "SingletonSocket");
  EXPECT_TRUE(singleton_folder_of(*profile).empty());
  EXPECT_TRUE(remove_profile_folder(*profile, noted));
  EXPECT_FALSE(fs::exists(folder));

  // A noted folder of another name or place is left alone.
  const fs::path other = dir->path() / "keep.Ef34Gh";
  fs::create_directories(other);
  Result<fs::path> second = create_profile_folder();
  ASSERT_TRUE(second);
  EXPECT_TRUE(remove_profile_folder(*second, other));
  EXPECT_TRUE(fs::exists(other));
}

// The browser may answer on its debugging connection before it has linked its single-instance folder; noted
// again once the link is there, the folder still goes when the browser ends with the link already removed.
TEST(BrowserProfileTest, ASingleInstanceFolderLinkedAfterTheFirstLookStillGoesWithTheBrowser) {
  auto dir = testing::TempDir::create("nuvel-browser-tmp");
  ASSERT_TRUE(dir);
  testing::ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", dir->path().string());
  Result<fs::path> profile = create_profile_folder();
  ASSERT_TRUE(profile);
  asio::io_context io(1);
  auto browser = std::make_unique<BrowserProcess>(shell(io, "exec sleep 300"), *profile);
  browser->note_singleton_folder();  // nothing linked yet

  const fs::path folder = dir->path() / "org.chromium.Chromium.Lk56Mn";
  fs::create_directories(folder);
  std::ofstream(folder / "SingletonCookie") << "1";
  fs::create_symlink(folder / "SingletonSocket", *profile / "SingletonSocket");
  browser->note_singleton_folder();
  fs::remove(*profile / "SingletonSocket");  // the ending browser's first step
  browser->note_singleton_folder();           // a command sent meanwhile forgets nothing

  browser.reset();
  run_until(io, [&] { return !fs::exists(*profile); });
  EXPECT_FALSE(fs::exists(*profile));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(BrowserProfileTest, ProfileFoldersAreNewOwnerOnlyFoldersInTheTemporaryFolder) {
  auto dir = testing::TempDir::create("nuvel-browser-tmp");
  ASSERT_TRUE(dir);
  testing::ScopedEnv tmpdir;
  tmpdir.set("TMPDIR", dir->path().string());
  Result<fs::path> first = create_profile_folder();
  Result<fs::path> second = create_profile_folder();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), dir->path());
  const std::string name = first->filename().string();
  EXPECT_EQ(name.rfind("nuvel-browser-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("nuvel-browser-").size() + 36);
  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  tmpdir.set("TMPDIR", (dir->path() / "absent").string());
  Result<fs::path> refused = create_profile_folder();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
}

}  // namespace
}  // namespace nuvel::runtime::browser
