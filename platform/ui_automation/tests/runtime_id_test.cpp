// Element ids made from AT-SPI object paths: the owner's process id and the object's number, so that an id
// names one object of one application for as long as the object lives.
#include <gtest/gtest.h>

#include <string>

#include "platform/ui_automation/ui_automation.hpp"

namespace nuvel::platform::ui_automation {
namespace {

TEST(RuntimeIdTest, TheProcessAndTheObjectNumberJoinedWithADot) {
  const struct {
    std::string path;
    std::string id;
  } cases[] = {
      {"/org/a11y/atspi/accessible/root", "812.0"},
      {"/org/a11y/atspi/accessible/1234", "812.1234"},
      {"/org/a11y/atk/accessible/7", "812.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_id_for_path(812, c.path), c.id) << c.path;

  // A last segment that is no number is hashed: digits only, stable, different for different paths.
  const std::string hashed = runtime_id_for_path(812, "/org/a11y/atspi/accessible/a1b2");
  ASSERT_TRUE(hashed.starts_with("812."));
  EXPECT_EQ(hashed.find_first_not_of("0123456789", 4), std::string::npos) << hashed;
  EXPECT_EQ(hashed, runtime_id_for_path(812, "/org/a11y/atspi/accessible/a1b2"));
  EXPECT_NE(hashed, runtime_id_for_path(812, "/org/a11y/atspi/accessible/a1b3"));
  EXPECT_NE(runtime_id_for_path(812, "/x/5"), runtime_id_for_path(813, "/x/5"));
}

}  // namespace
}  // namespace nuvel::platform::ui_automation
