#include "agent/vision/vision_control.hpp"

#include <gtest/gtest.h>

namespace nuvel::runtime::vision {
namespace {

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

TEST(VisionControl, StoredModeFromConfigurationAndLegacyFile) {
  struct Case {
    const char* name;
    bool default_on;
    const char* source;
    std::optional<std::string> settings;
    bool enabled;
    VisionSource expected_source;
  };
  const Case cases[] = {
      {"config on with camera", true, " Camera ", std::nullopt, true, VisionSource::camera},
      {"config off word", true, "off", std::nullopt, false, VisionSource::screen},
      {"config none word", true, "none", std::nullopt, false, VisionSource::screen},
      {"default off", false, "screen", std::nullopt, false, VisionSource::screen},
      {"legacy file wins", false, "screen", std::string(R"({"vision":{"enabled":true,"source":"camera"}})"), true,
       VisionSource::camera},
      {"legacy empty object", true, "camera", std::string("{}"), false, VisionSource::screen},
      {"invalid legacy file ignored", true, "camera", std::string(R"({"vision":{"source":"Camera"}})"), true,
       VisionSource::camera},
  };
  for (const auto& c : cases) {
    const auto state = stored_vision_mode(c.default_on, c.source, c.settings);
    EXPECT_EQ(state.enabled, c.enabled) << c.name;
    EXPECT_EQ(state.source, c.expected_source) << c.name;
    EXPECT_EQ(state.generation, 0u) << c.name;
  }
}

}  // namespace
}  // namespace nuvel::runtime::vision
