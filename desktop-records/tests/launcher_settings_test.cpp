#include "desktop_records/launcher_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

// The seven required members; cases append or replace members.
const std::string kRequired =
    R"("language":"en","micMode":"push_to_talk","micDevice":"m","speakerDevice":"s","visionMode":"off",)"
    R"("startOverlayOnOpen":false,"physicsQuality":"high")";

std::string settings_with(const std::string& members) { return "{" + members + "}"; }

TEST(LauncherSettingsFile, RequiredMembersOnlyAreRewrittenWithEveryDefault) {
  auto stored = read_stored_launcher_settings(
      fixture("desktop-records/tests/fixtures/launcher-settings-required-only.json"));
  ASSERT_TRUE(stored) << stored.error().message;
  const LauncherSettings& s = stored->settings;
  EXPECT_EQ(stored->schema_version, 1);
  EXPECT_EQ(s.mic_mode, MicMode::open_mic);
  EXPECT_EQ(s.physics_quality, PhysicsQuality::battery_saver);
  EXPECT_FALSE(s.open_mic_consent_accepted);
  EXPECT_FALSE(s.skip_all_permissions);
  EXPECT_EQ(s.appearance, Appearance::dark);
  EXPECT_EQ(s.screen_layout, ScreenLayout::companion_focus);
  EXPECT_TRUE(s.layout_by_character.empty());
  EXPECT_TRUE(s.remember_layout_per_character);
  EXPECT_TRUE(s.open_with_selected_layout);
  EXPECT_TRUE(s.show_character_controls);
  EXPECT_EQ(s.split_ratio, 0.52);
  EXPECT_FALSE(s.onboarding_layout_complete);

  auto text = write_stored_launcher_settings(*stored);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, fixture("desktop-records/tests/fixtures/launcher-settings-required-only.rewritten.json"));
}

// A settings file that does not mention the permission switch must not waive the confirmations; one that
// turns it on keeps it on across a save.
TEST(LauncherSettingsFile, SkipAllPermissionsIsOffUnlessTheFileTurnsItOn) {
  auto absent = json::read<LauncherSettings>(settings_with(kRequired));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->skip_all_permissions);

  auto on = json::read<LauncherSettings>(settings_with(kRequired + R"(,"skipAllPermissions":true)"));
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->skip_all_permissions);
  auto text = write_stored_launcher_settings({1, *on});
  ASSERT_TRUE(text);
  auto back = read_stored_launcher_settings(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->settings.skip_all_permissions);

  auto from_page = LauncherSettings::from_value(*json::parse(settings_with(kRequired)));
  ASSERT_TRUE(from_page);
  EXPECT_FALSE(from_page->skip_all_permissions);
}

TEST(LauncherSettingsFile, ReaderTexts) {
  struct Case {
    const char* name;
    std::string input;
    const char* expected;
  };
  const std::string no_language_or_mic =
      R"("micDevice":"m","speakerDevice":"s","visionMode":"off","startOverlayOnOpen":false,"physicsQuality":"high")";
  const Case cases[] = {
      {"required members only", settings_with(kRequired), "<ok>"},
      {"without startOverlayOnOpen",
       R"({"language":"en","micMode":"open_mic","micDevice":"m","speakerDevice":"s","visionMode":"off","physicsQuality":"high"})",
       "missing field `startOverlayOnOpen`"},
      {"without micMode and language names language first", settings_with(no_language_or_mic),
       "missing field `language`"},
      {"appearance null", settings_with(kRequired + R"(,"appearance":null)"), "expected value"},
      {"defaulted bool null", settings_with(kRequired + R"(,"showCharacterControls":null)"),
       "invalid type: null, expected a boolean"},
      {"micMode map with true", R"({"micMode":{"open_mic":true}})",
       "invalid type: boolean `true`, expected unit"},
      {"micMode map with two members", R"({"micMode":{"open_mic":null,"push_to_talk":null}})",
       "expected value"},
      {"screenLayout in other letter case", settings_with(kRequired + R"(,"screenLayout":"Companion_Focus")"),
       "unknown variant `Companion_Focus`, expected one of `companion_focus`, `split_chat_right`, "
       "`split_chat_left`"},
      {"layoutByCharacter as an array", settings_with(kRequired + R"(,"layoutByCharacter":["a"])"),
       "invalid type: sequence, expected a map"},
      {"layoutByCharacter with an unknown layout",
       settings_with(kRequired + R"(,"layoutByCharacter":{"a":"wide"})"),
       "unknown variant `wide`, expected one of `companion_focus`, `split_chat_right`, `split_chat_left`"},
      {"unknown member of any type skipped", settings_with(kRequired + R"(,"future":{"x":[1,{"y":null}]})"),
       "<ok>"},
      {"second language", settings_with(kRequired + R"(,"language":"en")"), "duplicate field `language`"},
      {"splitRatio integer", settings_with(kRequired + R"(,"splitRatio":1)"), "<ok>"},
      {"splitRatio string", settings_with(kRequired + R"(,"splitRatio":"0.5")"),
       "invalid type: string \"0.5\", expected f64"},
      {"neither object nor array", "true", "invalid type: boolean `true`, expected struct LauncherSettings"},
      {"array of nine", R"(["en","open_mic",true,"m","s","camera",false,true,"balanced"])", "<ok>"},
      {"array of eight", R"(["en","open_mic",true,"m","s","camera",false,true])",
       "invalid length 8, expected struct LauncherSettings with 17 elements"},
      {"array of two", R"(["en","open_mic"])",
       "invalid length 3, expected struct LauncherSettings with 17 elements"},
      {"array of eighteen",
       R"(["en","open_mic",true,"m","s","camera",false,true,"balanced","dark","companion_focus",{},true,true,true,0.5,false,1])",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(outcome(json::read<LauncherSettings>(c.input))), c.expected) << c.name;
  }
}

TEST(LauncherSettingsFile, RootReaderTexts) {
  const std::string settings = settings_with(kRequired);
  EXPECT_EQ(outcome(read_stored_launcher_settings(R"({"schemaVersion":1})")),
            "missing field `settings` at line 1 column 19");
  EXPECT_EQ(without_position(outcome(
                read_stored_launcher_settings(R"({"schemaVersion":70000,"settings":)" + settings + "}"))),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(outcome(read_stored_launcher_settings(R"({"extra":[],"settings":)" + settings +
                                                  R"(,"schemaVersion":3})")),
            "<ok>");
  EXPECT_EQ(outcome(read_stored_launcher_settings("[1]")),
            "invalid length 1, expected struct StoredLauncherSettings with 2 elements at line 1 column 3");
  EXPECT_EQ(outcome(read_stored_launcher_settings("[1," + settings + "]")), "<ok>");
  EXPECT_EQ(outcome(read_stored_launcher_settings("\"x\"")),
            "invalid type: string \"x\", expected struct StoredLauncherSettings at line 1 column 3");
}

TEST(LauncherSettingsFile, ArrayOfNineTakesTheLastEightDefaults) {
  auto s = json::read<LauncherSettings>(R"(["en","open_mic",true,"m","s","camera",true,true,"balanced"])");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->skip_all_permissions);
  EXPECT_EQ(s->appearance, Appearance::dark);
  EXPECT_EQ(s->split_ratio, 0.52);
  EXPECT_TRUE(s->show_character_controls);
}

TEST(LauncherSettingsFile, LayoutByCharacterKeepsTheLaterOfRepeatedNames) {
  auto s = json::read<LauncherSettings>(settings_with(
      kRequired + R"(,"layoutByCharacter":{"a":"split_chat_left","a":{"split_chat_right":null}})"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->layout_by_character.size(), 1u);
  EXPECT_EQ(s->layout_by_character.at("a"), ScreenLayout::split_chat_right);
}

TEST(LauncherSettingsFile, WrittenRecordReadsBackEqual) {
  LauncherSettings s;
  s.language = "fr";
  s.mic_mode = MicMode::open_mic;
  s.open_mic_consent_accepted = true;
  s.mic_device = "USB \"Pro\" Mic";
  s.speaker_device = "Lautsprecher";
  s.vision_mode = VisionMode::camera;
  s.start_overlay_on_open = true;
  s.physics_quality = PhysicsQuality::high;
  s.appearance = Appearance::system;
  s.screen_layout = ScreenLayout::split_chat_left;
  s.layout_by_character = {{"zeta", ScreenLayout::split_chat_right},
                           {"alpha", ScreenLayout::companion_focus}};
  s.split_ratio = 0.3;
  auto text = write_stored_launcher_settings({2, s});
  ASSERT_TRUE(text);
  auto back = read_stored_launcher_settings(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->schema_version, 2);
  EXPECT_EQ(back->settings, s);
}

TEST(LauncherSettingsFromValue, AppliesTheTextRulesAndRefusesLongArrays) {
  auto parsed = json::parse(
      R"(["en","open_mic",true,"m","s","camera",false,true,"balanced","dark","companion_focus",{},true,true,true,0.5,false,1])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(outcome(LauncherSettings::from_value(*parsed)),
            "invalid length 18, expected fewer elements in array");

  auto object =
      json::parse(settings_with(kRequired + R"(,"micMode":{"open_mic":null},"appearance":"light")"));
  ASSERT_TRUE(object);
  // Parsed values keep one member per key, so a repeated key is not an error here.
  auto s = LauncherSettings::from_value(*object);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->mic_mode, MicMode::open_mic);
  EXPECT_EQ(s->appearance, Appearance::light);

  EXPECT_EQ(outcome(LauncherSettings::from_value(json::Value(5))),
            "invalid type: integer `5`, expected struct LauncherSettings");
  EXPECT_EQ(outcome(LauncherSettings::from_value(*json::parse(R"({"micMode":{}})"))),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(outcome(LauncherSettings::from_value(*json::parse(R"({"language":"en"})"))),
            "missing field `micMode`");
}

// A split ratio that is not finite would be written as null, which the reader refuses: the save is refused
// instead, and the snapshot for the settings page shows null.
TEST(LauncherSettingsFile, NonFiniteSplitRatioIsRefusedOnSave) {
  auto s = json::read<LauncherSettings>(settings_with(kRequired));
  ASSERT_TRUE(s);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    s->split_ratio = bad;
    EXPECT_EQ(outcome(write_stored_launcher_settings({1, *s})),
              "cannot save `splitRatio`: the number is not finite");
    LauncherSettingsSnapshot snapshot{1, *s, "/cfg/launcher-settings.json", {}};
    const json::Value value = snapshot.to_json_value();
    ASSERT_NE(value.find("settings"), nullptr);
    EXPECT_TRUE(value.find("settings")->find("splitRatio")->is_null());
  }
}

TEST(LauncherSettingsSnapshot, ValueFormHasFourKeysInKeyOrder) {
  auto s = json::read<LauncherSettings>(
      settings_with(kRequired + R"(,"layoutByCharacter":{"b":"split_chat_left"})"));
  ASSERT_TRUE(s);
  LauncherSettingsSnapshot snapshot{
      1, *s, "/home/u/.config/Nuvel/launcher-settings.json", {"language too long"}};
  EXPECT_EQ(
      json::to_compact(snapshot.to_json_value()),
      R"({"issues":["language too long"],"schemaVersion":1,"settings":{"appearance":"dark",)"
      R"("language":"en","layoutByCharacter":{"b":"split_chat_left"},"micDevice":"m","micMode":"push_to_talk",)"
      R"("onboardingLayoutComplete":false,"openMicConsentAccepted":false,"openWithSelectedLayout":true,)"
      R"("physicsQuality":"high","rememberLayoutPerCharacter":true,"screenLayout":"companion_focus",)"
      R"("showCharacterControls":true,"skipAllPermissions":false,"speakerDevice":"s","splitRatio":0.52,)"
      R"("startOverlayOnOpen":false,"visionMode":"off"},)"
      R"("settingsPath":"/home/u/.config/Nuvel/launcher-settings.json"})");
}

TEST(LauncherSettingsSerialize, WritesSeventeenKeysInDeclarationOrder) {
  auto s = json::read<LauncherSettings>(settings_with(kRequired));
  ASSERT_TRUE(s);
  json::Writer out;
  s->serialize(out);
  EXPECT_EQ(
      out.text(),
      R"({"language":"en","micMode":"push_to_talk","openMicConsentAccepted":false,"micDevice":"m",)"
      R"("speakerDevice":"s","visionMode":"off","skipAllPermissions":false,"startOverlayOnOpen":false,)"
      R"("physicsQuality":"high","appearance":"dark","screenLayout":"companion_focus","layoutByCharacter":{},)"
      R"("rememberLayoutPerCharacter":true,"openWithSelectedLayout":true,"showCharacterControls":true,)"
      R"("splitRatio":0.52,"onboardingLayoutComplete":false})");
}

}  // namespace
}  // namespace nuvel::records
