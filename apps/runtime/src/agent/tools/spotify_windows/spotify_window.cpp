/*
 * Finds the app's window, brings it to the front and drives a search, holding no state between
 * calls and acting only through MusicAppPlatform. Both open_and_focus and search_and_play take a
 * window from find_or_launch_window and hand it to focus_window; the search page is opened between
 * the two. Waits are counted rounds of platform.pause, and the first error that is not retried
 * goes back to the caller.
 */
#include "agent/tools/spotify_windows/spotify_window.hpp"

#include <algorithm>

#include "support/system_words.hpp"

namespace nuvel::runtime::spotify_windows {
namespace {

constexpr std::string_view kNoWindow = "Spotify did not expose a visible desktop window.";
constexpr std::string_view kNotRestored =
    NUVEL_SYSTEM_NAME " did not restore Spotify from its minimized state.";
constexpr std::string_view kNoFocus = NUVEL_SYSTEM_NAME " did not allow Spotify to receive keyboard focus.";
constexpr std::string_view kPageLoading = "Spotify is still loading the requested search page.";
constexpr std::string_view kPageSettling = "Spotify's requested search page is settling.";

bool shown(MusicAppPlatform& platform, WindowId window) {
  return !platform.is_minimized(window) && platform.is_visible(window);
}

bool in_front(MusicAppPlatform& platform, WindowId window) {
  return shown(platform, window) && platform.foreground_window() == window;
}

}  // namespace

Result<std::optional<WindowId>> find_window(MusicAppPlatform& platform) {
  NUVEL_TRY(windows, platform.app_windows());
  std::optional<WindowId> best;
  std::int64_t best_weight = 0;
  for (const AppWindow& candidate : windows) {
    // Each side is clamped before multiplying, so -10 by -20 weighs 0 and not 200, and the strict
    // comparison with a start of 0 then passes over it.
    const std::int64_t weight =
        std::max<std::int64_t>(candidate.width, 0) * std::max<std::int64_t>(candidate.height, 0);
    if (weight > best_weight) {
      best_weight = weight;
      best = candidate.window;
    }
  }
  return best;
}

Result<WindowId> find_or_launch_window(MusicAppPlatform& platform) {
  NUVEL_TRY(found, find_window(platform));
  if (found) return *found;
  if (Result<void> launched = platform.open_uri("spotify:"); !launched) return launched.error();
  // Only a missing window is waited for; an error from find_window ends the wait at once.
  for (int round = 0; round < kLaunchWaitRounds; ++round) {
    platform.pause(kLaunchWaitPause);
    NUVEL_TRY(window, find_window(platform));
    if (window) return *window;
  }
  return fail(std::string(kNoWindow));
}

Result<void> focus_window(MusicAppPlatform& platform, WindowId window) {
  platform.restore_window(window);
  platform.activate_window(window);
  // Skipped when the window is already shown; otherwise up to ten rounds, 500 ms of pauses.
  for (int i = 0; i < kFocusTries && !shown(platform, window); ++i) {
    platform.restore_window(window);
    platform.pause(kFocusPause);
  }
  if (!shown(platform, window)) return fail(std::string(kNotRestored));
  for (int i = 0; i < kFocusTries; ++i) {
    platform.activate_window(window);
    if (in_front(platform, window)) return {};
    platform.pause(kFocusPause);
  }
  // No further activation is requested here: these looks give the last request up to 250 ms more
  // to take effect.
  for (int i = 0; i < kFocusFallbackChecks; ++i) {
    if (in_front(platform, window)) return {};
    platform.pause(kFocusPause);
  }
  return fail(std::string(kNoFocus));
}

Result<WindowId> open_and_focus(MusicAppPlatform& platform) {
  NUVEL_TRY(window, find_or_launch_window(platform));
  if (Result<void> focused = focus_window(platform, window); !focused) return focused.error();
  return window;
}

Result<void> search_and_play(MusicAppPlatform& platform, const std::string& query) {
  NUVEL_TRY(window, find_or_launch_window(platform));
  if (Result<void> opened = platform.open_uri(search_uri(query)); !opened) return opened;
  platform.pause(kSearchPageWait);
  if (Result<void> focused = focus_window(platform, window); !focused) return focused;
  bool settled = false;
  std::string last_error;
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    // Focus can move away during a pause. Failing to regain it ends the search, while a failed
    // search_attempt is retried.
    if (platform.foreground_window() != window) {
      if (Result<void> refocused = focus_window(platform, window); !refocused) return refocused;
    }
    // `settled` tells the attempt what the look before it saw: after page_not_shown it is false,
    // and after a look that found the page still settling it is true.
    Result<SearchStep> step = platform.search_attempt(window, query, settled);
    if (step && *step == SearchStep::invoked) return {};
    if (!step) {
      last_error = step.error().message;
    } else if (*step == SearchStep::page_not_shown) {
      last_error = kPageLoading;
      settled = false;
    } else {
      last_error = kPageSettling;
      settled = true;
    }
    platform.pause(kSearchAttemptPause);
  }
  // Every pass that did not return has set last_error, so this is the text of the latest one.
  return fail(std::move(last_error));
}

}  // namespace nuvel::runtime::spotify_windows
