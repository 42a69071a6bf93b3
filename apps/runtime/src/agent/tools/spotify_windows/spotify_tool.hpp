// The music app tool `spotify_control`: the argument checks, then the action through the platform's
// primitives, each blocking one run on the pool for blocking work (the media-state reading and the two
// kinds of commands within 4 seconds), the effect of a command read back and compared, and one outcome
// object. Readings, volume changes and transport commands never start the app; opening, focusing and
// search-and-play may. Every argument of the action is checked before anything acts on the desktop.
//
// The outcome object is {action, data, method, status, summary}. The statuses "failed", "unsupported" and
// "not_available" are no success: their outcome also carries "ok": false, "error" (the summary) and
// "code" ("spotify_" and the status), so the backend sees them as failures.
//
// Threading: run_spotify_tool runs on the agent thread's io_context and completes there; a limited run
// that passes its limit is left to end on its pool thread, and its late result is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "agent/tools/spotify_windows/music_app_platform.hpp"
#include "agent/tools/tool_layer.hpp"
#include "support/json.hpp"

namespace nuvel::runtime::spotify_windows {

inline constexpr std::chrono::milliseconds kWorkerLimit{4'000};
inline constexpr int kCommandVerifyRounds = 4;
inline constexpr int kSearchVerifyRounds = 8;
inline constexpr std::uint64_t kAlreadyThereMs = 1'000;
inline constexpr double kVolumeTolerance = 0.011;

// The pauses between read-backs, and the limit of a limited run, shortened by unit tests.
struct VerifyPauses {
  std::chrono::milliseconds command{250};
  std::chrono::milliseconds search{375};
  std::chrono::milliseconds worker_limit = kWorkerLimit;
};

boost::asio::awaitable<tools::ToolOutcome> run_spotify_tool(std::shared_ptr<MusicAppPlatform> platform,
                                                            json::Value arguments, VerifyPauses pauses = {});

}  // namespace nuvel::runtime::spotify_windows
