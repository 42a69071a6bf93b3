// The desktop observation state: normalised pointer coordinates through the latest screen observation,
// and the keyboard input target, with their poisoned locks reading as unavailable.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "poisoned_lock.hpp"

namespace nuvel::runtime {

namespace screenshot {
// Tests two stores of desktop state: ObservationStore keeps the latest screen observation and maps
// points between 0 and 1 to its pixels, and InputTargetStore remembers one window handle. Storing
// an observation replaces the one before, and clearing forgets it. The access structs sit in the
// stores' own namespaces and reach mutex_ so that a test can poison it; from then on the store
// reads as unavailable, and clearing it does not bring it back.
struct ObservationStoreTestAccess {
  static void poison(ObservationStore& store) { test_support::poison(store.mutex_); }
};
}  // namespace screenshot

namespace direct_tools {
struct InputTargetStoreTestAccess {
  static void poison(InputTargetStore& store) { test_support::poison(store.mutex_); }
};
}  // namespace direct_tools

namespace {

using screenshot::ObservationStore;
using screenshot::ScreenObservation;
using screenshot::ScreenPoint;

// Lies left of the origin, so its pixels run from -1920 to -1 across and from 0 to 1079 down.
const ScreenObservation kLeftMonitor{"obs-1", -1920, 0, 1920, 1080};

TEST(ObservationStateTest, NormalisedPointsMapToThePixelsOfTheObservedDisplay) {
  struct Case {
    double x, y;
    ScreenPoint point;
  };
  // The span is the size less one, so that 1 means the last pixel: -1920 + 1919 = -1 across. Half
  // of it gives -1920 + 959.5 = -960.5.
  const std::vector<Case> cases = {
      {0, 0, {-1920, 0}},
      {1, 1, {-1, 1079}},
      {0.5, 0.5, {-961, 540}},  // -960.5 and 539.5 rounded half away from zero
  };
  ObservationStore store;
  store.store(kLeftMonitor);
  for (const Case& c : cases) {
    auto mapped = store.map_normalized_point("obs-1", c.x, c.y);
    ASSERT_TRUE(mapped) << c.x << "," << c.y;
    EXPECT_EQ(*mapped, c.point) << c.x << "," << c.y;
  }
  EXPECT_EQ(screenshot::map_point(ScreenObservation{"o", 10, 20, 0, 0}, 1, 1), (ScreenPoint{10, 20}))
      << "an empty display has one pixel row and column";
  // The last column would be the largest 32-bit value plus 99, so the sum has to be clamped before
  // it is narrowed.
  EXPECT_EQ(screenshot::map_point(ScreenObservation{"o", std::numeric_limits<std::int32_t>::max(), 0, 100, 1},
                                  1, 0),
            (ScreenPoint{std::numeric_limits<std::int32_t>::max(), 0}))
      << "held to the 32-bit range";
}

TEST(ObservationStateTest, APointNeedsValidCoordinatesAndTheFreshObservation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string coordinates = "pointer coordinates must be finite normalized values from 0 to 1";
  ObservationStore store;
  // Coordinates are checked before the observation is looked up: the NaN row gets the coordinates
  // message although nothing has been stored yet.
  const std::vector<std::tuple<std::string, double, double, std::string>> before_any = {
      {"obs-1", 0.5, 0.5, "no fresh screen observation is available"},
      {"obs-1", nan, 0.5, coordinates},
  };
  for (const auto& [id, x, y, error] : before_any) {
    auto mapped = store.map_normalized_point(id, x, y);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message, error);
  }
  store.store(kLeftMonitor);
  // Replaces obs-1, which is stale from here on even though its id was valid a moment ago. Ids are
  // compared with their letter case, so OBS-2 counts as stale too.
  store.store(ScreenObservation{"obs-2", 0, 0, 100, 100});
  const std::vector<std::tuple<std::string, double, double, std::string>> cases = {
      {"obs-2", -0.01, 0, coordinates},
      {"obs-2", 0, 1.0001, coordinates},
      {"obs-2", std::numeric_limits<double>::infinity(), 0, coordinates},
      {"obs-1", 0.5, 0.5, "the referenced screen observation is stale"},
      {"OBS-2", 0.5, 0.5, "the referenced screen observation is stale"},
  };
  for (const auto& [id, x, y, error] : cases) {
    auto mapped = store.map_normalized_point(id, x, y);
    ASSERT_FALSE(mapped) << id << " " << x << " " << y;
    EXPECT_EQ(mapped.error().message, error) << id << " " << x << " " << y;
  }
  EXPECT_TRUE(store.map_normalized_point("obs-2", 0, 1));
  store.clear();
  EXPECT_EQ(store.map_normalized_point("obs-2", 0, 1).error().message,
            "no fresh screen observation is available");
  EXPECT_EQ(screenshot::stale_observation_error(), "the referenced screen observation is stale");
}

TEST(ObservationStateTest, APoisonedObservationReadsAsUnavailable) {
  ObservationStore store;
  store.store(kLeftMonitor);
  screenshot::ObservationStoreTestAccess::poison(store);
  EXPECT_EQ(store.map_normalized_point("obs-1", 0, 0).error().message,
            "screen observation state is unavailable");
  // Both calls must still return normally on a poisoned lock, but putting in a new observation
  // does not repair it.
  store.clear();
  store.store(kLeftMonitor);
  EXPECT_FALSE(store.latest());
}

TEST(ObservationStateTest, TheInputTargetIsRememberedByWindowIdAndDropped) {
  direct_tools::InputTargetStore target;
  EXPECT_FALSE(target.read().window);
  // The id text has upper-case hex digits behind a lower-case 0x and no leading zeros.
  EXPECT_EQ(target.remember(0x4a00007), std::optional<std::string>("0x4A00007"));
  EXPECT_EQ(target.remember(0), std::nullopt) << "no window changes nothing";
  EXPECT_EQ(target.read().window, std::optional<direct_tools::WindowHandle>(0x4a00007));
  target.clear();
  // An empty store and a poisoned one both have no window; available is what tells them apart.
  EXPECT_TRUE(target.read().available);
  EXPECT_FALSE(target.read().window);
  EXPECT_EQ(direct_tools::window_id_text(0xABCDEF0123ULL), "0xABCDEF0123");
}

TEST(ObservationStateTest, APoisonedInputTargetIsUnavailableForGood) {
  direct_tools::InputTargetStore target;
  target.remember(7);
  direct_tools::InputTargetStoreTestAccess::poison(target);
  EXPECT_EQ(target.remember(9), std::optional<std::string>("0x9")) << "the id text is still given";
  target.clear();
  EXPECT_FALSE(target.read().available);
  EXPECT_FALSE(target.read().window);
}

}  // namespace
}  // namespace nuvel::runtime
