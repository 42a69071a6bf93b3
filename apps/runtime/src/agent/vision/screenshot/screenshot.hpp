// The latest screen observation of the process: what the assistant last saw of the desktop, which every
// pointer action names by its id and gives its coordinates against. It is replaced at every capture and
// dropped after every action that may have changed the desktop, so that input always follows a fresh look.
//
// Threading: one process-wide record behind a lock, touched from the tool tasks of the agent thread and
// from blocking workers; the lock is held only to copy, store or drop the record. A lock left poisoned (a
// holder failed while holding it) reads as unavailable from then on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::screenshot {

struct ScreenObservation {
  std::string observation_id;
  std::int32_t origin_x = 0;  // the captured display's top-left corner in screen pixels
  std::int32_t origin_y = 0;
  std::uint32_t source_width = 0;  // the captured display's size before any scaling of the image
  std::uint32_t source_height = 0;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// A screen coordinate: rounded half away from zero, held to the signed 32-bit range, NaN as 0.
std::int32_t to_pixel(double value);

// The screen pixel of a normalised point (0..1 on each axis, 0 the first pixel and 1 the last) of the
// observation: rounded half away from zero and held to the signed 32-bit range.
ScreenPoint map_point(const ScreenObservation& observation, double x, double y);

class ObservationStore {
 public:
  void store(ScreenObservation observation);
  void clear();
  // The screen point of a normalised point of the named observation. Errors: "pointer coordinates must be
  // finite normalized values from 0 to 1", "screen observation state is unavailable", "no fresh screen
  // observation is available", "the referenced screen observation is stale".
  Result<ScreenPoint> map_normalized_point(std::string_view observation_id, double x, double y);
  // A copy of the stored observation; nothing when there is none or the state is unavailable.
  std::optional<ScreenObservation> latest();
  // False once the lock is poisoned.
  bool available();

 private:
  friend struct ObservationStoreTestAccess;
  util::PoisonMutex mutex_;
  std::optional<ScreenObservation> latest_;
};

// The process-wide record and its operations.
ObservationStore& latest_observation();
void store_latest_observation(ScreenObservation observation);
void clear_latest_observation();
Result<ScreenPoint> map_normalized_point(std::string_view observation_id, double x, double y);
std::string_view stale_observation_error();

}  // namespace nuvel::runtime::screenshot
