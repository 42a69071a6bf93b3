/*
 * Keeps at most one capture worker in a mutex-guarded slot and turns what it delivers into
 * VisionFrame values. A user turn runs through capture_turn_frame: the sharing switch and the idle
 * timer are checked, ensure_source supplies the worker, capture awaits one frame, and the frame is
 * fitted to the image limit. prepare_session opens and captures the same way but only logs the
 * outcome. Callers hold the worker by shared pointer, so the slot can be emptied or refilled while
 * a capture is still waiting.
 */
#include "agent/vision/vision_workers.hpp"

#include <fmt/format.h>

#include <chrono>

#include "support/log.hpp"

namespace nuvel::runtime::vision {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::vision";
constexpr std::string_view kSharingDisabled = "screen/camera sharing is disabled in local settings";
constexpr std::string_view kSharingIdle = "screen/camera sharing auto-disabled after idle timeout";

using Clock = std::chrono::steady_clock;

// Cuts to whole milliseconds, so 1999 microseconds gives 1. The clock is steady, so the difference
// is never negative and the cast to unsigned cannot wrap.
std::uint64_t whole_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// The coroutine works on worker_ in place, so this object must outlive it; VisionWorkers::capture
// sees to that with its own reference.
asio::awaitable<Result<VisionFrame>> VisionWorker::request_frame() const {
  if (const auto* screen_worker = std::get_if<screen::ScreenWorker>(&worker_)) {
    NUVEL_CO_TRY(frame, co_await screen_worker->request_frame());
    co_return VisionFrame{std::move(frame.jpeg), frame.encoded_width, frame.encoded_height};
  }
  // The variant has two alternatives and the screen was ruled out above, so this get finds the
  // camera.
  NUVEL_CO_TRY(frame, co_await std::get<camera::CameraWorker>(worker_).request_frame());
  co_return VisionFrame{std::move(frame.jpeg), frame.width, frame.height};
}

// A switch is not rolled back: with the screen open and the camera asked for, the screen worker is
// let go first, and if the camera then fails to open, the slot stays empty and the next call opens
// from scratch.
asio::awaitable<Result<std::shared_ptr<VisionWorker>>> VisionWorkers::ensure_source(
    vision_control::VisionSource source) {
  // No suspension from here to the end, so the lock is never held across a wait of the runtime.
  std::lock_guard lock(mutex_);
  // Only the source is compared, not whether the worker still delivers frames. A failing worker
  // must be taken out of the slot, as capture_turn_frame does, before a new one is opened here.
  if (worker_ && worker_->source() == source) co_return worker_;
  if (worker_) {
    logging::log_info(
        kLogTarget,
        fmt::format("Vision source changed from {} to {}; releasing old source before "
                    "opening replacement",
                    vision_control::source_word(worker_->source()), vision_control::source_word(source)));
    // A capture still in flight keeps the old worker until it is answered; nothing waits for that.
    worker_.reset();
  }
  if (source == vision_control::VisionSource::screen) {
    auto opened = screen::spawn_screen_thread(devices_.screen, devices_.reply_deadline);
    if (!opened) co_return fail("screen capture unavailable: " + opened.error().message);
    logging::log_info(kLogTarget, "Screen capture started (vision = primary monitor)");
    worker_ = std::make_shared<VisionWorker>(std::move(*opened));
  } else {
    auto opened = camera::spawn_camera_thread(devices_.camera, devices_.reply_deadline);
    if (!opened) co_return fail("camera unavailable: " + opened.error().message);
    logging::log_info(kLogTarget, "Camera opened (vision = webcam)");
    worker_ = std::make_shared<VisionWorker>(std::move(*opened));
  }
  co_return worker_;
}

asio::awaitable<Result<VisionFrame>> VisionWorkers::capture(const std::shared_ptr<VisionWorker>& worker) {
  // The reference held here keeps the worker alive for this capture even if the slot lets it go meanwhile:
  // `worker` may name that slot, so the copy is the point.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  std::shared_ptr<VisionWorker> held = worker;
  co_return co_await held->request_frame();
}

asio::awaitable<void> VisionWorkers::release() {
  // Declared outside the locked block so that, if this is the last reference, the worker is
  // destroyed after the mutex is free again.
  std::shared_ptr<VisionWorker> released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(worker_);
  }
  if (released) {
    logging::log_info(kLogTarget, fmt::format("Realtime vision released {} capture source",
                                              vision_control::source_word(released->source())));
  }
  co_return;
}

asio::awaitable<void> VisionWorkers::release_if_current(const std::shared_ptr<VisionWorker>& worker) {
  std::shared_ptr<VisionWorker> released;
  {
    std::lock_guard lock(mutex_);
    // Identity is compared, not the source: if worker A fails after the slot was refilled with
    // worker B, B stays, even when both capture the same source.
    if (worker_ && worker_ == worker) released = std::move(worker_);
  }
  co_return;
}

std::optional<vision_control::VisionSource> VisionWorkers::open_source() {
  std::lock_guard lock(mutex_);
  if (!worker_) return std::nullopt;
  return worker_->source();
}

asio::awaitable<void> prepare_session(vision_control::VisionState snapshot, bool vision_default_on,
                                      VisionWorkers& workers) {
  const std::string_view word = vision_control::source_word(snapshot.source);
  logging::log_info(kLogTarget, fmt::format("Vision: {} ({})", snapshot.enabled ? "ON" : "off", word));
  // Both switches must be on before a device is touched. After a successful self-test the worker
  // stays in the slot, so a first turn with the same source reuses it.
  if (!vision_default_on || !snapshot.enabled) co_return;
  auto worker = co_await workers.ensure_source(snapshot.source);
  if (!worker) {
    logging::log_warn(kLogTarget, fmt::format("{} self-test failed: {}", word, worker.error().message));
    co_return;
  }
  auto frame = co_await workers.capture(*worker);
  if (!frame) {
    logging::log_warn(kLogTarget, fmt::format("{} self-test failed: {}", word, frame.error().message));
    co_return;
  }
  logging::log_info(kLogTarget, fmt::format("{} self-test: {} JPEG bytes", word, frame->jpeg.size()));
}

asio::awaitable<Result<VisionFrame>> capture_turn_frame(vision_control::VisionControl& control,
                                                        vision_control::VisionActivity& activity,
                                                        VisionWorkers& workers, std::uint64_t image_limit) {
  if (!control.snapshot().enabled) co_return fail(std::string(kSharingDisabled));
  // The idle text is given once: this turn switches sharing off, so the next one stops at the
  // check above with the disabled text unless sharing was turned on again.
  if (activity.idle_expired()) {
    control.set_enabled(false);
    co_return fail(std::string(kSharingIdle));
  }
  // Read once for the rest of the turn, so the worker and the logged word agree even if the
  // setting changes during a wait.
  const vision_control::VisionSource source = control.snapshot().source;
  const std::string_view word = vision_control::source_word(source);
  NUVEL_CO_TRY(worker, co_await workers.ensure_source(source));

  const auto capture_start = Clock::now();
  // The error is handled by hand because the worker has to leave the slot before the error is
  // returned.
  auto frame = co_await workers.capture(worker);
  if (!frame) {
    co_await workers.release_if_current(worker);
    co_return frame.error();
  }
  const std::uint64_t capture_ms = whole_ms_since(capture_start);

  const auto fit_start = Clock::now();
  // A fitting error returns without releasing the worker, which did deliver its frame.
  NUVEL_CO_TRY(fitted, fit_frame_to_backend_limit(std::move(*frame), image_limit));
  const std::uint64_t fit_ms = whole_ms_since(fit_start);

  // Fitting that took under one millisecond counts as 0 and gets no line here.
  if (fit_ms != 0) {
    logging::log_debug(kLogTarget, fmt::format("vision_capture_limit source={} bytes={} fit_ms={}", word,
                                               fitted.jpeg.size(), fit_ms));
  }
  logging::log_debug(kLogTarget,
                     fmt::format("vision_capture_perf source={} bytes={} capture_ms={} fit_ms={} "
                                 "total_ms={}",
                                 word, fitted.jpeg.size(), capture_ms, fit_ms, capture_ms + fit_ms));
  co_return std::move(fitted);
}

}  // namespace nuvel::runtime::vision
