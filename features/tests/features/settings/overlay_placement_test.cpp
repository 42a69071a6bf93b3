/*
 * Checks the limits on a saved overlay placement and how it is stored as JSON in a file. A table
 * of changed placements goes through both the validator and the value constructor, which must
 * agree. The remaining tests work on a real file under a temporary directory that APPDATA points
 * to, since load and save take no path. Loading has three outcomes that the tests keep apart: an
 * error, success with no placement, and success with one.
 */
#include "features/settings/overlay_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "testing/fixture_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::settings {
namespace {

namespace fs = std::filesystem;
using records::OverlayPlacement;

// NaN compares false with every bound, so a plain "below minimum or above maximum" check would
// accept it; the tables use it to show that such a value is rejected.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These texts are compared for equality, so rewording a message in the checked code breaks the
// tables until the text here changes too.
const std::string kCoordinates = "Overlay placement coordinates are outside the supported range";
const std::string kDimensions = "Overlay placement dimensions are outside the supported range";
const std::string kScale = "Overlay character scale is outside the supported range";
const std::string kScreen = "Overlay placement screen name is invalid";
const std::string kRatio = "Overlay placement device pixel ratio is invalid";

// Baseline that passes each check. The initializer is positional, so reordering the fields of
// OverlayPlacement would change what these numbers mean.
OverlayPlacement valid() { return OverlayPlacement{1, 10, 20, 420, 640, 1.25, "HDMI-1", 2.0}; }

TEST(OverlayPlacementChecks, BoundaryTable) {
  struct Case {
    const char* name;
    // Edits a valid placement in place, so a row states just the fields that differ from the
    // baseline.
    std::function<void(OverlayPlacement&)> change;
    // Either "<ok>" or the exact error message, the same single string that testing::outcome
    // yields for a result.
    std::string expected;
  };
  const Case cases[] = {
      {"valid", [](OverlayPlacement&) {}, "<ok>"},
      {"lowest x, highest y", [](OverlayPlacement& p) { p.x = -1'000'000, p.y = 1'000'000; }, "<ok>"},
      {"x past the range", [](OverlayPlacement& p) { p.x = 1'000'001; }, kCoordinates},
      {"y below the range", [](OverlayPlacement& p) { p.y = -1'000'001; }, kCoordinates},
      {"smallest window", [](OverlayPlacement& p) { p.width = 260, p.height = 360; }, "<ok>"},
      {"largest window", [](OverlayPlacement& p) { p.width = 16'384, p.height = 16'384; }, "<ok>"},
      {"width 259", [](OverlayPlacement& p) { p.width = 259; }, kDimensions},
      {"height 359", [](OverlayPlacement& p) { p.height = 359; }, kDimensions},
      {"height 16385", [](OverlayPlacement& p) { p.height = 16'385; }, kDimensions},
      {"scale 0.68", [](OverlayPlacement& p) { p.character_scale = 0.68; }, "<ok>"},
      {"scale 3", [](OverlayPlacement& p) { p.character_scale = 3; }, "<ok>"},
      {"scale 0.67", [](OverlayPlacement& p) { p.character_scale = 0.67; }, kScale},
      {"scale 3.01", [](OverlayPlacement& p) { p.character_scale = 3.01; }, kScale},
      {"scale not a number", [](OverlayPlacement& p) { p.character_scale = kNaN; }, kScale},
      {"scale infinite", [](OverlayPlacement& p) { p.character_scale = kInf; }, kScale},
      {"empty screen name", [](OverlayPlacement& p) { p.screen_name = ""; }, "<ok>"},
      {"256-character screen name", [](OverlayPlacement& p) { p.screen_name = std::string(256, 's'); },
       "<ok>"},
      {"256 characters of two bytes",
       [](OverlayPlacement& p) {
         // Builds 256 two-byte characters, 512 bytes in all. Accepting them while 257 one-byte
         // characters fail shows that the limit counts characters, not bytes.
         p.screen_name.clear();
         for (int i = 0; i < 256; ++i) p.screen_name += "\xC3\xA9";
       },
       "<ok>"},
      {"257-character screen name", [](OverlayPlacement& p) { p.screen_name = std::string(257, 's'); },
       kScreen},
      {"screen name with a line feed", [](OverlayPlacement& p) { p.screen_name = "HDMI\n1"; }, kScreen},
      {"pixel ratio 0.25", [](OverlayPlacement& p) { p.device_pixel_ratio = 0.25; }, "<ok>"},
      {"pixel ratio 16", [](OverlayPlacement& p) { p.device_pixel_ratio = 16; }, "<ok>"},
      {"pixel ratio 0.24", [](OverlayPlacement& p) { p.device_pixel_ratio = 0.24; }, kRatio},
      {"pixel ratio not a number", [](OverlayPlacement& p) { p.device_pixel_ratio = kNaN; }, kRatio},
      {"schema 2", [](OverlayPlacement& p) { p.schema_version = 2; },
       "Unsupported overlay placement schema version 2"},
      {"the first failed check wins", [](OverlayPlacement& p) { p.x = 2'000'000, p.device_pixel_ratio = 0; },
       kCoordinates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's change from leaking into the next.
    OverlayPlacement placement = valid();
    c.change(placement);
    EXPECT_EQ(testing::outcome(validate(placement)), c.expected);
    // The constructor takes no schema version, so a row that changes the version can't be
    // expressed through it and is checked by validate alone.
    if (placement.schema_version == 1) {
      auto built = overlay_placement_from_values(placement.x, placement.y, placement.width, placement.height,
                                                 placement.character_scale, placement.screen_name,
                                                 placement.device_pixel_ratio);
      EXPECT_EQ(testing::outcome(built), c.expected);
      if (built) {
        EXPECT_EQ(built->schema_version, 1);
      }
    }
  }
}

// Gives each test its own empty application data directory, so no test sees a placement written by
// another.
class OverlayPlacementFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-overlay");
    // The result must be checked before it is dereferenced below; a fatal failure in SetUp also
    // keeps the test body from running.
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    env_.set("APPDATA", dir_->path().string());
    // Creates the folder up front because write() opens the file directly, and an output stream
    // does not create missing directories.
    fs::create_directories(file().parent_path());
  }
  // Must match the location that load and save derive from APPDATA, otherwise the tests would
  // inspect a different file.
  fs::path file() const { return dir_->path() / "Nuvel" / "overlay-window.json"; }
  void write(std::string_view bytes) const {
    // Binary mode keeps the bytes exact, which the size cap test depends on, and truncation drops
    // the previous contents. The stream closes on return, so the data is in the file before the
    // caller loads it.
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  testing::ScopedEnv env_;
  // Optional because the directory is created in SetUp, where failure can be reported, and not
  // when the fixture is constructed.
  std::optional<testing::TempDir> dir_;
};

TEST_F(OverlayPlacementFile, SavedPlacementIsWrittenPrettyAndReadBack) {
  // The outer result tells whether loading worked and the inner optional whether a placement
  // exists. A missing file is a success with an empty optional.
  auto none = load_overlay_placement();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none) << "no file is no placement";

  // Values sit on the edges of their ranges, with a non-ASCII screen name, so the round trip also
  // covers extreme numbers and UTF-8 text.
  auto placement =
      overlay_placement_from_values(-1'000'000, 1'000'000, 260, 16'384, 0.68, "Écran intégré", 1.5);
  ASSERT_TRUE(placement) << placement.error().message;
  ASSERT_TRUE(save_overlay_placement(*placement));
  EXPECT_EQ(testing::read_file(file()),
            testing::fixture("features/tests/features/settings/fixtures/overlay-window-bounds.json"));
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(testing::file_mode(file()), 0600);
  auto loaded = load_overlay_placement();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no placement" : loaded.error().message);
  // Exact equality, doubles included: 0.68 has to survive being written as text and parsed again.
  EXPECT_EQ(**loaded, *placement);
}

TEST_F(OverlayPlacementFile, ASaveThatFailsItsCheckWritesNothing) {
  ASSERT_TRUE(save_overlay_placement(valid()));
  const std::string before = testing::read_file(file());
  OverlayPlacement bad = valid();
  bad.width = 100;
  EXPECT_EQ(testing::outcome(save_overlay_placement(bad)), kDimensions);
  // Starts again from a valid placement; with the width still at 100, the dimension error could
  // hide the scale error.
  bad = valid();
  bad.character_scale = kNaN;
  EXPECT_EQ(testing::outcome(save_overlay_placement(bad)), kScale);
  // Comparing the whole contents shows that both rejected saves left the earlier file untouched.
  EXPECT_EQ(testing::read_file(file()), before);
}

TEST_F(OverlayPlacementFile, FileContentsTable) {
  // Only this prefix is fixed; the detail after the colon is left open, and the trailing ": " is
  // what selects the prefix comparison below.
  const std::string parse = "Could not parse overlay placement file: ";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "<ok>", an exact message, or a prefix ending in ": "
  };
  // Rows differ in the stage that rejects them. 4294967296 is 2^32 and would wrap to a valid 0 if
  // cut to 32 bits, so it must fail in parsing. A pixel ratio of 20 parses well but then fails the
  // range check with its own message.
  const Case cases[] = {
      {"no character scale loads with 1",
       R"({"schemaVersion":1,"x":0,"y":0,"width":300,"height":400,"screenName":"","devicePixelRatio":1})",
       "<ok>"},
      {"an extra key",
       R"({"schemaVersion":1,"x":0,"y":0,"width":300,"height":400,"screenName":"","devicePixelRatio":1,"z":0})",
       parse},
      {"a missing key", R"({"schemaVersion":1,"x":0,"y":0,"width":300,"height":400,"screenName":""})", parse},
      {"a coordinate past 32 bits",
       R"({"schemaVersion":1,"x":4294967296,"y":0,"width":300,"height":400,"screenName":"","devicePixelRatio":1})",
       parse},
      {"a negative width",
       R"({"schemaVersion":1,"x":0,"y":0,"width":-300,"height":400,"screenName":"","devicePixelRatio":1})",
       parse},
      {"not JSON", "{", parse},
      {"schema 2",
       R"({"schemaVersion":2,"x":0,"y":0,"width":300,"height":400,"screenName":"","devicePixelRatio":1})",
       "Unsupported overlay placement schema version 2"},
      {"a value out of range",
       R"({"schemaVersion":1,"x":0,"y":0,"width":300,"height":400,"screenName":"","devicePixelRatio":20})",
       kRatio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto loaded = load_overlay_placement();
    if (c.expected == "<ok>") {
      // A fatal assertion, since the next line dereferences both layers; a failure here also ends
      // the test, leaving later rows unrun.
      ASSERT_TRUE(loaded && *loaded) << (loaded ? "no placement" : loaded.error().message);
      EXPECT_EQ((*loaded)->character_scale, 1.0);
    } else if (c.expected.ends_with(": ")) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().message.starts_with(c.expected)) << loaded.error().message;
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, c.expected);
    }
  }
}

TEST_F(OverlayPlacementFile, SizeCapAndWhatStandsAtThePath) {
  const std::string body =
      R"({"schemaVersion":1,"x":0,"y":0,"width":300,"height":400,"screenName":"","devicePixelRatio":1})";
  // Padded with white space to the cap exactly, then one byte past it.
  write(body + std::string(kMaxPlacementFileBytes - body.size(), ' '));
  // Pins the cap as a number, so a change to the constant is noticed. Trailing spaces are legal
  // JSON, which leaves size as the only difference between this file and the one a byte longer.
  ASSERT_EQ(fs::file_size(file()), 65'536U);
  auto at_cap = load_overlay_placement();
  ASSERT_TRUE(at_cap && *at_cap) << (at_cap ? "no placement" : at_cap.error().message);

  write(body + std::string(kMaxPlacementFileBytes - body.size() + 1, ' '));
  ASSERT_EQ(fs::file_size(file()), 65'537U);
  EXPECT_EQ(testing::outcome(load_overlay_placement()), kInvalidOrTooLarge);

  fs::remove(file());
  // With a directory at the path, loading reports an error instead of "no placement", and saving a
  // valid placement gets past the checks and fails at the replacement step.
  fs::create_directory(file());
  EXPECT_EQ(testing::outcome(load_overlay_placement()), kInvalidOrTooLarge);
  EXPECT_TRUE(testing::outcome(save_overlay_placement(valid()))
                  .starts_with("Could not replace overlay placement file: "));

  // Removes a directory only if it is empty, so this would throw had the failed save left
  // something inside it.
  fs::remove(file());
  fs::create_symlink(dir_->path() / "nowhere.json", file());
  auto dangling = load_overlay_placement();
  ASSERT_TRUE(dangling) << dangling.error().message;
  EXPECT_FALSE(*dangling) << "a link to nothing is no file";

  // Removes the link itself, not what it points to, freeing the path for the next one.
  fs::remove(file());
  fs::create_directory(dir_->path() / "target");
  fs::create_symlink(dir_->path() / "target", file());
  EXPECT_EQ(testing::outcome(load_overlay_placement()), kInvalidOrTooLarge)
      << "a link to a folder is no file either";
}

TEST_F(OverlayPlacementFile, WithoutApplicationData) {
  // Undoes the value set in SetUp. Loading must then report an error, not an absent placement, and
  // saving must fail with the same message.
  env_.unset("APPDATA");
  EXPECT_EQ(testing::outcome(load_overlay_placement()), "Could not resolve application data for Nuvel");
  EXPECT_EQ(testing::outcome(save_overlay_placement(valid())),
            "Could not resolve application data for Nuvel");
}

}  // namespace
}  // namespace nuvel::settings
