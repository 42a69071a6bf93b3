/*
 * Simulates a music player in memory: a command is first logged through note(), then changes the
 * playback state, the audio sessions or the window flags, and later readings report the result.
 * One mutex guards the log and the simulated state. Since note() takes that non-recursive mutex
 * itself, an operation must call it before locking, or it would deadlock. Logging comes before any
 * refusal, so calls() also holds attempts that failed or changed nothing.
 */
#include "doubles/agent/tools/spotify_windows/fake_music_app.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace nuvel::runtime::fakes {

using namespace spotify_windows;

std::vector<std::string> FakeMusicApp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeMusicApp::readings() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

void FakeMusicApp::note(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakeMusicApp::hold_readings() {
  std::lock_guard lock(mutex_);
  readings_held_ = true;
}

void FakeMusicApp::release_readings() {
  {
    std::lock_guard lock(mutex_);
    readings_held_ = false;
  }
  released_.notify_all();
}

// The reading is counted before it waits, so a test can see through readings() that one has begun
// while it is still held. Waiting releases the mutex, which lets other operations and
// release_readings() proceed. When both are set, reading_throws wins over reading_error.
Result<std::optional<PlaybackState>> FakeMusicApp::read_playback_state() {
  std::unique_lock lock(mutex_);
  ++readings_;
  released_.wait(lock, [this] { return !readings_held_; });
  if (reading_throws) throw std::runtime_error(*reading_throws);
  if (reading_error) return fail(*reading_error);
  return state;
}

Result<CommandAnswer> FakeMusicApp::send_transport_command(MediaCommand command) {
  // Indexed by the enumerator's value, so the names must stay in the order of MediaCommand.
  static constexpr const char* kNames[] = {"play", "pause", "toggle", "next", "previous", "seek"};
  note(std::string("transport ") + kNames[static_cast<int>(command)]);
  std::lock_guard lock(mutex_);
  if (!state) return CommandAnswer::no_session;
  // An accepted command with effective false still answers accepted; only the unchanged state
  // reveals that nothing happened.
  if (answer != CommandAnswer::accepted || !effective) return answer;
  switch (command) {
    case MediaCommand::play:
      state->playback_status = "playing";
      break;
    case MediaCommand::pause:
      state->playback_status = "paused";
      break;
    case MediaCommand::toggle:
      // Any status other than "playing" turns into "playing", so a stopped player starts too.
      state->playback_status = state->playback_status == "playing" ? "paused" : "playing";
      break;
    case MediaCommand::next:
    case MediaCommand::previous:
      // Both directions take from the same list. With one title left, the first skip sets it and
      // the next skip leaves the title as it is.
      if (!next_titles.empty()) {
        state->title = next_titles.front();
        next_titles.erase(next_titles.begin());
      }
      break;
    case MediaCommand::seek:
      break;
  }
  return answer;
}

Result<CommandAnswer> FakeMusicApp::change_position(std::int64_t target_ms) {
  note("position " + std::to_string(target_ms));
  std::lock_guard lock(mutex_);
  if (!state) return CommandAnswer::no_session;
  if (answer == CommandAnswer::accepted && effective)
    state->position_ms = static_cast<std::uint64_t>(target_ms);
  return answer;
}

Result<std::optional<SpotifyVolume>> FakeMusicApp::read_volume() {
  std::lock_guard lock(mutex_);
  // No session is a successful reading without a value, not an error.
  if (sessions.empty()) return std::optional<SpotifyVolume>();
  auto active = std::find_if(sessions.begin(), sessions.end(), [](const Session& s) { return s.active; });
  const Session& read = active != sessions.end() ? *active : sessions.front();
  return std::optional<SpotifyVolume>(SpotifyVolume{read.level, read.muted});
}

Result<bool> FakeMusicApp::set_volume(float level, bool muted) {
  char text[64];
  // The log shows the requested level with two decimals, before clamping: 1.5 is logged as "volume
  // 1.50" but stored as 1.0.
  std::snprintf(text, sizeof text, "volume %.2f%s", static_cast<double>(level), muted ? " muted" : "");
  note(text);
  std::lock_guard lock(mutex_);
  if (sessions.empty()) return false;
  // Every session gets the new level and keeps its active flag. An ignored change still returns
  // true, so only read_volume() can show it.
  if (!volume_ignored)
    for (Session& session : sessions) session = Session{std::clamp(level, 0.0f, 1.0f), muted, session.active};
  return true;
}

Result<std::vector<AppWindow>> FakeMusicApp::app_windows() {
  std::lock_guard lock(mutex_);
  if (!launched_) return windows;
  std::vector<AppWindow> all = windows;
  all.insert(all.end(), windows_after_launch.begin(), windows_after_launch.end());
  return all;
}

Result<void> FakeMusicApp::open_uri(const std::string& uri) {
  note("open_uri " + uri);
  std::lock_guard lock(mutex_);
  // A failed launch leaves launched_ alone, so windows_after_launch does not appear because of it.
  if (launch_error) return fail(*launch_error);
  launched_ = true;
  return {};
}

void FakeMusicApp::restore_window(WindowId) {
  note("restore");
  std::lock_guard lock(mutex_);
  if (!stays_minimized) minimized = false;
}

void FakeMusicApp::activate_window(WindowId window) {
  note("activate");
  std::lock_guard lock(mutex_);
  if (!focus_refused) foreground_ = window;
}

bool FakeMusicApp::is_minimized(WindowId) {
  std::lock_guard lock(mutex_);
  return minimized;
}

bool FakeMusicApp::is_visible(WindowId) { return true; }

WindowId FakeMusicApp::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

Result<SearchStep> FakeMusicApp::search_attempt(WindowId, const std::string& query, bool settled) {
  note("search " + query + (settled ? " settled" : ""));
  std::lock_guard lock(mutex_);
  if (search_steps.empty()) return fail("no search page");
  Result<SearchStep> step = search_steps.front();
  // The last step is kept: with two steps, the first call gives the first and all later calls give
  // the second.
  if (search_steps.size() > 1) search_steps.pop_front();
  // Tests for success before looking at the value, since a scripted step may itself be an error.
  if (step && *step == SearchStep::invoked && plays_after_search) state = plays_after_search;
  return step;
}

void FakeMusicApp::pause(std::chrono::milliseconds) {}

}  // namespace nuvel::runtime::fakes
