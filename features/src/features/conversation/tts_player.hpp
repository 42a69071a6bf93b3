// The voice reply player: plays one downloaded reply at a time (voice_cache.hpp) on the configured speaker
// or the default output, on one long-lived worker thread "nuvel-tts-play", and meters its loudness every
// 20 ms of audio into a mouth-open value that the controller copies to the character. Every new request
// supersedes the older ones, and a superseded request never changes the visible state. Every voice file
// that reaches the player, played or not, is deleted from the cache once it is no longer needed.
//
// Threading: every operation may be called from any thread. The request operations (begin, play, cancel,
// stop, shut down) are serialised by the request lock, which is taken before the state lock; the worker
// and the meter (on the audio output's thread) take only the state lock, and the worker never holds it
// while it opens files, devices or streams. status_snapshot holds the state lock only to copy five fields.
// A TtsPlayer is a cheap handle; the worker ends when it is shut down or when every handle is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "features/conversation/tts_status.hpp"
#include "platform/audio/audio_endpoints.hpp"
#include "support/named_thread.hpp"
#include "support/result.hpp"

namespace nuvel::conversation {

inline constexpr util::ThreadName kWorkerThreadName{"nuvel-tts-play"};
inline constexpr std::string_view kWorkerUnavailable = "Voice playback worker is unavailable";
inline constexpr std::string_view kWorkerDisconnected = "Voice playback worker disconnected";
inline constexpr std::string_view kSuperseded = "Voice playback was superseded by a newer request";
inline constexpr std::string_view kShutdownLate = "Voice playback worker did not stop within its deadline";
inline constexpr std::chrono::milliseconds kShutdownDeadline{500};
// While a reply plays, how often the worker looks whether its audio has ended; with nothing to play it
// sleeps until a command comes.
inline constexpr std::chrono::milliseconds kCommandWait{20};

struct PlayerShared;

struct TtsPlayer {
  std::shared_ptr<PlayerShared> shared;
};

// Where the worker gets its output devices; the system's sound server unless a test gives its own.
using EndpointsSource = std::function<std::shared_ptr<platform::audio::AudioEndpoints>()>;

// Starts the worker. Never fails: a worker that cannot start leaves the player failed with
// "Could not start voice playback worker: " + why, and every request fails with kWorkerUnavailable.
TtsPlayer start_player(EndpointsSource endpoints = platform::audio::system_audio_endpoints);

TtsStatus status_snapshot(const TtsPlayer& player);
// A new current request (loading); whatever plays stops now.
Result<std::uint64_t> begin_request(const TtsPlayer& player);
// Hands the downloaded file to the worker when the request is still current; otherwise deletes it and
// fails with kSuperseded. How playback goes is seen in the status.
Result<void> play_downloaded(const TtsPlayer& player, std::uint64_t request_id,
                             const std::filesystem::path& cache_root, const std::filesystem::path& file,
                             std::optional<std::string> speaker);
// Ends the request when it is still current (idle, stopped); nothing when a newer one is current.
Result<std::optional<TtsStatus>> cancel_request(const TtsPlayer& player, std::uint64_t request_id);
// Ends whatever request is current and stops the sound.
Result<TtsStatus> stop_playback(const TtsPlayer& player);
// Stops the worker, waiting at most kShutdownDeadline for it to confirm.
Result<void> shutdown_player(const TtsPlayer& player);

// The successor of a request id: +1, with the largest value followed by 1 (never 0).
std::uint64_t next_request_id(std::uint64_t id);

// The smoothed meter: one 20 ms window of samples gives the next level.
struct MouthMeter {
  std::uint64_t window = 1;
  std::uint64_t count = 0;
  double sum_squares = 0;
  float level = 0;

  // Samples per window for the rate and channel count (at least 1).
  static std::uint64_t window_for(std::uint32_t sample_rate, std::uint16_t channels);
  // Takes one sample; the new level when it closed a window.
  std::optional<float> take(std::int16_t sample);
};

}  // namespace nuvel::conversation
