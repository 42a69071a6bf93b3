/*
 * Turns one tool call into a screenshot result: the arguments are checked, an optional fixed delay
 * runs, then frames are sampled until the wait mode is satisfied or the settle timeout runs out. A
 * sample is reduced to a small grey thumbnail, which is held against the baseline copied at the
 * start to detect change and against the sample before it to detect stability. The last frame
 * sampled is the one returned, whether or not the condition was met. On the way out the call
 * replaces the baseline, then the remembered input target, then the latest observation, whose id
 * goes into the result.
 */
#include "agent/vision/screenshot/screen_observe.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <utility>

#include "agent/vision/image_codec.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "asio/coroutine_frames.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/poison_mutex.hpp"
#include "support/system_words.hpp"

namespace nuvel::runtime::screenshot {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// parse_observe_args rejects a key that is not listed here, so a new argument has to be added to
// this array as well as parsed.
constexpr std::array<std::string_view, 4> kArgumentKeys = {"target", "wait_ms", "wait_until",
                                                           "settle_timeout_ms"};
constexpr std::string_view kInvalidArguments = "screen_observe contains invalid target or wait arguments";

// The settle thumbnail of the last frame a successful observation returned; never emptied.
struct VisualBaseline {
  util::PoisonMutex mutex;
  std::optional<Thumbnail> thumbnail;
};

VisualBaseline& visual_baseline() {
  static VisualBaseline baseline;
  return baseline;
}

// A JSON integer without sign or fraction.
std::optional<std::uint64_t> unsigned_integer(const json::Value* value) {
  if (value == nullptr || value->kind() != json::Value::Kind::unsigned_int) return std::nullopt;
  return value->as_u64();
}

// Suspends the coroutine instead of blocking the thread, so other work on the same executor goes
// on during the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// The switch has no default, which lets the compiler warn when a new mode is not handled; the
// return after it serves only values outside the enumeration.
bool condition_met(WaitMode mode, bool changed, bool stable) {
  switch (mode) {
    case WaitMode::immediate:
      return true;
    case WaitMode::changed:
      return changed;
    case WaitMode::stable:
      return stable;
    case WaitMode::changed_then_stable:
      return changed && stable;
  }
  return true;
}

}  // namespace

std::string_view wait_mode_name(WaitMode mode) {
  switch (mode) {
    case WaitMode::immediate:
      return "immediate";
    case WaitMode::changed:
      return "changed";
    case WaitMode::stable:
      return "stable";
    case WaitMode::changed_then_stable:
      return "changed_then_stable";
  }
  return "immediate";
}

// Checks keys first, then values. The wait_until result is used only for its error here;
// observe_screen parses it again to obtain the value.
Result<void> parse_observe_args(const json::Value& arguments) {
  if (!arguments.is_object()) return fail("screen_observe arguments must be an object");
  for (const auto& [key, value] : arguments.as_object()) {
    (void)value;
    if (std::find(kArgumentKeys.begin(), kArgumentKeys.end(), key) == kArgumentKeys.end())
      return fail(std::string(kInvalidArguments));
  }
  const json::Value* target = arguments.find("target");
  if (target != nullptr && !(target->is_string() && target->as_string() == "selected_display"))
    return fail(std::string(kInvalidArguments));
  const json::Value* wait_ms = arguments.find("wait_ms");
  if (wait_ms != nullptr) {
    const std::optional<std::uint64_t> ms = unsigned_integer(wait_ms);
    // The comparison is made in 64-bit unsigned form, before any conversion to milliseconds, so a
    // huge number cannot wrap into the range. Both 0 and 30000 pass.
    if (!ms || *ms > static_cast<std::uint64_t>(kMaxWaitBeforeCapture.count()))
      return fail(std::string(kInvalidArguments));
  }
  Result<WaitUntil> wait = parse_wait_until(arguments);
  if (!wait) return wait.error();
  return {};
}

Result<WaitUntil> parse_wait_until(const json::Value& arguments) {
  WaitUntil wait;
  const json::Value* mode = arguments.find("wait_until");
  if (mode != nullptr && mode->is_string()) {
    const std::string& text = mode->as_string();
    bool known = false;
    // Matching against wait_mode_name keeps the accepted words and the reported mode the same. A
    // new mode must be added to this list too, or its word is refused.
    for (WaitMode candidate :
         {WaitMode::immediate, WaitMode::changed, WaitMode::stable, WaitMode::changed_then_stable})
      if (text == wait_mode_name(candidate)) {
        wait.mode = candidate;
        known = true;
      }
    if (!known) return fail("screen_observe wait_until is invalid");
  }
  const json::Value* timeout = arguments.find("settle_timeout_ms");
  if (timeout != nullptr) {
    const std::optional<std::uint64_t> ms = unsigned_integer(timeout);
    if (!ms || *ms < static_cast<std::uint64_t>(kMinSettleTimeout.count()) ||
        *ms > static_cast<std::uint64_t>(kMaxSettleTimeout.count()))
      return fail("screen_observe settle_timeout_ms must be 500 to 30000");
    wait.settle_timeout = std::chrono::milliseconds(*ms);
  }
  return wait;
}

Result<Thumbnail> settle_thumbnail(std::string_view jpeg) {
  auto decoded = vision::decode_image(jpeg);
  if (!decoded) return fail("could not decode local settle frame: " + decoded.error().message);
  auto resized = vision::resize_pixels(decoded->pixels.data(), {decoded->width, decoded->height}, 3,
                                       {kThumbnailSide, kThumbnailSide});
  if (!resized) return fail("could not decode local settle frame: " + resized.error().message);
  Thumbnail grey;
  grey.reserve(kThumbnailSide * kThumbnailSide);
  for (std::size_t i = 0; i + 2 < resized->size(); i += 3) {
    // The weights add up to 1000 and the 500 rounds to nearest. White gives (255000 + 500) / 1000
    // = 255, so the result fits a byte; pure red gives (76245 + 500) / 1000 = 76.
    const unsigned luma =
        (299u * (*resized)[i] + 587u * (*resized)[i + 1] + 114u * (*resized)[i + 2] + 500u) / 1000u;
    grey.push_back(static_cast<std::uint8_t>(luma));
  }
  return grey;
}

// Needs equal, non-empty inputs: the loop indexes b by the length of a, and the sum is divided by
// that length. Both callers check this first. If 64 of 256 cells differ by 16, the sum is 1024 and
// the result 4.0, just enough to count as changed.
double difference(const Thumbnail& a, const Thumbnail& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(a.size());
}

bool changed_from(const Thumbnail& current, const std::optional<Thumbnail>& baseline) {
  if (!baseline || baseline->size() != current.size() || current.empty()) return true;
  return difference(current, *baseline) >= kChangedDifference;
}

// Where there is nothing to compare, this answers false while changed_from answers true, so a
// first frame can count as changed but never as stable. A total difference of 384 over 256 cells
// is 1.5 and still stable.
bool stable_since(const Thumbnail& current, const std::optional<Thumbnail>& previous) {
  if (!previous || previous->size() != current.size() || current.empty()) return false;
  return difference(current, *previous) <= kStableDifference;
}

// Reduces the observation id to a presence flag and the image to another. A result without data,
// such as a failure, still yields the full set of keys, since the lookups then go to an empty
// value.
json::Value summarize_result_for_trace(const json::Value& result) {
  const json::Value* data = result.find("data");
  const json::Value* id = data != nullptr ? data->find("observation_id") : nullptr;
  const json::Value no_data;
  const json::Value& fields = data != nullptr ? *data : no_data;
  json::Value summary = json::Object{};
  summary.set("ok", result.member_or_null("ok"));
  summary.set("code", result.member_or_null("code"));
  summary.set("status", fields.member_or_null("status"));
  summary.set("observation_id_present", id != nullptr && id->is_string() && !id->as_string().empty());
  for (const char* key :
       {"source_width", "source_height", "encoded_width", "encoded_height", "foreground_window_id"})
    summary.set(key, fields.member_or_null(key));
  summary.set("has_visual", data != nullptr && data->find("_nuvel_image") != nullptr);
  return summary;
}

ObservationSources system_observation_sources() {
  ObservationSources sources;
  sources.start_worker = [] { return screen::spawn_screen_thread(); };
  sources.foreground_window = [] { return platform::windows::active_window(); };
  return sources;
}

// Samples at least once, even in immediate mode. Running out of time is not an error: the result
// is still ok and only its settle outcome says "timeout".
asio::awaitable<tools::ToolOutcome> capture_observation(const ObservationSources& sources, WaitUntil wait) {
  Result<screen::ScreenWorker> worker = sources.start_worker();
  if (!worker) co_return fail("could not start desktop screenshot capture: " + worker.error().message);

  std::optional<Thumbnail> baseline;
  {
    // The block releases the lock before the first co_await below. Held across a suspension, it
    // would shut out every other user of the baseline for the whole wait.
    auto guard = visual_baseline().mutex.lock();
    if (guard.was_poisoned()) co_return fail("screen visual state is unavailable");
    baseline = visual_baseline().thumbnail;
  }
  // Without a baseline there is nothing to wait for, so the first observation counts as changed
  // from the start.
  bool changed = !baseline.has_value();
  std::optional<Thumbnail> previous;
  std::uint64_t samples = 0;
  const Clock::time_point started = Clock::now();
  bool met = false;
  screen::ScreenFrame frame;
  Thumbnail thumbnail;
  for (;;) {
    NUVEL_CO_TRY(requested, co_await worker->request_frame());
    frame = std::move(requested);
    NUVEL_CO_TRY(made, settle_thumbnail(frame.jpeg));
    thumbnail = std::move(made);
    ++samples;
    // Change is latched: a screen that differs by 6.0 in one sample and returns to the baseline in
    // the next still counts as changed. In changed_then_stable mode, a first sample at 6.0 sets
    // the flag, and a second within 1.5 of the first meets the condition.
    changed = changed || changed_from(thumbnail, baseline);
    const bool stable = stable_since(thumbnail, previous);
    met = condition_met(wait.mode, changed, stable);
    // The timeout is tested only after a sample, so a call can overrun it by a pause and a
    // capture. With a 500 ms timeout and the default 500 ms pause, the second sample is the last
    // at the latest.
    if (met || Clock::now() - started >= wait.settle_timeout) break;
    previous = thumbnail;
    co_await sleep_for(sources.sample_pause);
  }
  // Covers sampling and pauses, but neither the wait_ms delay nor the start of the worker, which
  // both come before the clock is read.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  {
    auto guard = visual_baseline().mutex.lock();
    if (guard.was_poisoned()) co_return fail("screen visual state is unavailable");
    visual_baseline().thumbnail = thumbnail;
  }
  // Hashes the grey thumbnail rather than the JPEG, so frames that reduce to the same 256 bytes
  // share a fingerprint even if their fine detail differs.
  const std::string fingerprint =
      util::sha256_hex(std::string_view(reinterpret_cast<const char*>(thumbnail.data()), thumbnail.size()));
  // A new id is drawn for each observation, even for an identical picture, so an action that
  // quotes an earlier id is recognised as stale.
  const std::string observation_id = boost::uuids::to_string(boost::uuids::random_generator()());
  const std::optional<std::string> foreground =
      direct_tools::remember_input_target(sources.foreground_window());
  {
    ObservationStore& store = latest_observation();
    // ObservationStore::store drops the record silently when its lock is poisoned. Without this
    // check the caller would receive an id that no pointer action could use.
    if (!store.available()) co_return fail("screen observation state is unavailable");
    store.store(ScreenObservation{observation_id, frame.origin_x, frame.origin_y, frame.source_width,
                                  frame.source_height});
  }

  // Source pixels per image pixel. A 1920-pixel-wide display encoded at 1280 gives 1.5, so image
  // column 640 maps to origin_x + 960.
  const double scale_x = static_cast<double>(frame.source_width) / static_cast<double>(frame.encoded_width);
  const double scale_y = static_cast<double>(frame.source_height) / static_cast<double>(frame.encoded_height);
  json::Value image = json::Object{};
  image.set("mime_type", "image/jpeg");
  image.set("base64", util::base64_encode(frame.jpeg));
  image.set("width", frame.encoded_width);
  image.set("height", frame.encoded_height);
  json::Value data = json::Object{};
  // The image and the data carry the same mapping numbers. This must run before the image is moved
  // into the data below.
  for (json::Value* target : {&image, &data}) {
    target->set("source_width", frame.source_width);
    target->set("source_height", frame.source_height);
    target->set("origin_x", frame.origin_x);
    target->set("origin_y", frame.origin_y);
    target->set("scale_x", scale_x);
    target->set("scale_y", scale_y);
  }
  data.set("status", "observed");
  data.set("effect", "none");
  data.set("scope", "desktop");
  data.set("observation_id", observation_id);
  data.set("encoded_width", frame.encoded_width);
  data.set("encoded_height", frame.encoded_height);
  data.set("coordinate_mapping",
           "screen_x = origin_x + encoded_x * scale_x; screen_y = origin_y + encoded_y * scale_y");
  data.set("foreground_window_id", foreground ? json::Value(*foreground) : json::Value());
  data.set("visual_fingerprint", fingerprint);
  json::Value settle = json::Object{};
  settle.set("mode", wait_mode_name(wait.mode));
  settle.set("outcome", met ? "condition_met" : "timeout");
  settle.set("elapsed_ms", static_cast<std::uint64_t>(elapsed.count()));
  settle.set("samples", samples);
  data.set("settle", std::move(settle));
  data.set("_nuvel_image", std::move(image));
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("summary", "Captured a fresh image of the selected " NUVEL_SYSTEM_NAME " display.");
  result.set("data", std::move(data));
  co_return result;
}

// Takes the arguments by value so that they live in the coroutine across its suspensions; sources
// is a reference and must outlive the call.
asio::awaitable<tools::ToolOutcome> observe_screen(const ObservationSources& sources, json::Value arguments) {
  const Result<void> checked = parse_observe_args(arguments);
  if (!checked) co_return checked.error();
  NUVEL_CO_TRY(wait, parse_wait_until(arguments));
  // After the checks above, an empty value can only mean that wait_ms was left out.
  const std::optional<std::uint64_t> wait_ms = unsigned_integer(arguments.find("wait_ms"));
  if (wait_ms && *wait_ms > 0) co_await sleep_for(std::chrono::milliseconds(*wait_ms));
  co_return co_await capture_observation(sources, wait);
}

}  // namespace nuvel::runtime::screenshot
