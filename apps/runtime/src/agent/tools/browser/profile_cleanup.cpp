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
  ReleasedBrowser(std::optional<platform::process::ChildProcess> child, fs::path profile)
      : child_(std::move(child)), profile_(std::move(profile)) {}
  ReleasedBrowser(ReleasedBrowser&& other) noexcept
      : child_(std::move(other.child_)), profile_(std::move(other.profile_)), done_(other.done_) {
    other.child_.reset();
    other.done_ = true;
  }
  ReleasedBrowser& operator=(ReleasedBrowser&&) = delete;
  ~ReleasedBrowser() {
    if (done_) return;
    child_.reset();
    if (!remove_profile_folder(profile_)) warn_left(profile_);
  }

  std::optional<platform::process::ChildProcess>& child() { return child_; }
  const fs::path& profile() const { return profile_; }
  void finish() {
    done_ = true;
    child_.reset();
  }

 private:
  std::optional<platform::process::ChildProcess> child_;
  fs::path profile_;
  bool done_ = false;
};

asio::awaitable<void> removal_task(ReleasedBrowser released) {
  if (released.child()) {
    Result<platform::process::ExitStatus> ended = co_await released.child()->wait();
    (void)ended;  // an error of the wait counts as the end
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= kMaxRemovalAttempts; ++attempt) {
    if (remove_profile_folder(released.profile())) {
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

}  // namespace

bool remove_profile_folder(const fs::path& profile) {
  std::error_code error;
  fs::remove_all(profile, error);
  struct stat left {};
  return ::lstat(profile.c_str(), &left) != 0 && errno == ENOENT;
}

void schedule_profile_removal(const asio::any_io_executor& executor, fs::path profile) {
  asio::co_spawn(executor, removal_task(ReleasedBrowser(std::nullopt, std::move(profile))), asio::detached);
}

void release_browser_process(platform::process::ChildProcess child, fs::path profile) {
  child.kill();
  const asio::any_io_executor executor = child.executor();
  asio::co_spawn(executor, removal_task(ReleasedBrowser(std::move(child), std::move(profile))),
                 asio::detached);
}

asio::awaitable<void> remove_profile_after_exit(platform::process::ChildProcess child, fs::path profile) {
  co_await removal_task(ReleasedBrowser(std::move(child), std::move(profile)));
}

}  // namespace nuvel::runtime::browser
