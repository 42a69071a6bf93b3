#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "platform/process/child_process.hpp"
#include "platform/prompts/confirmation_prompt.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/log.hpp"

namespace nuvel::platform::prompts {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::tools";
// Each question shown says how it ended, so that what was asked can be told from the log alone.
constexpr std::string_view kClosedWithItsCall = "Confirmation prompt closed unanswered: its call ended";

asio::awaitable<void> sleep_until_expired(asio::steady_timer& timer) {
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)error;
}

bool cancelled(asio::cancellation_type type) { return type != asio::cancellation_type::none; }

// The shown window of the prompt process, 0 while it has none.
std::uint64_t window_of(pid_t prompt) {
  Result<std::vector<windows::WindowInfo>> shown = windows::list_windows();
  if (!shown) return 0;
  for (const windows::WindowInfo& window : *shown)
    if (window.pid == prompt) return window.window;
  return 0;
}

// A question comes above every other window and takes the focus once it is shown, as a topmost message box
// brought to the foreground does on Windows: the overlay is kept above the desktop, and a question opening
// under it would be covered by the character it asks for. Ends once that is asked of the window manager, or
// at once without a display to watch; the caller bounds the wait.
asio::awaitable<void> bring_forward_once_shown(pid_t prompt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Result<std::unique_ptr<windows::WindowListWatch>> watch = windows::watch_window_list();
  if (!watch) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A descriptor of its own: the stream closes it, and the watch keeps its connection's.
  asio::posix::stream_descriptor news(executor, ::fcntl((*watch)->descriptor(), F_DUPFD_CLOEXEC, 0));
  for (;;) {
    // Listening began before this look, so a window shown after it is news below.
    if (const std::uint64_t window = window_of(prompt); window != 0) {
      windows::keep_above(window);
      windows::request_activation(window);
      co_return;
    }
    auto [error] = co_await news.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    (void)(*watch)->take_change();  // a look follows whatever it says
  }
}

// The question's time limit, meanwhile bringing the question forward once it is shown.
asio::awaitable<void> expire_bringing_forward(asio::steady_timer& timer, pid_t prompt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto first = co_await (bring_forward_once_shown(prompt) || sleep_until_expired(timer));
  if (first.index() == 1 || cancelled((co_await asio::this_coro::cancellation_state).cancelled())) co_return;
  co_await sleep_until_expired(timer);
}

class ZenityPrompt final : public ConfirmationPrompt {
 public:
  explicit ZenityPrompt(std::filesystem::path program) : program_(std::move(program)) {}

  asio::awaitable<PromptOutcome> show(ShownQuestion question, std::chrono::milliseconds limit,
                                      std::stop_token stop) override {
    if (stop.stop_requested()) co_return PromptOutcome::abandoned;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    process::SpawnOptions options;
    options.program = program_;
    options.arguments = zenity_arguments(question);
    // A question whose asker was killed could never be answered, and nobody would close it.
    options.ends_with_this_process = true;
    auto child = process::ChildProcess::spawn(executor, options);
    if (!child) {
      logging::log_warn(kLogTarget, "Confirmation prompt could not be shown: " + child.error().message);
      co_return PromptOutcome::not_shown;
    }
    // The limit counts from the moment the question was started.
    asio::steady_timer timer(executor, limit);
    // A stop from the call's deadline closes the question even while no cancellation reaches the wait.
    std::stop_callback close_on_stop(stop, [&child] { child->kill(); });
    // A cancelled call still comes back here to close the question and reap it; the caller's own setting
    // is restored before anything else is awaited.
    const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto finished = co_await (child->wait() || expire_bringing_forward(timer, child->pid()));
    const bool call_ended =
        stop.stop_requested() || cancelled((co_await asio::this_coro::cancellation_state).cancelled());
    co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
    child->kill();

    if (finished.index() == 0) {
      const Result<process::ExitStatus>& status = std::get<0>(finished);
      if (call_ended) {
        if (status && *status == process::ExitStatus{false, 0})
          logging::log_warn(kLogTarget, "Confirmation answered Yes after its call had ended; ignored");
        else
          logging::log_info(kLogTarget, std::string(kClosedWithItsCall));
        co_return PromptOutcome::abandoned;
      }
      if (!status) {
        logging::log_warn(kLogTarget, "Confirmation prompt failed: " + status.error().message);
        co_return PromptOutcome::not_shown;
      }
      co_return *status == process::ExitStatus{false, 0} ? PromptOutcome::yes : PromptOutcome::no;
    }
    if (call_ended) {
      logging::log_info(kLogTarget, std::string(kClosedWithItsCall));
      co_return PromptOutcome::abandoned;
    }
    logging::log_info(kLogTarget, "Confirmation prompt unanswered within its time limit; closed");
    co_return PromptOutcome::timed_out;
  }

 private:
  std::filesystem::path program_;
};

}  // namespace

std::string_view outcome_name(PromptOutcome outcome) {
  switch (outcome) {
    case PromptOutcome::yes:
      return "yes";
    case PromptOutcome::no:
      return "no";
    case PromptOutcome::timed_out:
      return "timed_out";
    case PromptOutcome::not_shown:
      return "not_shown";
    case PromptOutcome::abandoned:
      return "abandoned";
  }
  return "unknown";
}

std::vector<std::string> zenity_arguments(const ShownQuestion& question) {
  // --no-markup shows the text exactly as given (no Pango markup, no backslash escapes), and
  // --default-cancel makes No the button that Enter presses.
  return {"--question",       "--title=" + question.title, "--text=" + question.text,
          "--no-markup",      "--default-cancel",          "--ok-label=Yes",
          "--cancel-label=No"};
}

std::shared_ptr<ConfirmationPrompt> make_zenity_prompt(std::filesystem::path program) {
  return std::make_shared<ZenityPrompt>(std::move(program));
}

}  // namespace nuvel::platform::prompts
