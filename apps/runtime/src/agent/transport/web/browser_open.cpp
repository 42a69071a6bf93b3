/*
 * Opens a page in the user's browser, asking first unless the caller waives it.
 * open_url_with_confirmation checks the text, stages the URL in one process-wide slot, shows the
 * prompt, and then cancels or confirms by id. That id ties an answer to its request, so an answer
 * can open only the URL its own prompt showed. With and without a prompt, the URL leaves through
 * shell_open_url, which turns the opener's failure kinds into error texts.
 */
#include "agent/transport/web/browser_open.hpp"

#include <atomic>
#include <utility>

#include "agent/tools/confirmation/input_interlock.hpp"
#include "agent/transport/web/url_safety.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/log.hpp"
#include "support/poison_mutex.hpp"

namespace nuvel::runtime::web {
namespace {

namespace asio = boost::asio;

struct PendingBrowserOpen {
  std::uint64_t id = 0;
  std::string url;
};

// The functions below reach the request only while holding the mutex, through lock_slot. An empty
// optional means that no request waits for an answer.
struct PendingSlot {
  util::PoisonMutex mutex;
  std::optional<PendingBrowserOpen> request;
};

PendingSlot& pending_slot() {
  static PendingSlot slot;
  return slot;
}

// Starts at 1, so the default id 0 of PendingBrowserOpen belongs to no staged request short of the
// 64-bit counter wrapping.
std::atomic<std::uint64_t> next_request_id{1};

// The caller must keep the returned guard in a named variable: the lock lasts as long as the
// guard, and dropping it would release the slot at once. Poisoning is logged and otherwise
// ignored, so the caller goes on with whatever the slot holds.
util::PoisonMutex::Guard lock_slot(std::string_view poisoned_message) {
  util::PoisonMutex::Guard held = pending_slot().mutex.lock();
  if (held.was_poisoned()) logging::log_error(kLogTarget, poisoned_message);
  return held;
}

void log_info(std::string_view text) { logging::log_info(kLogTarget, text); }

}  // namespace

std::uint64_t stage_browser_open(std::string normalised_url) {
  const std::uint64_t id = next_request_id.fetch_add(1);
  auto held = lock_slot("pending browser-open mutex poisoned; recovering");
  pending_slot().request = PendingBrowserOpen{id, std::move(normalised_url)};
  return id;
}

void cancel_browser_open(std::uint64_t id) {
  auto held = lock_slot("pending browser-open mutex poisoned while canceling; recovering");
  std::optional<PendingBrowserOpen>& request = pending_slot().request;
  // The id test protects a newer request: if 4 is pending, a late cancel of 3 leaves it in place.
  if (!request || request->id != id) return;
  // The host is copied out before the reset, which destroys the URL it is read from.
  const std::string host = url_host(request->url);
  request.reset();
  log_info("Browser-open confirmation canceled id=" + std::to_string(id) + " host=" + host);
}

asio::awaitable<Result<std::optional<std::string>>> confirm_browser_open(std::uint64_t id,
                                                                          platform::shell::FileOpener& opener) {
  // Declared outside the locked block so that the request outlives the lock. The guard must be
  // gone before the co_await below, or other threads would wait on the slot for as long as the
  // opener runs.
  std::optional<PendingBrowserOpen> taken;
  {
    auto held = lock_slot("pending browser-open mutex poisoned while confirming; recovering");
    std::optional<PendingBrowserOpen>& request = pending_slot().request;
    // An answer for 3 while 4 is pending ends here with the stale error, and 4 can still be
    // confirmed.
    if (request && request->id != id) {
      logging::log_warn(kLogTarget, "Browser-open confirmation stale id=" + std::to_string(id));
      co_return fail(std::string(kStaleConfirmation));
    }
    // An empty slot is a success without a value, not an error; open_url_with_confirmation turns
    // it into the superseded text.
    if (!request) {
      log_info("Browser-open confirmation ignored id=" + std::to_string(id) + "; no pending request");
      co_return std::optional<std::string>();
    }
    // Taking the request and emptying the slot happen under one lock, so a second confirmation of
    // the same id finds nothing and cannot open the page twice. A failed opening does not put the
    // request back.
    taken = std::exchange(request, std::nullopt);
  }
  const std::string host = url_host(taken->url);
  const std::string named = "id=" + std::to_string(id) + " host=" + host;
  log_info("Browser-open confirmation accepted " + named);
  // The opener gets a copy of the URL, because the original is moved into the result at the end.
  const Result<void> opened = co_await shell_open_url(opener, taken->url);
  if (!opened) {
    logging::log_warn(kLogTarget, "Browser-open dispatch failed " + named + ": " + opened.error().message);
    co_return opened.error();
  }
  log_info("Browser-open dispatched " + named);
  co_return std::optional<std::string>(std::move(taken->url));
}

// The URL is taken by value so that the coroutine owns it while suspended; the opener is a
// reference and must outlive the call.
asio::awaitable<Result<void>> shell_open_url(platform::shell::FileOpener& opener, std::string url) {
  const Result<void, platform::shell::OpenFailure> opened = co_await opener.open_url(std::move(url));
  if (opened) co_return Result<void>();
  const platform::shell::OpenFailure& failure = opened.error();
  using Kind = platform::shell::OpenFailure::Kind;
  if (failure.kind == Kind::no_opener) co_return fail("no browser opener is installed");
  if (failure.kind == Kind::not_started) co_return fail("could not start the browser opener: " + failure.detail);
  co_return fail("the browser opener failed with " +
                 (failure.signalled ? "signal " + std::to_string(failure.code)
                                    : "code " + std::to_string(failure.code)));
}

asio::awaitable<Result<OpenOutcome>> open_url_with_confirmation(std::string text, bool skip_confirmation,
                                                                PageOpeningServices services,
                                                                std::stop_token stop) {
  Result<std::string> parsed = parse_open_url(text);
  if (!parsed) {
    logging::log_warn(kLogTarget, "Browser-open request rejected: " + parsed.error().message);
    co_return parsed.error();
  }
  const std::string url = std::move(*parsed);
  // The queued and dispatched records below carry only this host, which keeps the URL's path and
  // query out of them.
  const std::string host = url_host(url);
  // Tested before anything is staged, so this failure shows no prompt and leaves no request
  // behind.
  if (services.opener == nullptr) co_return fail("no browser opener is installed");
  // This path never touches the slot: a request that another call has pending stays pending.
  if (skip_confirmation) {
    const Result<void> opened = co_await shell_open_url(*services.opener, url);
    if (!opened) co_return opened.error();
    log_info("Browser-open dispatched without local confirmation host=" + host);
    co_return OpenOutcome{false, true};
  }

  const std::uint64_t id = stage_browser_open(url);
  log_info("Browser-open confirmation queued id=" + std::to_string(id) + " host=" + host);
  // The request is already staged at this point, so it has to be withdrawn before returning or it
  // would stay pending with no prompt to answer it.
  if (services.prompts == nullptr || !services.prompts->prompt) {
    cancel_browser_open(id);
    co_return fail("local confirmation task failed: no confirmation prompt is available");
  }
  platform::prompts::PromptQuestion question{std::string(confirmation::kActionTitle),
                                             confirmation::action_text(kOpenAction, url)};
  const platform::prompts::PromptOutcome answer = co_await confirmation::ask_between_input(
      *services.prompts->prompt, std::move(question), services.prompts->action_limit, stop);
  if (answer == platform::prompts::PromptOutcome::abandoned) {
    // The caller stopped waiting: the request stays as it is, and nothing reads the answer.
    co_return fail("local confirmation task failed: the confirmation was abandoned");
  }
  // No is the default answer: a prompt that timed out or could not be shown declines like a No.
  if (answer != platform::prompts::PromptOutcome::yes) {
    cancel_browser_open(id);
    log_info("Browser-open confirmation declined id=" + std::to_string(id));
    co_return OpenOutcome{true, false};
  }
  Result<std::optional<std::string>> confirmed = co_await confirm_browser_open(id, *services.opener);
  if (!confirmed) co_return confirmed.error();
  // The outer Result holds the stale or opener error; a success with an empty optional means the
  // request had left the slot before the Yes arrived.
  if (!*confirmed) co_return fail(std::string(kSupersededConfirmation));
  co_return OpenOutcome{true, true};
}

}  // namespace nuvel::runtime::web
