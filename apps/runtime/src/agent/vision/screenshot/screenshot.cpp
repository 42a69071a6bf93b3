/*
 * Keeps the most recent screen observation and turns normalised pointer coordinates into screen
 * pixels against it. A caller names the observation it looked at, and the point is mapped only if
 * that is still the stored one. The free functions at the end forward to a single process-wide
 * store.
 */
#include "agent/vision/screenshot/screenshot.hpp"

#include <cmath>
#include <limits>

namespace nuvel::runtime::screenshot {
namespace {

constexpr std::string_view kStale = "the referenced screen observation is stale";

// The subtraction makes 1.0 land on the last pixel, 1919 for a width of 1920, and not one beyond
// it. A size of zero gives 0 so that the point stays at the origin.
double last_pixel(std::uint32_t size) { return size == 0 ? 0.0 : static_cast<double>(size) - 1.0; }

bool normalized(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

// The limits are tested before the cast because converting an out-of-range double to an integer is
// undefined behaviour.
std::int32_t to_pixel(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

// With origin_x -1920, width 1920 and x 0.5, the sum is -1920 + 959.5 = -960.5, which rounds to
// -961.
ScreenPoint map_point(const ScreenObservation& observation, double x, double y) {
  return ScreenPoint{to_pixel(observation.origin_x + x * last_pixel(observation.source_width)),
                     to_pixel(observation.origin_y + y * last_pixel(observation.source_height))};
}

// Does nothing when the lock is poisoned; callers that need to know ask available() first.
void ObservationStore::store(ScreenObservation observation) {
  auto guard = mutex_.lock();
  if (!guard.was_poisoned()) latest_ = std::move(observation);
}

void ObservationStore::clear() {
  auto guard = mutex_.lock();
  if (!guard.was_poisoned()) latest_.reset();
}

std::optional<ScreenObservation> ObservationStore::latest() {
  auto guard = mutex_.lock();
  if (guard.was_poisoned()) return std::nullopt;
  return latest_;
}

bool ObservationStore::available() { return !mutex_.lock().was_poisoned(); }

Result<ScreenPoint> ObservationStore::map_normalized_point(std::string_view observation_id, double x,
                                                           double y) {
  if (!normalized(x) || !normalized(y))
    return fail("pointer coordinates must be finite normalized values from 0 to 1");
  // The record is copied under the lock and judged afterwards, so the id and the geometry used
  // belong to the same observation even if another one is stored meanwhile.
  std::optional<ScreenObservation> observation;
  {
    auto guard = mutex_.lock();
    if (guard.was_poisoned()) return fail("screen observation state is unavailable");
    observation = latest_;
  }
  if (!observation) return fail("no fresh screen observation is available");
  if (observation->observation_id != observation_id) return fail(std::string(kStale));
  return map_point(*observation, x, y);
}

ObservationStore& latest_observation() {
  static ObservationStore store;
  return store;
}

void store_latest_observation(ScreenObservation observation) {
  latest_observation().store(std::move(observation));
}

void clear_latest_observation() { latest_observation().clear(); }

Result<ScreenPoint> map_normalized_point(std::string_view observation_id, double x, double y) {
  return latest_observation().map_normalized_point(observation_id, x, y);
}

std::string_view stale_observation_error() { return kStale; }

}  // namespace nuvel::runtime::screenshot
