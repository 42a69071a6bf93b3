/*
 * Implements the music app's desktop primitives on Linux by translating between the platform
 * services and the small types the tool works with. Playback calls look up the player on the bus
 * afresh, act on it and map the answer; volume and window calls list what the desktop has and keep
 * the entries whose process passes is_spotify_process. Opening a URI and looking at the search
 * page start a child program instead, each on an io_context created for that call and driven by
 * blocking the calling thread. Since no lookup is remembered between calls, the app may appear,
 * restart or vanish at any moment and the next call simply sees the new state.
 */
#include "agent/tools/spotify_windows/linux_music_app.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <thread>
#include <utility>

#include "agent/tools/native_ui/native_ui.hpp"
#include "asio/coroutine_frames.hpp"
#include "platform/audio/app_audio_sessions.hpp"
#include "platform/media_session/media_session.hpp"
#include "platform/process/child_process.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::spotify_windows {
namespace {

namespace asio = boost::asio;
namespace media = platform::media_session;
namespace windows = platform::windows;
using namespace asio::experimental::awaitable_operators;

// Each bus call of a reading or a command; the tool's own limit of 4 seconds bounds the whole.
constexpr std::chrono::milliseconds kBusCallTimeout{1'500};
// An opener still running after this is running the app in the foreground: the URI was handed over.
constexpr std::chrono::milliseconds kOpenerHandOffLimit{5'000};
// Bounds one whole exchange with the UI worker: ui_request builds a fresh worker inside the raced
// operation, so whatever the request spends on starting it counts against these 15 seconds too.
constexpr std::chrono::milliseconds kSearchRequestLimit{15'000};

// Only the first two kinds get a prefix naming what failed; a failed call keeps its bare message.
// The return after the switch serves that kind and also gives a value on paths the compiler cannot
// rule out.
std::string media_error_text(const media::MediaError& error) {
  switch (error.kind) {
    case media::MediaError::Kind::bus_unavailable:
      return NUVEL_SYSTEM_NAME " media sessions are unavailable: " + error.message;
    case media::MediaError::Kind::list_failed:
      return "Could not enumerate " NUVEL_SYSTEM_NAME " media sessions: " + error.message;
    case media::MediaError::Kind::call_failed:
      break;
  }
  return error.message;
}

// The comparison is exact, so any other text, an empty one included, reads as "closed" rather than
// as an error.
std::string status_text(std::string_view mpris_status) {
  if (mpris_status == "Playing") return std::string(kPlaying);
  if (mpris_status == "Paused") return std::string(kPaused);
  if (mpris_status == "Stopped") return std::string(kStopped);
  return "closed";
}

// Blank text is treated as absent, so a player that publishes an empty title gives no title
// instead of an empty one.
std::optional<std::string> present(std::optional<std::string> text) {
  if (!text || util::is_blank(*text)) return std::nullopt;
  return text;
}

// Absent stays absent, a negative value becomes 0 before the unsigned cast (which would otherwise
// wrap to a huge number), and the division drops the remainder: 1'999 microseconds give 1 ms,
// -5'000 give 0.
std::optional<std::uint64_t> milliseconds(std::optional<std::int64_t> microseconds) {
  if (!microseconds) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*microseconds, 0) / 1000);
}

// Blank artist names are skipped before joining, so "A", "" and "B" become "A, B" without a stray
// separator; when none is left, present() turns the empty string into no artist. Toggling has no
// flag of its own in the reading and counts as possible when either playing or pausing is.
PlaybackState state_of(const media::PlayerReading& reading) {
  PlaybackState state;
  state.position_ms = milliseconds(reading.position_us);
  state.duration_ms = milliseconds(reading.length_us);
  state.source_application = reading.bus_name;
  state.playback_status = status_text(reading.playback_status);
  state.title = present(reading.title);
  std::string artists;
  for (const std::string& artist : reading.artists) {
    if (util::is_blank(artist)) continue;
    if (!artists.empty()) artists += ", ";
    artists += artist;
  }
  state.artist = present(std::move(artists));
  state.album = present(reading.album);
  state.can_play = reading.can_play;
  state.can_pause = reading.can_pause;
  state.can_toggle = reading.can_play || reading.can_pause;
  state.can_skip_next = reading.can_go_next;
  state.can_skip_previous = reading.can_go_previous;
  state.can_seek = reading.can_seek;
  return state;
}

// Seek shares the fallback to play only to complete the switch: send_transport_command refuses it
// before calling here, and a new caller must do the same or a seek would start playback.
media::PlayerCommand player_command(MediaCommand command) {
  switch (command) {
    case MediaCommand::pause:
      return media::PlayerCommand::pause;
    case MediaCommand::toggle:
      return media::PlayerCommand::play_pause;
    case MediaCommand::next:
      return media::PlayerCommand::next;
    case MediaCommand::previous:
      return media::PlayerCommand::previous;
    case MediaCommand::play:
    case MediaCommand::seek:
      break;
  }
  return media::PlayerCommand::play;
}

// A player that vanished between the lookup and the command ends up as no_session, the same answer
// the callers give when the lookup finds none.
CommandAnswer answer_of(media::PlayerAnswer answer) {
  switch (answer) {
    case media::PlayerAnswer::accepted:
      return CommandAnswer::accepted;
    case media::PlayerAnswer::refused:
      return CommandAnswer::declined;
    case media::PlayerAnswer::no_player:
      break;
  }
  return CommandAnswer::no_session;
}

// Takes the list by value and filters it in place, keeping the listed order, on which
// read_volume's choice depends. A pid of 0 names no process to check, so such a session is never
// attributed to the app.
std::vector<platform::audio::AppAudioSession> spotify_sessions(
    std::vector<platform::audio::AppAudioSession> all) {
  std::erase_if(all, [](const platform::audio::AppAudioSession& s) {
    return s.pid == 0 || !is_spotify_process(s.pid);
  });
  return all;
}

// Holds two paths that no method changes, which is what lets concurrent calls share one object
// without a lock.
class LinuxMusicApp final : public MusicAppPlatform {
 public:
  LinuxMusicApp(std::filesystem::path uri_opener, std::filesystem::path ui_worker)
      : uri_opener_(std::move(uri_opener)), ui_worker_(std::move(ui_worker)) {}

  // There are two ways to end with nothing: no player was found, or it was found and had gone by
  // the time it was read. Both are a success without a state; only a failing bus call is an error.
  Result<std::optional<PlaybackState>> read_playback_state() override {
    auto player = media::find_player(kPlayerName, kBusCallTimeout);
    if (!player) return fail(media_error_text(player.error()));
    if (!*player) return std::optional<PlaybackState>();
    auto reading = media::read_player(**player, kBusCallTimeout);
    if (!reading) return fail(media_error_text(reading.error()));
    if (!*reading) return std::optional<PlaybackState>();
    return std::optional<PlaybackState>(state_of(**reading));
  }

  Result<CommandAnswer> send_transport_command(MediaCommand command) override {
    // Seeking needs a target position, which this call does not carry, so it is refused before the
    // bus is touched; change_position is the way to do it.
    if (command == MediaCommand::seek) return fail("seek must use the " NUVEL_SYSTEM_NAME " media session");
    auto player = media::find_player(kPlayerName, kBusCallTimeout);
    if (!player) return fail(media_error_text(player.error()));
    if (!*player) return CommandAnswer::no_session;
    auto answer = media::send_command(**player, player_command(command), kBusCallTimeout);
    if (!answer) return fail("Could not send Spotify's media command: " + answer.error().message);
    return answer_of(*answer);
  }

  Result<CommandAnswer> change_position(std::int64_t target_ms) override {
    auto player = media::find_player(kPlayerName, kBusCallTimeout);
    if (!player) return fail(media_error_text(player.error()));
    if (!*player) return CommandAnswer::no_session;
    std::int64_t target_us = 0;
    // The bus side counts in microseconds: 90'000 ms become 90'000'000. A product that does not
    // fit in 64 bits is held at the limit on the target's own side, because signed overflow would
    // be undefined behaviour.
    if (__builtin_mul_overflow(target_ms, std::int64_t{1000}, &target_us))
      target_us =
          target_ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    auto answer = media::move_to(**player, target_us, kBusCallTimeout);
    if (!answer) return fail("Spotify media command failed: " + answer.error().message);
    return answer_of(*answer);
  }

  // An active session wins over an inactive one wherever it stands in the list. Among several
  // active ones the last listed is reported, among inactive ones the first, and an empty list
  // gives nothing rather than a volume of zero.
  Result<std::optional<SpotifyVolume>> read_volume() override {
    NUVEL_TRY(all, platform::audio::system_app_audio_sessions()->list_sessions());
    std::optional<SpotifyVolume> active;
    std::optional<SpotifyVolume> inactive;
    for (const auto& session : spotify_sessions(std::move(all))) {
      const SpotifyVolume volume{static_cast<float>(std::clamp(session.volume.level, 0.0, 1.0)),
                                 session.volume.muted};
      if (session.active)
        active = volume;
      else if (!inactive)
        inactive = volume;
    }
    return active ? active : inactive;
  }

  // Both settings are tried on each session even if the first one fails, and a session counts only
  // when it took both. With two sessions of which one fails, the result is still true; the failure
  // text is returned only when no session took both, and it is the last one seen.
  Result<bool> set_volume(float level, bool muted) override {
    const double held = std::clamp(static_cast<double>(level), 0.0, 1.0);
    const auto sessions = platform::audio::system_app_audio_sessions();
    NUVEL_TRY(all, sessions->list_sessions());
    bool any_set = false;
    std::optional<std::string> last_failure;
    for (const auto& session : spotify_sessions(std::move(all))) {
      const Result<void> levelled = sessions->set_session_level(session.id, held);
      const Result<void> muting = sessions->set_session_muted(session.id, muted);
      if (!levelled) last_failure = levelled.error().message;
      if (!muting) last_failure = muting.error().message;
      any_set = any_set || (levelled && muting);
    }
    if (any_set) return true;
    if (last_failure) return fail("Spotify volume control failed: " + *last_failure);
    return false;
  }

  Result<std::vector<AppWindow>> app_windows() override {
    auto listed = windows::list_windows();
    if (!listed) return fail("Could not enumerate desktop windows: " + listed.error().message);
    std::vector<AppWindow> out;
    // One process may own several windows, so the result can hold more than one entry; the choice
    // among them is left to the caller, which gets the sizes for it.
    for (const windows::WindowInfo& info : *listed)
      if (info.pid != 0 && is_spotify_process(info.pid))
        out.push_back(AppWindow{info.window, info.rect.width, info.rect.height});
    return out;
  }

  // Starts the opener and waits up to kOpenerHandOffLimit for it to end: exit value 0 within that
  // time is success, another value or a signal is an error, and an opener still running counts as
  // success.
  Result<void> open_uri(const std::string& uri) override {
    // The loop, the child and the status are shared rather than local because the wait may go on
    // in a detached thread after this function has returned.
    auto io = std::make_shared<asio::io_context>();
    platform::process::SpawnOptions options;
    options.program = uri_opener_;
    options.arguments = {uri};
    auto spawned = platform::process::ChildProcess::spawn(io->get_executor(), options);
    if (!spawned)
      return fail("Spotify is not installed or could not be launched (" NUVEL_SYSTEM_NAME " error 2).");
    auto child = std::make_shared<platform::process::ChildProcess>(std::move(*spawned));
    auto status = std::make_shared<std::optional<Result<platform::process::ExitStatus>>>();
    asio::co_spawn(
        *io, [child, status]() -> asio::awaitable<void> { status->emplace(co_await child->wait()); },
        asio::detached);
    // Returns as soon as the wait has completed and the loop is out of work, so an opener that
    // ends quickly does not cost the full five seconds.
    io->run_for(kOpenerHandOffLimit);
    if (!*status) {
      // Left to end on its own: killing it could take the app it runs in the foreground with it.
      std::thread([io, child] { io->run(); }).detach();
      return {};
    }
    const Result<platform::process::ExitStatus>& ended = **status;
    if (ended && !ended->signalled && ended->value == 0) return {};
    const int value = ended ? ended->value : 0;
    return fail("Spotify is not installed or could not be launched (" NUVEL_SYSTEM_NAME " error " +
                std::to_string(value) + ").");
  }

  void restore_window(WindowId window) override {
    windows::show_window(window, windows::ShowCommand::restore);
  }
  void activate_window(WindowId window) override { windows::request_activation(window); }
  bool is_minimized(WindowId window) override { return windows::is_minimized(window); }
  bool is_visible(WindowId window) override { return windows::is_viewable(window); }
  WindowId foreground_window() override { return windows::active_window(); }

  // Sends one request to the UI worker and maps its "step" to a SearchStep. The worker's own error
  // text is passed on unchanged; a reply with a missing or mistyped field or an unknown step
  // becomes kInvalidResponse, so a malformed reply is never taken for a Play control that was
  // invoked.
  Result<SearchStep> search_attempt(WindowId window, const std::string& query, bool settled) override {
    char window_text[32];
    // The window travels as hexadecimal text, for example 0x3a00007. The longest 64-bit value
    // needs 2 + 16 characters and the terminator, 19 in all, so the buffer cannot truncate it.
    std::snprintf(window_text, sizeof window_text, "0x%llx", static_cast<unsigned long long>(window));
    json::Value request = json::Object{};
    request.set("operation", "search_play");
    request.set("window_id", std::string(window_text));
    request.set("query", query);
    request.set("settled", settled);
    NUVEL_TRY(result, ui_request(std::move(request)));
    const json::Value* ok = result.find("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
      const json::Value* error = result.find("error");
      return fail(error && error->is_string() ? error->as_string()
                                              : std::string(native_ui::kInvalidResponse));
    }
    const json::Value* data = result.find("data");
    const json::Value* step = data ? data->find("step") : nullptr;
    const std::string text = step && step->is_string() ? step->as_string() : std::string();
    if (text == "invoked") return SearchStep::invoked;
    if (text == "page_settling") return SearchStep::page_settling;
    if (text == "page_not_shown") return SearchStep::page_not_shown;
    return fail(std::string(native_ui::kInvalidResponse));
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // One exchange with a worker of its own, on a loop of this thread; the worker ends with the exchange.
  Result<json::Value> ui_request(json::Value request) {
    asio::io_context io;
    std::optional<tools::ToolOutcome> outcome;
    // Capturing `outcome` and `this` by reference is sound only because io.run() below blocks
    // until the coroutine is done. The worker is a local of the coroutine and is destroyed when it
    // ends.
    auto exchange = [this, &outcome, request = std::move(request)]() -> asio::awaitable<void> {
      std::unique_ptr<computer_use::SessionWorker> worker;
      asio::steady_timer limit(co_await asio::this_coro::executor, kSearchRequestLimit);
      // Whichever side finishes first cancels the other. The timer's result is taken as a tuple so
      // that its error code arrives as a value and not as an exception; index 0 means the worker
      // answered, 1 that the limit passed.
      auto raced = co_await (native_ui::request(worker, ui_worker_, request) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (raced.index() == 0)
        outcome = std::move(std::get<0>(raced));
      else
        outcome = fail(std::string(native_ui::kTimedOut));
    };
    asio::co_spawn(io, std::move(exchange), asio::detached);
    io.run();
    // Still empty when the coroutine ended without storing a result; the check keeps the
    // dereference below valid.
    if (!outcome) return fail(std::string(native_ui::kTimedOut));
    return std::move(*outcome);
  }

  std::filesystem::path uri_opener_;
  std::filesystem::path ui_worker_;
};

}  // namespace

// Only the given name is folded, so kImageName itself must stay in lower case. "Spotify" matches,
// "spotify-helper" does not.
bool is_spotify_image_name(std::string_view file_name) {
  return util::to_lower_ascii(file_name) == kImageName;
}

// Resolves the process's /proc exe link and compares the last path component. A process that has
// ended, or whose link this user may not read, makes readlink fail and counts as not the app.
bool is_spotify_process(pid_t pid) {
  if (pid <= 0) return false;
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  // readlink writes no terminator, so the text is bounded by the returned length and must not be
  // read as a C string.
  const std::string_view path(target, static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  return is_spotify_image_name(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::shared_ptr<MusicAppPlatform> make_linux_music_app(std::filesystem::path uri_opener,
                                                       std::filesystem::path ui_worker) {
  return std::make_shared<LinuxMusicApp>(std::move(uri_opener), std::move(ui_worker));
}

}  // namespace nuvel::runtime::spotify_windows
