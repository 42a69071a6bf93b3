// What the music app tool needs of the desktop, one blocking primitive at a time: the app's media session
// (MPRIS on the session bus here), the volume of its audio sessions (its PulseAudio sink inputs), its
// top-level windows and their focus (EWMH), opening its URI scheme (xdg-open by argument vector), one look
// at its search page through UI automation (the UI worker), and the pauses between tries. The steps built
// on them (spotify_window.hpp) and the tool itself see only this interface, so unit tests run them on a
// fake.
//
// Threading: every operation may block; the tool calls them on the pool for blocking work, never on the
// agent thread. An implementation is shared by concurrent calls and keeps no state between operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/spotify_windows/spotify_playback.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::spotify_windows {

using WindowId = std::uint64_t;

// A shown top-level window of the app's process, with the size of its client area.
struct AppWindow {
  WindowId window = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The answer of the media session to a command.
enum class CommandAnswer {
  accepted,    // the session took the request
  declined,    // the session refused it
  no_session,  // the app has no media session (any more)
};

// One reading of the app's audio-session volume.
struct SpotifyVolume {
  float level = 0;  // 0.0 to 1.0
  bool muted = false;
  friend bool operator==(const SpotifyVolume&, const SpotifyVolume&) = default;
};

// How one look at the search page ended when it did not fail.
enum class SearchStep {
  page_not_shown,  // no search box shows the query
  page_settling,   // the query is shown and the page was not seen settled before: look again
  invoked,         // a Play control of the results was invoked
};

class MusicAppPlatform {
 public:
  virtual ~MusicAppPlatform() = default;

  // The app's media session now; nothing when it has none.
  virtual Result<std::optional<PlaybackState>> read_playback_state() = 0;
  // Play, pause, toggle, next or previous through the media session.
  virtual Result<CommandAnswer> send_transport_command(MediaCommand command) = 0;
  // The position of the current track changed to the target.
  virtual Result<CommandAnswer> change_position(std::int64_t target_ms) = 0;

  // The app's volume: its active audio session's values, else its first inactive one's; nothing when it
  // has none. Error "Spotify volume control failed: " and the reason when none could be read.
  virtual Result<std::optional<SpotifyVolume>> read_volume() = 0;
  // Every audio session of the app set to the level (held to 0..1) and mute state: true when at least one
  // took them, false when the app has none.
  virtual Result<bool> set_volume(float level, bool muted) = 0;

  // The app's shown top-level windows in the window manager's order. Error "Could not enumerate desktop
  // windows: " and the reason.
  virtual Result<std::vector<AppWindow>> app_windows() = 0;
  // Asks the desktop to open the URI. Error "Spotify is not installed or could not be launched (...)".
  virtual Result<void> open_uri(const std::string& uri) = 0;
  virtual void restore_window(WindowId window) = 0;
  virtual void activate_window(WindowId window) = 0;
  virtual bool is_minimized(WindowId window) = 0;
  virtual bool is_visible(WindowId window) = 0;
  virtual WindowId foreground_window() = 0;

  // One look at the search page inside the window for the query: when the page is `settled` (seen
  // showing the query before), the results are read and the first visible Play control invoked. Errors:
  // the attempt's texts (no results control, results still loading, no Play control, invoke failures).
  virtual Result<SearchStep> search_attempt(WindowId window, const std::string& query, bool settled) = 0;

  // Waits; the fake of the tests only counts.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

}  // namespace nuvel::runtime::spotify_windows
