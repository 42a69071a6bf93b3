/*
 * Checks the vision sharing state: whether sharing is on, which source it uses, and a generation
 * that counts stores. The starting state is worked out from the handoff values and an optional
 * legacy settings file, first as plain arguments and then through a real file under APPDATA. The
 * remaining tests cover the warning logged on changes and the idle timer, which runs on a clock
 * the test moves by hand.
 */
#include "agent/vision/vision_control/vision_control.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"
#include "vision_test_support.hpp"

namespace nuvel::runtime::vision_control {
namespace {

using namespace std::chrono_literals;
using vision_test::LogCapture;
using vision_test::ScopedEnv;

// The generation starts at 0 and each setter call adds one, so two stores give 2; taking a
// snapshot does not count.
TEST(VisionControl, EveryStoreAdvancesTheGeneration) {
  VisionControl control;
  EXPECT_EQ(control.snapshot().generation, 0u);
  control.set_enabled(false);
  control.set_source(VisionSource::camera);
  const auto s = control.snapshot();
  EXPECT_EQ(s.generation, 2u);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.source, VisionSource::camera);
}

// Tried in both directions, so that a source change which forced sharing on or off would be
// caught: off stays off with the camera, and on stays on with the screen.
TEST(VisionControl, ChangingTheSourceLeavesSharingAlone) {
  VisionControl control(VisionState{0, false, VisionSource::screen});
  control.set_source(VisionSource::camera);
  EXPECT_FALSE(control.snapshot().enabled);
  control.set_enabled(true);
  control.set_source(VisionSource::screen);
  EXPECT_TRUE(control.snapshot().enabled);
}

// An accepted legacy file replaces the handoff source, with screen when it names none, and sharing
// ends up on only if both the handoff and the file have it on. That is why "{}" turns off a
// handoff of on with camera. A file that is rejected, for a duplicate member, trailing text, a
// byte-order mark, invalid UTF-8 or an unknown source spelling, counts as absent, and the handoff
// stands whole.
TEST(VisionControl, StoredModeFromHandoffAndLegacyFile) {
  struct Case {
    const char* name;
    bool default_on;
    const char* source;
    std::optional<std::string> settings;
    bool enabled;
    VisionSource expected_source;
  };
  const auto file = [](const char* text) { return std::optional<std::string>(text); };
  const Case cases[] = {
      {"handoff on with camera", true, "camera", std::nullopt, true, VisionSource::camera},
      {"handoff camera capitalised with blanks", true, " Camera ", std::nullopt, true, VisionSource::camera},
      {"handoff off word", true, "off", std::nullopt, false, VisionSource::screen},
      {"handoff none word", true, "none", std::nullopt, false, VisionSource::screen},
      // The off test trims and lower-cases like the source test does.
      {"handoff off word capitalised with blanks", true, " Off ", std::nullopt, false, VisionSource::screen},
      {"handoff none word upper-case", true, "NONE\t", std::nullopt, false, VisionSource::screen},
      {"handoff default off", false, "screen", std::nullopt, false, VisionSource::screen},
      {"legacy file keeps sharing on and picks the source", true, "screen",
       file(R"({"vision":{"enabled":true,"source":"camera"}})"), true, VisionSource::camera},
      {"legacy file turns sharing off", true, "camera", file(R"({"vision":{"enabled":false}})"), false,
       VisionSource::screen},
      // The legacy file never switches sharing on against the handoff.
      {"legacy file cannot turn sharing on", false, "screen",
       file(R"({"vision":{"enabled":true,"source":"camera"}})"), false, VisionSource::camera},
      {"legacy file cannot turn an off source on", true, "off", file(R"({"vision":{"enabled":true}})"), false,
       VisionSource::screen},
      {"legacy empty object", true, "camera", file("{}"), false, VisionSource::screen},
      {"legacy object with only an unknown member", true, "camera", file(R"({"theme":"dark"})"), false,
       VisionSource::screen},
      {"legacy source capitalised is ignored", true, "camera", file(R"({"vision":{"source":"Camera"}})"),
       true, VisionSource::camera},
      {"legacy vision given twice is ignored", true, "camera",
       file(R"({"vision":{"enabled":false},"vision":{"enabled":false}})"), true, VisionSource::camera},
      {"legacy text after the object is ignored", true, "camera", file(R"({"vision":{"enabled":false}} x)"),
       true, VisionSource::camera},
      {"legacy byte-order mark is ignored", true, "camera", file("\xEF\xBB\xBF{}"), true,
       VisionSource::camera},
      {"legacy invalid UTF-8 is ignored", true, "camera", file("{\"x\":\"\xFF\"}"), true,
       VisionSource::camera},
  };
  for (const auto& c : cases) {
    const auto state = stored_vision_mode(c.default_on, c.source, c.settings);
    EXPECT_EQ(state.enabled, c.enabled) << c.name;
    EXPECT_EQ(state.source, c.expected_source) << c.name;
    // Working out the starting state is not a store, so the generation is still 0.
    EXPECT_EQ(state.generation, 0u) << c.name;
  }
}

TEST(VisionControl, LoadsTheLegacyFileFromTheRoamingFolder) {
  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  ScopedEnv appdata("APPDATA", dir->path().c_str());
  // No file: the handoff decides.
  auto state = load_stored_vision_mode(true, "camera");
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.source, VisionSource::camera);

  std::filesystem::create_directories(dir->path() / "Nuvel");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load below reads it.
  std::ofstream(dir->path() / "Nuvel" / "settings.json")
      << R"({"vision":{"enabled":false,"source":"screen"}})";
  // The handoff still says on with camera, so off with screen can have come only from the file.
  state = load_stored_vision_mode(true, "camera");
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.source, VisionSource::screen);

  // No application folder at all: the handoff decides, nothing fails.
  ScopedEnv no_appdata("APPDATA", nullptr);
  state = load_stored_vision_mode(true, "camera");
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.source, VisionSource::camera);
}

// The switch changes nothing but the log: one warning for each of the three setter calls, none for
// construction or the snapshot. " TRUE " shows that blanks and case do not matter, and "0" counts
// as unset.
TEST(VisionControl, PersistSwitchOnlyWarnsOnEveryChange) {
  const std::string warning = "Ignoring NUVEL_OVERLAY_STANDALONE_VISION_PERSIST in release build";
  const struct {
    const char* value;
    std::size_t warnings;
  } cases[] = {{" TRUE ", 3}, {"yes", 3}, {"0", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    ScopedEnv persist("NUVEL_OVERLAY_STANDALONE_VISION_PERSIST", c.value);
    // The capture starts before the control is built, so a warning from the constructor would be
    // counted too.
    LogCapture logs;
    VisionControl control;
    control.set_enabled(true);
    control.set_source(VisionSource::camera);
    control.set_enabled(false);
    (void)control.snapshot();
    EXPECT_EQ(logs.count(warning), c.warnings) << (c.value ? c.value : "unset");
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, "nuvel_runtime::agent::vision");
  }
}

TEST(VisionActivity, ExpiresOnlyAfterMoreThanFiveMinutes) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The clock captures now by reference, so adding to now moves the time the activity sees without
  // any waiting. The idle period runs from construction until the first touch.
  VisionActivity activity([&now] { return now; });
  EXPECT_FALSE(activity.idle_expired());
  now += 300s;
  EXPECT_FALSE(activity.idle_expired()) << "exactly 300 seconds is not expired";
  // The limit is strict: one nanosecond past 300 seconds is enough to expire.
  now += 1ns;
  EXPECT_TRUE(activity.idle_expired());
  // A touch clears the expiry and starts a new period: 299 s later it is still active, and 2 s
  // more make 301 s, past the limit.
  activity.touch();
  EXPECT_FALSE(activity.idle_expired());
  now += 299s;
  EXPECT_FALSE(activity.idle_expired());
  now += 2s;
  EXPECT_TRUE(activity.idle_expired());
}

}  // namespace
}  // namespace nuvel::runtime::vision_control
