/*
 * Removes a browser's profile folder, together with the single-instance folder its link names,
 * once the browser process has ended. ReleasedBrowser owns the process and both paths;
 * removal_task takes it by value, awaits the exit and then calls remove_profile_folder until it
 * succeeds or the attempts run out. The public entry points differ in whether there is a process
 * to wait for, whether it is killed first, and whether the task runs detached or is awaited by the
 * caller.
 */
#include "agent/tools/browser/profile_cleanup.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "support/log.hpp"

namespace nuvel::runtime::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::tools";

void warn_left(const fs::path& profile) {
  logging::log_warn(kLogTarget, "browser profile folder could not be removed: " + profile.string());
}

// What the removal task owns. Should the task be dropped before it has finished (its executor went away),
// the browser is killed and reaped and the folder removed there and then, so nothing waits for a task that
// will never run.
class ReleasedBrowser {
 public:
  ReleasedBrowser(std::optional<platform::process::ChildProcess> child, fs::path profile, fs::path singleton)
      : child_(std::move(child)), profile_(std::move(profile)), singleton_(std::move(singleton)) {}
  // The object is moved into the coroutine's frame, so the source must be disarmed. A moved-from
  // optional still holds a value, hence the reset, and without done_ the source's destructor would
  // remove the folder while the browser may still be running.
  ReleasedBrowser(ReleasedBrowser&& other) noexcept
      : child_(std::move(other.child_)),
        profile_(std::move(other.profile_)),
        singleton_(std::move(other.singleton_)),
        done_(other.done_) {
    other.child_.reset();
    other.done_ = true;
  }
  ReleasedBrowser& operator=(ReleasedBrowser&&) = delete;
  ~ReleasedBrowser() {
    if (done_) return;
    // The process goes before the folder, since a browser still running could write files back
    // during the removal.
    child_.reset();
    if (!remove_profile_folder(profile_, singleton_)) warn_left(profile_);
  }

  std::optional<platform::process::ChildProcess>& child() { return child_; }
  const fs::path& profile() const { return profile_; }
  const fs::path& singleton() const { return singleton_; }
  // Also called after giving up: it settles the cleanup either way, so the destructor neither
  // tries again nor logs a second warning.
  void finish() {
    done_ = true;
    child_.reset();
  }

 private:
  std::optional<platform::process::ChildProcess> child_;
  fs::path profile_;
  fs::path singleton_;
  bool done_ = false;
};

asio::awaitable<void> removal_task(ReleasedBrowser released) {
  if (released.child()) {
    Result<platform::process::ExitStatus> ended = co_await released.child()->wait();
    (void)ended;  // an error of the wait counts as the end
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // A pause follows each failed attempt, so giving up takes about 10 × 100 ms = 1 s plus the time
  // of the removals themselves.
  for (int attempt = 1; attempt <= kMaxRemovalAttempts; ++attempt) {
    if (remove_profile_folder(released.profile(), released.singleton())) {
      released.finish();
      co_return;
    }
    pause.expires_after(kRemovalRetryPause);
    auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;
  }
  warn_left(released.profile());
  released.finish();
}

// The folder is the browser's word, so only one of chromium's name directly in our temporary folder goes,
// and only a real folder (remove_all follows no link inside it).
bool is_singleton_folder(const fs::path& folder) {
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error).lexically_normal();
  if (error || !folder.is_absolute()) return false;
  if (!temporary.has_filename()) temporary = temporary.parent_path();  // "/tmp/" is "/tmp"
  // With "/tmp" as the temporary folder, "/tmp/org.chromium.Chromium.abc" passes, while
  // "/tmp/x/org.chromium.Chromium.abc" fails because its parent is "/tmp/x".
  if (folder.parent_path() != temporary || !folder.filename().string().starts_with(kSingletonFolderPrefix))
    return false;
  return fs::is_directory(fs::symlink_status(folder, error));
}

}  // namespace

fs::path singleton_folder_of(const fs::path& profile) {
  std::error_code error;
  // Only the link's text is read, so the socket itself need not exist. Normalising removes any
  // ".." before the parent folder is compared.
  const fs::path socket = fs::read_symlink(profile / kSingletonSocketLink, error).lexically_normal();
  if (error) return {};
  fs::path folder = socket.parent_path();
  return is_singleton_folder(folder) ? folder : fs::path();
}

bool remove_profile_folder(const fs::path& profile, const fs::path& singleton) {
  std::error_code error;
  // The link lives inside the profile, so it must be read before the profile is removed. An empty
  // `singleton` is not absolute, fails the check and so falls back to the link.
  const fs::path folder = is_singleton_folder(singleton) ? singleton : singleton_folder_of(profile);
  if (!folder.empty()) fs::remove_all(folder, error);
  fs::remove_all(profile, error);
  struct stat left {};
  // Success is judged by the profile's absence, not by remove_all's error. An lstat failure other
  // than ENOENT, such as a denied permission, counts as not removed.
  return ::lstat(profile.c_str(), &left) != 0 && errno == ENOENT;
}

void schedule_profile_removal(const asio::any_io_executor& executor, fs::path profile, fs::path singleton) {
  asio::co_spawn(executor,
                 removal_task(ReleasedBrowser(std::nullopt, std::move(profile), std::move(singleton))),
                 asio::detached);
}

void release_browser_process(platform::process::ChildProcess child, fs::path profile, fs::path singleton) {
  child.kill();
  // Copied out first, because the child is moved into the task below.
  const asio::any_io_executor executor = child.executor();
  asio::co_spawn(executor,
                 removal_task(ReleasedBrowser(std::move(child), std::move(profile), std::move(singleton))),
                 asio::detached);
}

asio::awaitable<void> remove_profile_after_exit(platform::process::ChildProcess child, fs::path profile) {
  fs::path singleton = singleton_folder_of(profile);
  co_await removal_task(ReleasedBrowser(std::move(child), std::move(profile), std::move(singleton)));
}

}  // namespace nuvel::runtime::browser
