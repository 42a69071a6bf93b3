// Opening a page in the user's default browser: the URL must pass the safety rules, and unless the user
// waived it (the launcher's skip-all-permissions setting) the user must accept a local Yes/No prompt first.
// Only one request is pending at a time, the newest: staging a request replaces the one before it, and an
// answer that arrives for a request that is no longer the pending one opens nothing (the stale and the
// superseded errors below).
//
// Threading: open_url_with_confirmation runs on the agent thread's io_context and completes there; the
// prompt and the browser opener run in child processes. The pending slot and the id counter are
// process-wide and may be used from any thread; the slot's lock is held only to stage, cancel or take a
// request, never while the browser is being opened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tools/confirmation/confirmation.hpp"
#include "platform/shell/file_opener.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::web {

inline constexpr std::string_view kOpenAction = "open this URL in your browser";
inline constexpr std::string_view kStaleConfirmation =
    "browser-open confirmation is stale; review the current prompt";
inline constexpr std::string_view kSupersededConfirmation =
    "browser-open confirmation was superseded by a newer request";

struct OpenOutcome {
  bool requires_local_confirmation = false;  // a prompt was shown
  bool opened = false;                       // the opener accepted the URL
  friend bool operator==(const OpenOutcome&, const OpenOutcome&) = default;
};

// What opening acts through.
struct PageOpeningServices {
  const confirmation::Prompts* prompts = nullptr;
  platform::shell::FileOpener* opener = nullptr;
};

// Parses and checks `text`, then opens it (asking first unless `skip_confirmation`). A declined prompt is
// the outcome with `opened` false. Errors: the URL's, "local confirmation task failed: " + why, the stale
// and superseded texts, the opener's.
boost::asio::awaitable<Result<OpenOutcome>> open_url_with_confirmation(std::string text, bool skip_confirmation,
                                                                       PageOpeningServices services,
                                                                       std::stop_token stop = {});

// The pending request: its id (1, 2, 3, ... per process), replacing any request that was pending.
std::uint64_t stage_browser_open(std::string normalised_url);
// Empties the slot when it holds this id; otherwise nothing.
void cancel_browser_open(std::uint64_t id);
// Takes this id's request and opens it: its URL. Nothing when no request is pending; the stale error
// when another is (which stays pending); the opener's error.
boost::asio::awaitable<Result<std::optional<std::string>>> confirm_browser_open(std::uint64_t id,
                                                                                 platform::shell::FileOpener& opener);

// The URL through the opener. Errors: "no browser opener is installed", "could not start the browser
// opener: " + the system's text, "the browser opener failed with code " + its exit code (or "signal N").
boost::asio::awaitable<Result<void>> shell_open_url(platform::shell::FileOpener& opener, std::string url);

}  // namespace nuvel::runtime::web
