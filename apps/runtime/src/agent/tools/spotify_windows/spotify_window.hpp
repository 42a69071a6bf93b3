// The app's window, launch and focus, and search-and-play, built on the platform's primitives: the
// largest shown window of the app, launching the app through its "spotify:" URI when it has none and
// waiting for its window, restoring and focusing it with bounded retries, and search-and-play (the search
// page opened by its URI, then up to sixteen looks at it, the query seen twice in a row before its
// results are read).
//
// Threading: every function blocks (sleeps included); the tool runs them on the pool for blocking work.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent/tools/spotify_windows/music_app_platform.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::spotify_windows {

inline constexpr int kLaunchWaitRounds = 10;
inline constexpr std::chrono::milliseconds kLaunchWaitPause{400};
inline constexpr int kFocusTries = 10;
inline constexpr int kFocusFallbackChecks = 5;
inline constexpr std::chrono::milliseconds kFocusPause{50};
inline constexpr std::chrono::milliseconds kSearchPageWait{1'000};
inline constexpr int kSearchAttempts = 16;
inline constexpr std::chrono::milliseconds kSearchAttemptPause{250};

// The window of largest client area (the first of equal ones); nothing when none has an area.
Result<std::optional<WindowId>> find_window(MusicAppPlatform& platform);
// find_window, else the app launched through "spotify:" and its window waited for (ten times 400 ms):
// "Spotify did not expose a visible desktop window." after the last miss.
Result<WindowId> find_or_launch_window(MusicAppPlatform& platform);
// Restored and made the foreground window. Errors "<system> did not restore Spotify from its minimized
// state.", "<system> did not allow Spotify to receive keyboard focus."
Result<void> focus_window(MusicAppPlatform& platform, WindowId window);
// find_or_launch_window, then focus_window.
Result<WindowId> open_and_focus(MusicAppPlatform& platform);
// The search page of the query opened and its first Play result invoked; the last attempt's text when
// sixteen attempts failed.
Result<void> search_and_play(MusicAppPlatform& platform, const std::string& query);

}  // namespace nuvel::runtime::spotify_windows
