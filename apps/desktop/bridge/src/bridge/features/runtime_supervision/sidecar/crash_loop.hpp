// The crash-loop guard: the times of the runtime's recent unexpected exits and the block on new launches
// that three of them within two minutes set for five minutes. It lives in memory only, so a restart of the
// desktop program starts with no exits and no block.
//
// Threading: plain values; the supervisor changes and reads them under its state lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "desktop_records/runtime_status.hpp"
#include "support/time_format.hpp"

namespace nuvel::desktop::sidecar {

using UnixMs = util::UnixMs128;

inline constexpr UnixMs kCrashLoopWindowMs = 120000;
inline constexpr std::uint64_t kCrashLoopThreshold = 3;
inline constexpr UnixMs kCrashLoopBackoffMs = 300000;
inline constexpr const char* kCrashLoopRecommendation =
    "Crash loop detected. Rebuild or reinstall Nuvel, then retry after cooldown.";

struct CrashLoopGuard {
  std::deque<UnixMs> recent_exits_ms;  // oldest first
  std::optional<UnixMs> blocked_until_ms;
  std::uint64_t exits_recorded = 0;  // ever, for telling whether an operation counted one

  // Forgets exits older than the window and a block that has ended, then counts an unexpected exit at
  // `now_ms`; the third exit within the window blocks launches (or extends a block in force).
  void record_exit(UnixMs now_ms);
  // The status at `now_ms`; like record_exit it first forgets old exits and an ended block.
  records::CrashLoopStatus status(UnixMs now_ms);

 private:
  void expire(UnixMs now_ms);
};

// The guard's status when nothing can be known about it (a damaged state lock): no exits, no block.
records::CrashLoopStatus empty_crash_loop_status();

}  // namespace nuvel::desktop::sidecar
