// A music app platform for unit tests that behaves like a small player: transport commands and position
// changes act on its state (unless told to refuse, to take no effect or to have no session), volume
// changes act on its audio sessions, and launching through the URI can make a window appear. Every
// operation that would act on the desktop is noted in `calls`, so a test can say that a call had no side
// effect at all. Pauses are counted, not slept; readings can be held, to stand for a service that stalls.
//
// Threading: the tool calls it from pool threads, one operation at a time; the test reads it once the
// call has ended.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/spotify_windows/music_app_platform.hpp"

namespace nuvel::runtime::fakes {

class FakeMusicApp final : public spotify_windows::MusicAppPlatform {
 public:
  using PlaybackState = spotify_windows::PlaybackState;
  using CommandAnswer = spotify_windows::CommandAnswer;

  // The media session; nothing when the app has none.
  std::optional<PlaybackState> state;
  // Readings that fail with this text (all of them while set).
  std::optional<std::string> reading_error;
  // Readings that throw with this text, as a fault in the platform's own code would.
  std::optional<std::string> reading_throws;
  // A stalled media service: every reading waits until the hold is let go (once let go, for good).
  void hold_readings();
  void release_readings();
  // What commands answer; with `effective` false an accepted command changes nothing.
  CommandAnswer answer = CommandAnswer::accepted;
  bool effective = true;
  // Titles that `next` walks through.
  std::vector<std::string> next_titles = {"Second Song"};

  // The audio sessions: none when empty; the first active one (or the first) is read.
  struct Session {
    float level = 0;
    bool muted = false;
    bool active = true;
  };
  std::vector<Session> sessions;
  // A volume set that takes no effect.
  bool volume_ignored = false;

  // The windows, and those that appear once the app is launched.
  std::vector<spotify_windows::AppWindow> windows;
  std::vector<spotify_windows::AppWindow> windows_after_launch;
  std::optional<std::string> launch_error;
  bool minimized = false;
  bool stays_minimized = false;
  bool focus_refused = false;
  // What the looks at the search page give, in order; the last repeats.
  std::deque<Result<spotify_windows::SearchStep>> search_steps;
  // The state the app plays once a Play result was invoked.
  std::optional<PlaybackState> plays_after_search;

  // Everything done that acts on the desktop: "transport pause", "position 0", "volume 0.5 muted",
  // "open_uri spotify:", "restore", "activate", "search".
  std::vector<std::string> calls() const;
  std::size_t readings() const;

  Result<std::optional<PlaybackState>> read_playback_state() override;
  Result<CommandAnswer> send_transport_command(spotify_windows::MediaCommand command) override;
  Result<CommandAnswer> change_position(std::int64_t target_ms) override;
  Result<std::optional<spotify_windows::SpotifyVolume>> read_volume() override;
  Result<bool> set_volume(float level, bool muted) override;
  Result<std::vector<spotify_windows::AppWindow>> app_windows() override;
  Result<void> open_uri(const std::string& uri) override;
  void restore_window(spotify_windows::WindowId window) override;
  void activate_window(spotify_windows::WindowId window) override;
  bool is_minimized(spotify_windows::WindowId window) override;
  bool is_visible(spotify_windows::WindowId window) override;
  spotify_windows::WindowId foreground_window() override;
  Result<spotify_windows::SearchStep> search_attempt(spotify_windows::WindowId window,
                                                     const std::string& query, bool settled) override;
  void pause(std::chrono::milliseconds duration) override;

 private:
  void note(std::string call);
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool readings_held_ = false;
  std::vector<std::string> calls_;
  std::size_t readings_ = 0;
  spotify_windows::WindowId foreground_ = 0;
  bool launched_ = false;
};

}  // namespace nuvel::runtime::fakes
