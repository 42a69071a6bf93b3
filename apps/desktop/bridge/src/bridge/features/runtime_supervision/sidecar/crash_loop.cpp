/*
 * Keeps a sliding window of unexpected exits and derives the launch block from it. Both public
 * calls expire old state first, so the count and the block they go on to use are current for the
 * given time.
 */
#include "bridge/features/runtime_supervision/sidecar/crash_loop.hpp"

namespace nuvel::desktop::sidecar {

void CrashLoopGuard::expire(UnixMs now_ms) {
  // An exit stamped in the future (the clock went back) counts as just now, so it stays in the window.
  while (!recent_exits_ms.empty()) {
    const UnixMs exit = recent_exits_ms.front();
    const UnixMs age = now_ms > exit ? now_ms - exit : 0;
    if (age <= kCrashLoopWindowMs) break;
    recent_exits_ms.pop_front();
  }
  if (blocked_until_ms && now_ms >= *blocked_until_ms) blocked_until_ms.reset();
}

void CrashLoopGuard::record_exit(UnixMs now_ms) {
  expire(now_ms);
  recent_exits_ms.push_back(now_ms);
  ++exits_recorded;
  // With exits at 0, 60000 and 120000 the first has age 120000, which still counts, so the third
  // sets the block to 420000.
  if (recent_exits_ms.size() >= kCrashLoopThreshold) blocked_until_ms = now_ms + kCrashLoopBackoffMs;
}

records::CrashLoopStatus empty_crash_loop_status() {
  records::CrashLoopStatus status;
  status.threshold = kCrashLoopThreshold;
  status.window_ms = kCrashLoopWindowMs;
  status.backoff_ms = kCrashLoopBackoffMs;
  return status;
}

records::CrashLoopStatus CrashLoopGuard::status(UnixMs now_ms) {
  expire(now_ms);
  records::CrashLoopStatus status = empty_crash_loop_status();
  status.exit_count = recent_exits_ms.size();
  if (!recent_exits_ms.empty()) status.last_exit_at_ms = recent_exits_ms.back();
  status.blocked_until_ms = blocked_until_ms;
  // The block outlasts the window: in that example exit_count is 0 at 300000, yet detected stays
  // true until 420000.
  status.detected = status.exit_count >= kCrashLoopThreshold || blocked_until_ms.has_value();
  if (status.detected) status.recommendation = kCrashLoopRecommendation;
  return status;
}

}  // namespace nuvel::desktop::sidecar
