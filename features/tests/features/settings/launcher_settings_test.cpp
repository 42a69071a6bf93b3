/*
 * Checks how the launcher's settings are read, imported from older files, validated, saved and
 * handed to the runtime. Each file test gets its own application data folder through APPDATA,
 * writes the files of one situation there and looks at both the returned settings and what is on
 * disk. A stored file takes precedence; without one the values come from overlay.env and then the
 * older settings.json, whose faults become remarks, whereas faults in the stored file are errors.
 * The plain tests at the end of some groups cover the checks and parsers without files.
 */
#include "features/settings/launcher_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "testing/fixture_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::settings {
namespace {

namespace fs = std::filesystem;
using records::LauncherSettings;
using records::MicMode;
using records::VisionMode;

// Writes in binary mode so that carriage returns and broken UTF-8 reach the reader unchanged, and
// replaces what an earlier case left.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A private APPDATA for each case.
class LauncherSettingsTest : public ::testing::Test {
 protected:
  // Names the roaming folder without creating it, so the tests start where the program has never
  // run. A failed assertion here keeps the test body from running with an empty dir_.
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-settings");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    env_.set("APPDATA", (dir_->path() / "roaming").string());
  }
  fs::path folder() const { return dir_->path() / "roaming" / "Nuvel"; }
  fs::path settings_file() const { return folder() / "launcher-settings.json"; }
  fs::path overlay_env() const { return folder() / "overlay.env"; }
  fs::path legacy_settings() const { return folder() / "settings.json"; }
  std::string imported_issue() const {
    return "Imported legacy desktop settings into " + settings_file().string() + ".";
  }

  // Stores settings with one value changed, written as the program writes them.
  void store(const LauncherSettings& settings) {
    // The 1 is the schema version. The writer does not apply the value checks, which a later test
    // uses to store a device name that is too long.
    auto text = records::write_stored_launcher_settings({1, settings});
    ASSERT_TRUE(text);
    write(settings_file(), *text);
  }

  testing::ScopedEnv env_;
  std::optional<testing::TempDir> dir_;
};

TEST_F(LauncherSettingsTest, NoFilesGiveTheDefaultsAndTheRefreshWritesThem) {
  // The plain read and the refresh are compared on the same empty folder: both give the defaults,
  // but only the refresh leaves a file behind.
  auto loaded = load_settings();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->settings, default_settings());
  EXPECT_FALSE(fs::exists(settings_file())) << "a read without the save flag writes nothing";

  auto refreshed = load_and_migrate();
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->schema_version, 1);
  EXPECT_EQ(refreshed->settings, default_settings());
  EXPECT_EQ(refreshed->settings_path, settings_file().string());
  // Writing the defaults is not an import, so there is no remark when no older file was found.
  EXPECT_TRUE(refreshed->issues.empty());
  EXPECT_EQ(testing::read_file(settings_file()),
            testing::fixture("features/tests/features/settings/fixtures/launcher-settings-defaults.json"));
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(testing::file_mode(settings_file()), 0600);
  EXPECT_EQ(testing::file_mode(folder()), 0700);
  EXPECT_FALSE(refreshed->settings.skip_all_permissions) << "confirmations stay on by default";
}

TEST_F(LauncherSettingsTest, AnEmptyOverlayEnvIsAnImportOfTheDefaults) {
  // The presence of the file makes it an import, not its content: nothing in it changes a value,
  // and yet the import remark appears.
  write(overlay_env(), "");
  auto refreshed = load_and_migrate();
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->settings, default_settings());
  EXPECT_EQ(refreshed->issues, std::vector<std::string>{imported_issue()});
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_TRUE(fs::exists(overlay_env())) << "older files are never removed";
}

struct ImportCase {
  const char* name;
  std::string overlay_env;
  std::function<void(LauncherSettings&)> expect;  // applied to the defaults
  std::vector<std::string> issues;                // before the import remark
};

TEST_F(LauncherSettingsTest, OverlayEnvImportTable) {
  // One character more than the limit of 16.
  const std::string long_language(17, 'x');
  const ImportCase cases[] = {
      {"export prefix, quotes and letter case",
       "export MIC_MODE=\" Open_Mic \"\n",
       [](LauncherSettings& s) { s.mic_mode = MicMode::open_mic; },
       {}},
      {"empty MIC_MODE is named as two quotes",
       "MIC_MODE=\n",
       [](LauncherSettings&) {},
       {"Ignored invalid legacy MIC_MODE value \"\"."}},
      {"unknown MIC_MODE",
       "MIC_MODE=Handsfree\n",
       [](LauncherSettings&) {},
       {"Ignored invalid legacy MIC_MODE value \"Handsfree\"."}},
      {"MIC_MODE with a quote and a tab inside is escaped",
       "MIC_MODE=a\"b\tc\\\n",
       [](LauncherSettings&) {},
       {"Ignored invalid legacy MIC_MODE value \"a\\\"b\\tc\\\\\"."}},
      {"vision source with the default on",
       "VISION_DEFAULT=yes\nVISION_SOURCE=CAMERA\n",
       [](LauncherSettings& s) { s.vision_mode = VisionMode::camera; },
       {}},
      {"vision source without the default", "VISION_SOURCE=CAMERA\n", [](LauncherSettings&) {}, {}},
      {"unknown vision source", "VISION_DEFAULT=yes\nVISION_SOURCE=webcam\n", [](LauncherSettings&) {}, {}},
      {"vision default alone changes nothing", "VISION_DEFAULT=1\n", [](LauncherSettings&) {}, {}},
      {"consent as on",
       "OPEN_MIC_CONSENT_ACCEPTED= On \n",
       [](LauncherSettings& s) { s.open_mic_consent_accepted = true; },
       {}},
      {"consent unreadable", "OPEN_MIC_CONSENT_ACCEPTED=maybe\n", [](LauncherSettings&) {}, {}},
      {"devices trimmed, a blank one is the system's",
       "MIC_DEVICE='  USB Mic  '\nSPEAKER_DEVICE=\"\"\n",
       [](LauncherSettings& s) { s.mic_device = "USB Mic"; },
       {}},
      {"language trimmed", "ZO_RUDA_LANGUAGE= ja \n", [](LauncherSettings& s) { s.language = "ja"; }, {}},
      {"blank language keeps the default", "ZO_RUDA_LANGUAGE=  \n", [](LauncherSettings&) {}, {}},
      {"comments, carriage returns and the last line win",
       "# MIC_MODE=open_mic\r\n\r\n  MIC_MODE=open_mic\r\nMIC_MODE=push_to_talk\r\nno equals sign\r\n",
       [](LauncherSettings&) {},
       {}},
      {"keys are compared with their letter case", "mic_mode=open_mic\n", [](LauncherSettings&) {}, {}},
      {"no escapes, comments or expansion in values",
       "MIC_DEVICE=Mic # $HOME \\n\n",
       [](LauncherSettings& s) { s.mic_device = "Mic # $HOME \\n"; },
       {}},
      {"a language past its limit is dropped with a remark",
       "ZO_RUDA_LANGUAGE=" + long_language + "\n",
       [](LauncherSettings&) {},
       {"Ignored invalid legacy ZO_RUDA_LANGUAGE value \"" + long_language +
        "\": Language cannot exceed 16 characters."}},
      {"a device with a control character is dropped with a remark",
       "SPEAKER_DEVICE=Desk\x01Speaker\n",
       [](LauncherSettings&) {},
       {"Ignored invalid legacy SPEAKER_DEVICE value \"Desk\\u{1}Speaker\": Speaker output cannot contain "
        "control characters."}},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has saved its result, and a stored file would be read in place of
    // overlay.env.
    fs::remove(settings_file());
    write(overlay_env(), c.overlay_env);
    // The flag asks for the imported settings to be saved, which the second read below relies on.
    auto read = read_settings_file(true);
    ASSERT_TRUE(read) << read.error().message;
    LauncherSettings expected = default_settings();
    c.expect(expected);
    EXPECT_EQ(read->settings, expected);
    std::vector<std::string> issues = c.issues;
    // The import remark follows the remarks about single values, and the comparison covers this
    // order.
    issues.push_back(imported_issue());
    EXPECT_EQ(read->issues, issues);
    // What was written reads back the same, so no later read fails on it.
    auto again = load_settings();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->settings, expected);
    // The second read finds the stored file, so the import and its remarks happen once.
    EXPECT_TRUE(again->issues.empty());
  }
}

TEST_F(LauncherSettingsTest, LegacyDesktopSettingsDecideTheVisualContext) {
  struct Case {
    const char* name;
    std::string overlay_env;  // empty: no file
    std::string settings_json;
    VisionMode expected;
    bool imported;
  };
  // The vision member alone decides whether this file counts as imported. If it is there, even as
  // the number 5, it replaces the choice from overlay.env, and anything but the boolean true under
  // enabled means off. If it is missing, the file changes nothing and leaves no remark. An enabled
  // context with a missing or unknown source falls back to the screen.
  const Case cases[] = {
      {"enabled without a source is the screen", "", R"({"vision":{"enabled":true}})", VisionMode::screen,
       true},
      {"an unknown source is the screen", "", R"({"vision":{"enabled":true,"source":"hologram"}})",
       VisionMode::screen, true},
      {"camera", "", R"({"vision":{"enabled":true,"source":" Camera "}})", VisionMode::camera, true},
      {"enabled that is no boolean is off", "", R"({"vision":{"enabled":"true","source":"camera"}})",
       VisionMode::off, true},
      {"a vision member of another type is off", "", R"({"vision":5})", VisionMode::off, true},
      {"it replaces the overlay.env choice", "VISION_DEFAULT=on\nVISION_SOURCE=camera\n",
       R"({"vision":{"enabled":false}})", VisionMode::off, true},
      {"without a vision member nothing is imported", "", R"({"theme":"dark"})", VisionMode::off, false},
      {"a top level that is no object imports nothing", "", "[1,2]", VisionMode::off, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files may be left over from the case before: a stored file would hide the import, and
    // an old overlay.env would add a remark of its own. The older settings.json is simply
    // overwritten.
    fs::remove(settings_file());
    fs::remove(overlay_env());
    if (!c.overlay_env.empty()) write(overlay_env(), c.overlay_env);
    write(legacy_settings(), c.settings_json);
    auto read = read_settings_file(true);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->settings.vision_mode, c.expected);
    // Two imported files still give a single remark, as the case with both files shows.
    EXPECT_EQ(read->issues.size(), c.imported ? 1U : 0U);
  }
}

TEST_F(LauncherSettingsTest, UnreadableLegacyFilesAreRemarksAndTheImportGoesOn) {
  // Opening succeeds or fails differently from a missing file here: a missing overlay.env is
  // passed over, but a folder in its place is reported.
  fs::create_directories(overlay_env());  // a folder where the file should be
  write(legacy_settings(), "{not json");
  auto read = read_settings_file(true);
  ASSERT_TRUE(read) << read.error().message;
  // There are two remarks and no third one about an import, since neither file gave any values.
  ASSERT_EQ(read->issues.size(), 2U);
  EXPECT_EQ(read->issues[0], "Could not read legacy overlay.env: Is a directory");
  EXPECT_TRUE(read->issues[1].starts_with("Could not parse legacy settings.json: ")) << read->issues[1];
  EXPECT_EQ(read->settings, default_settings());

  // The read above was allowed to save, so a stored file may be there and has to go before the
  // older file is looked at again.
  fs::remove(settings_file());
  fs::remove(overlay_env());
  // These two bytes cannot occur in UTF-8, so the failure comes while reading the text, before any
  // parsing. That is why this remark says "read" where the one above says "parse".
  write(legacy_settings(), "\xff\xfe");
  auto not_text = read_settings_file(false);
  ASSERT_TRUE(not_text) << not_text.error().message;
  EXPECT_EQ(not_text->issues, std::vector<std::string>{
                                  "Could not read legacy settings.json: stream did not contain valid UTF-8"});
}

TEST_F(LauncherSettingsTest, TheRefreshStoresTheVisualContextOffAndDropsTheImportRemarks) {
  // Holds a camera choice to be switched off and a bad MIC_MODE that would normally leave a
  // remark.
  write(overlay_env(), "VISION_DEFAULT=yes\nVISION_SOURCE=camera\nMIC_MODE=loud\n");
  auto refreshed = load_and_migrate();
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->settings.vision_mode, VisionMode::off);
  // Neither the import nor the bad MIC_MODE is mentioned. Compare the empty overlay.env above,
  // where the visual context was already off and the import remark stayed.
  EXPECT_TRUE(refreshed->issues.empty());
  auto stored = load_settings();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.vision_mode, VisionMode::off);

  LauncherSettings on = default_settings();
  // The same rule holds for a file the program stored itself, not just for an import.
  on.vision_mode = VisionMode::screen;
  store(on);
  auto again = load_and_migrate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->settings.vision_mode, VisionMode::off);
  // Looks at the file as well, because a result that says off could still leave the old choice on
  // disk.
  EXPECT_NE(testing::read_file(settings_file()).find("\"visionMode\": \"off\""), std::string::npos);
}

// Unlike the older files, a stored file that cannot be used is an error and not a remark, so the
// defaults do not silently take its place.
TEST_F(LauncherSettingsTest, StoredFileFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected_prefix;
  };
  const std::string prefix = "Could not parse launcher settings: ";
  // The schema 2 text is otherwise complete, so the version is what gets it refused. In the UTF-8
  // case the byte C3 announces a second byte, and 28 is not a valid one. The last case parses well
  // but has a blank language, which shows that the checks run on reading too and give their own
  // message without the parse prefix.
  const Case cases[] = {
      {"schema 2",
       R"({"schemaVersion":2,"settings":{"language":"en","micMode":"open_mic","micDevice":"","speakerDevice":"",)"
       R"("visionMode":"off","startOverlayOnOpen":false,"physicsQuality":"high"}})",
       "Stored launcher settings schema 2 is not supported."},
      {"no language",
       R"({"schemaVersion":1,"settings":{"micMode":"open_mic","micDevice":"","speakerDevice":"",)"
       R"("visionMode":"off","startOverlayOnOpen":false,"physicsQuality":"high"}})",
       prefix},
      {"unknown enumeration value",
       R"({"schemaVersion":1,"settings":{"language":"en","micMode":"always","micDevice":"","speakerDevice":"",)"
       R"("visionMode":"off","startOverlayOnOpen":false,"physicsQuality":"high"}})",
       prefix},
      {"not JSON", "{", prefix},
      {"not UTF-8", "\xc3\x28", "Could not read launcher settings: stream did not contain valid UTF-8"},
      {"a check fails on reading",
       R"({"schemaVersion":1,"settings":{"language":"   ","micMode":"open_mic","micDevice":"",)"
       R"("speakerDevice":"","visionMode":"off","startOverlayOnOpen":false,"physicsQuality":"high"}})",
       "Language is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(settings_file(), c.text);
    auto read = load_settings();
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with(c.expected_prefix)) << read.error().message;
  }
  // The file has to go first, since a folder cannot be created under a name that is taken.
  fs::remove(settings_file());
  fs::create_directories(settings_file());
  // The refresh fails as well and does not write defaults over what it could not read.
  auto folder_there = load_and_migrate();
  ASSERT_FALSE(folder_there);
  EXPECT_EQ(folder_there.error().message, "Could not read launcher settings: Is a directory");
}

TEST_F(LauncherSettingsTest, OptionalKeysTakeTheirDefaults) {
  // Has the seven keys that the failure cases above also carry and leaves out the rest. The
  // unknown keys, one beside the settings and one inside them, must not disturb the read.
  write(settings_file(),
        R"({"schemaVersion":1,"extra":true,"settings":{"language":"de","micMode":"open_mic","micDevice":"A",)"
        R"("speakerDevice":"B","visionMode":"screen","startOverlayOnOpen":true,"physicsQuality":"high",)"
        R"("unknownKey":1}})");
  auto read = load_settings();
  ASSERT_TRUE(read) << read.error().message;
  LauncherSettings expected = default_settings();
  expected.language = "de";
  expected.mic_mode = MicMode::open_mic;
  expected.mic_device = "A";
  expected.speaker_device = "B";
  expected.vision_mode = VisionMode::screen;
  expected.start_overlay_on_open = true;
  expected.physics_quality = records::PhysicsQuality::high;
  EXPECT_EQ(read->settings, expected);
  EXPECT_FALSE(read->settings.skip_all_permissions)
      << "a file that does not say so does not waive confirmations";
}

TEST(LauncherSettingsChecks, ValidationTable) {
  // Builds the defaults with one change, so each row shows just the value it is about.
  auto with = [](auto change) {
    LauncherSettings settings = default_settings();
    change(settings);
    return settings;
  };
  // Exactly the highest number of entries allowed; the copy below adds one more to go past it.
  std::map<std::string, records::ScreenLayout> layouts_128;
  for (int i = 0; i < 128; ++i)
    layouts_128["character-" + std::to_string(i)] = records::ScreenLayout::split_chat_left;
  auto layouts_129 = layouts_128;
  layouts_129["one-more"] = records::ScreenLayout::companion_focus;
  struct Case {
    const char* name;
    LauncherSettings settings;
    std::string expected;
  };
  const std::string split = std::string(kSplitRatioMessage);
  // Lengths count characters and not bytes: the Japanese text has 16 characters of 3 bytes each,
  // 48 bytes, and passes. The control character U+0085 is stored as the two bytes C2 85, so a
  // check of single low bytes would miss it. Both ends of the divider range, 0.28 and 0.72, belong
  // to it. NaN makes each comparison false, so a check that only asks whether the value is too
  // small or too large would let it through.
  const Case cases[] = {
      {"defaults", default_settings(), "<ok>"},
      {"16 characters of several bytes each",
       with([](LauncherSettings& s) { s.language = "日本語日本語日本語日本語日本語日"; }), "<ok>"},
      {"17 characters", with([](LauncherSettings& s) { s.language = std::string(17, 'a'); }),
       "Language cannot exceed 16 characters."},
      {"blank language", with([](LauncherSettings& s) { s.language = "   "; }), "Language is required."},
      {"tab in the language", with([](LauncherSettings& s) { s.language = "e\tn"; }),
       "Language cannot contain control characters."},
      {"C1 control in the language", with([](LauncherSettings& s) { s.language = "e\xC2\x85n"; }),
       "Language cannot contain control characters."},
      {"96-character microphone", with([](LauncherSettings& s) { s.mic_device = std::string(96, 'm'); }),
       "<ok>"},
      {"97-character microphone", with([](LauncherSettings& s) { s.mic_device = std::string(97, 'm'); }),
       "Mic input cannot exceed 96 characters."},
      {"empty device names are allowed",
       with([](LauncherSettings& s) { s.mic_device = s.speaker_device = ""; }), "<ok>"},
      {"speaker with a line feed", with([](LauncherSettings& s) { s.speaker_device = "a\nb"; }),
       "Speaker output cannot contain control characters."},
      {"divider at 0.28", with([](LauncherSettings& s) { s.split_ratio = 0.28; }), "<ok>"},
      {"divider at 0.72", with([](LauncherSettings& s) { s.split_ratio = 0.72; }), "<ok>"},
      {"divider at 0.2799", with([](LauncherSettings& s) { s.split_ratio = 0.2799; }), split},
      {"divider at 0.7201", with([](LauncherSettings& s) { s.split_ratio = 0.7201; }), split},
      {"divider not a number",
       with([](LauncherSettings& s) { s.split_ratio = std::numeric_limits<double>::quiet_NaN(); }), split},
      {"divider infinite",
       with([](LauncherSettings& s) { s.split_ratio = std::numeric_limits<double>::infinity(); }), split},
      {"128 layouts", with([&](LauncherSettings& s) { s.layout_by_character = layouts_128; }), "<ok>"},
      {"129 layouts", with([&](LauncherSettings& s) { s.layout_by_character = layouts_129; }),
       "Too many per-character layout preferences were provided."},
      {"blank identifier", with([](LauncherSettings& s) { s.layout_by_character["  "] = {}; }),
       "Character layout identifiers cannot be empty."},
      {"65-character identifier",
       with([](LauncherSettings& s) { s.layout_by_character[std::string(65, 'c')] = {}; }),
       "Character layout identifier cannot exceed 64 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // outcome() gives "<ok>" for a pass and the message otherwise, so one column serves both.
    EXPECT_EQ(testing::outcome(validate(c.settings)), c.expected);
  }
}

TEST_F(LauncherSettingsTest, SavesAreCheckedAndTheDividerAndTheConsentAreSavedAlone) {
  LauncherSettings bad = default_settings();
  bad.language = "";
  auto refused = save_settings(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Language is required.");
  // The checks come before any writing: a refused save does not even create the file.
  EXPECT_FALSE(fs::exists(settings_file()));

  LauncherSettings good = default_settings();
  good.language = "fr";
  // Language and layout differ from the defaults, so the partial saves below would be caught if
  // they started from the defaults and not from the stored file.
  good.layout_by_character["mika"] = records::ScreenLayout::split_chat_right;
  auto saved = save_settings(good);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(saved->issues.empty());

  auto divided = persist_split_ratio(0.4);
  ASSERT_TRUE(divided) << divided.error().message;
  // good follows what should be on disk, so comparing all of it shows that nothing but the divider
  // moved.
  good.split_ratio = 0.4;
  EXPECT_EQ(divided->settings, good);
  const std::string before = testing::read_file(settings_file());
  // Just above the range, just below it, and not a number. After all three the file must be the
  // same byte for byte.
  for (double ratio : {0.7201, 0.2799, std::numeric_limits<double>::quiet_NaN()}) {
    auto out_of_range = persist_split_ratio(ratio);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().message, kSplitRatioMessage);
  }
  EXPECT_EQ(testing::read_file(settings_file()), before);
  auto reread = load_settings();
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->settings, good);

  auto consented = record_open_mic_consent();
  ASSERT_TRUE(consented) << consented.error().message;
  good.open_mic_consent_accepted = true;
  EXPECT_EQ(consented->settings, good) << "the consent alone changed";
  // Read again from the file, since the returned settings alone would not prove that the consent
  // was stored.
  reread = load_settings();
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->settings, good);
}

TEST_F(LauncherSettingsTest, WithoutApplicationDataNothingIsReadOrWritten) {
  env_.unset("APPDATA");
  // The list is built before the loop body starts, so all three calls run while the variable is
  // missing.
  for (auto result : {load_settings(), load_and_migrate(), save_settings(default_settings())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Could not resolve application data for Nuvel");
  }
  // An empty variable is treated like a missing one; otherwise the settings would land in a path
  // relative to the working directory.
  env_.set("APPDATA", "");
  EXPECT_EQ(testing::outcome(persist_split_ratio(0.5)), "Could not resolve application data for Nuvel");
  EXPECT_EQ(testing::outcome(record_open_mic_consent()), "Could not resolve application data for Nuvel");
}

TEST_F(LauncherSettingsTest, AFolderThatCannotBeCreatedIsReported) {
  // A plain file now sits where the roaming folder belongs, so the Nuvel folder cannot be created
  // beneath it. This works because SetUp does not create that folder.
  write(dir_->path() / "roaming", "a file where the folder goes");
  auto saved = save_settings(default_settings());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("Could not create settings directory: "))
      << saved.error().message;
}

TEST(LauncherSettingsDevices, DeviceRuleTable) {
  struct Case {
    const char* stored;
    std::optional<std::string> handed;
  };
  // No value means that the system picks the device. Blanks at the ends and letter case do not
  // matter, but the whole text has to match: "System defaults" has one letter more and is passed
  // on as a device name. Real names are handed over without their outer blanks.
  const Case cases[] = {
      {"System default", std::nullopt},
      {" System DEFAULT ", std::nullopt},
      {"system default", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" Desk Speakers ", "Desk Speakers"},
      {"System defaults", "System defaults"},
      {"USB Mic", "USB Mic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(device_rule(c.stored), c.handed);
  }
}

TEST_F(LauncherSettingsTest, TheRuntimeGetsTheStoredSettingsInItsHandoffForm) {
  LauncherSettings settings = default_settings();
  // The blanks and the odd letter case are stored on purpose, so the fixture shows which values
  // are tidied for the runtime and in what form.
  settings.language = " ja ";
  settings.mic_device = " System DEFAULT ";
  settings.speaker_device = "  Desk Speakers ";
  settings.vision_mode = VisionMode::camera;
  settings.mic_mode = MicMode::open_mic;
  settings.open_mic_consent_accepted = true;
  settings.physics_quality = records::PhysicsQuality::battery_saver;
  store(settings);
  auto config =
      runtime_launch_settings("https://api.nuvel.app/", "mika", fs::path("/opt/nuvel/models/speech"));
  ASSERT_TRUE(config) << config.error().message;
  // Compares the full text, so a key that is renamed, moved or added shows up here as a changed
  // handoff.
  EXPECT_EQ(json::write_pretty(*config),
            testing::fixture("features/tests/features/settings/fixtures/runtime-launch-settings.json"));

  auto without_model = runtime_launch_settings("https://api.nuvel.app/", "mika", std::nullopt);
  ASSERT_TRUE(without_model);
  // Without a model folder the member stays empty and the launch settings are still produced.
  EXPECT_FALSE(without_model->speech_model_dir);
  // Built straight from the defaults, without a file, as a contrast to the battery saver quality
  // stored above.
  EXPECT_EQ(launch_config(default_settings(), "u", "c", std::nullopt).overlay_render_quality, "normal");
}

// playback_speaker takes no settings, so its answer depends on calls made earlier. The test begins
// with a save of its own and does not rely on what other tests left behind.
TEST_F(LauncherSettingsTest, PlaybackSpeakerComesFromTheLastSettingsSavedOrChecked) {
  LauncherSettings settings = default_settings();
  settings.speaker_device = " Headphones ";
  ASSERT_TRUE(save_settings(settings));
  // The file no longer holds readable settings: the cached ones answer.
  write(settings_file(), "garbage");
  auto speaker = playback_speaker();
  ASSERT_TRUE(speaker) << speaker.error().message;
  // The cached name goes through the device rule, so its outer blanks are gone.
  EXPECT_EQ(*speaker, std::optional<std::string>("Headphones"));

  // A read whose check fails leaves the cache as it was.
  LauncherSettings too_long = default_settings();
  // One character past the limit of 96. The file can be parsed, so the read gets as far as the
  // checks before it fails.
  too_long.speaker_device = std::string(97, 's');
  auto text = records::write_stored_launcher_settings({1, too_long});
  ASSERT_TRUE(text);
  write(settings_file(), *text);
  EXPECT_FALSE(load_settings());
  // Still the old name: settings enter the cache after they pass the checks, not when they are
  // parsed.
  EXPECT_EQ(*playback_speaker(), std::optional<std::string>("Headphones"));

  // A successful read replaces it.
  store(default_settings());
  ASSERT_TRUE(load_settings());
  // The default speaker is the system's choice, so the answer is a success that holds no name.
  EXPECT_EQ(*playback_speaker(), std::nullopt);
}

TEST(LauncherSettingsParsing, EnvFileAndWords) {
  // The line is split at the first equals sign, so E== gives the value "=", and =G is kept under
  // an empty key. Blanks around key and value go, as does a leading export. Quotes come off only
  // as a matching pair of two characters, which is why "x' and a lone ' stay as they are.
  auto pairs = parse_env_file("A=1\nexport B = 'two words' \n C=\"x'\nD='\nE==\n#F=1\n=G\n");
  EXPECT_EQ(pairs.at("A"), "1");
  EXPECT_EQ(pairs.at("B"), "two words");
  EXPECT_EQ(pairs.at("C"), "\"x'") << "quotes that do not match stay";
  EXPECT_EQ(pairs.at("D"), "'") << "a single quote is no pair";
  EXPECT_EQ(pairs.at("E"), "=");
  EXPECT_EQ(pairs.at(""), "G");
  EXPECT_FALSE(pairs.count("#F"));
  for (const char* yes : {"1", "true", " YES ", "On"}) EXPECT_EQ(parse_legacy_bool(yes), true) << yes;
  for (const char* no : {"0", "False", "no", "OFF"}) EXPECT_EQ(parse_legacy_bool(no), false) << no;
  // No value means that the word is not understood, which is kept apart from a clear no.
  for (const char* neither : {"", "2", "y", "enabled"}) EXPECT_EQ(parse_legacy_bool(neither), std::nullopt);
  // "none" is a known word that means off, whereas "webcam" below is unknown and gives no value.
  EXPECT_EQ(parse_vision_source(" NONE "), VisionMode::off);
  EXPECT_EQ(parse_vision_source("Screen"), VisionMode::screen);
  EXPECT_EQ(parse_vision_source("webcam"), std::nullopt);
  // Carriage return and line feed have short escapes, the control character 7f is written by its
  // number, and the two bytes of é pass through unchanged because it is printable.
  EXPECT_EQ(quoted_text("a\r\n\x7f\xC3\xA9"), "\"a\\r\\n\\u{7f}\xC3\xA9\"");
}

}  // namespace
}  // namespace nuvel::settings
