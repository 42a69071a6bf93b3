/*
 * Checks the reading of two JSON settings: the handoff file that starts the runtime, and the
 * vision block of the stored desktop settings. The handoff tests begin with the valid text from
 * `handoff()`, change one or two members and pass it to `parse_handoff_config`, which first parses
 * and then validates. `load_handoff_config` does the same for a file whose path comes from the
 * environment, so its test changes the variable for the whole process.
 */
#include "application/runtime_config/runtime_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent/audio/speaker/speaker_choice.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::runtime_config {
namespace {

// A valid handoff file with one member replaced (or removed when the replacement is empty).
std::string handoff(const std::string& member = "", const std::string& replacement = "") {
  // The values are raw JSON, so a replacement string must bring its own quotes: `null` in place of
  // the language writes a JSON null, not the word. A member name that is not in this list changes
  // nothing and leaves the file valid, so a misspelt name makes a failure case pass the parser.
  std::vector<std::pair<std::string, std::string>> members{
      {"schemaVersion", "1"},
      {"backendBaseUrl", "\"http://127.0.0.1:8080\""},
      {"character", "\"zo_ruda\""},
      {"language", "\"en\""},
      {"visionSource", "\"screen\""},
      {"micDevice", "null"},
      {"speakerDevice", "\"  Speakers  \""},
      {"micMode", "\"push_to_talk\""},
      {"openMicConsentAccepted", "false"},
      {"speechModelDir", "null"},
      {"visionDefaultOn", "false"},
      {"overlayRenderQuality", "\"normal\""},
      {"skipAllPermissions", "false"},
  };
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    std::string v = key == member ? replacement : value;
    // Skips a removed member before the comma is written, so the text stays valid JSON even when
    // the first or last one is taken out.
    if (key == member && replacement.empty()) continue;
    if (!first) out += ",\n";
    first = false;
    out += "  \"" + key + "\": " + v;
  }
  return out + "\n}";
}

TEST(HandoffConfig, ValidFileLoadsWithNormalisedValues) {
  auto config = parse_handoff_config(handoff());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->speaker_device, "Speakers");
  // Parsing has an effect beyond its result: the trimmed speaker name also becomes the
  // process-wide choice that `speaker_choice()` returns.
  EXPECT_EQ(speaker::speaker_choice(), "Speakers");
  EXPECT_FALSE(config->mic_device);
  // Compares only the beginning, so the stored address may have something after the port.
  EXPECT_EQ(config->backend_base_url.rfind("http://127.0.0.1:8080", 0), 0u);
}

TEST(HandoffConfig, BadFilesGiveTheirMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected_prefix;
  };
  // Errors in the JSON or its members carry this longer prefix. Errors in the values, found after
  // parsing, have other texts.
  const std::string parse = "RUNTIME_CONFIG_INVALID: could not parse runtime config: ";
  // The file with `language` twice lacks all other members, yet the duplicate is reported, because
  // it is met while reading and absent members are noticed only at the end. In the escaped render
  // quality the JSON decodes to a quote and a newline inside the value, and the message shows both
  // escaped again, so it stays on one line.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + handoff(), parse + "expected value at line 1 column 1"},
      {"second value", handoff() + " {}", parse + "trailing characters"},
      {"missing member", handoff("skipAllPermissions"), parse + "missing field `skipAllPermissions`"},
      {"null required member", handoff("language", "null"), parse + "invalid type: null, expected a string"},
      {"repeated member", "{\"language\": \"en\", \"language\": \"en\"}", parse + "duplicate field `language`"},
      {"schema 2", handoff("schemaVersion", "2"), "RUNTIME_CONFIG_INVALID: unsupported schema 2"},
      {"vision source case", handoff("visionSource", "\"Screen\""),
       "RUNTIME_CONFIG_INVALID: visionSource must be one of camera, screen, off; got \"Screen\""},
      {"mic mode", handoff("micMode", "\"ptt\""),
       "RUNTIME_CONFIG_INVALID: micMode must be one of push_to_talk, open_mic; got \"ptt\""},
      {"render quality escaped", handoff("overlayRenderQuality", "\"ul\\\"tra\\n\""),
       "RUNTIME_CONFIG_INVALID: overlayRenderQuality must be one of low, normal, high; got \"ul\\\"tra\\n\""},
      {"character with a dot", handoff("character", "\"zo.ruda\""), "RUNTIME_CONFIG_INVALID: character id is invalid"},
      {"empty character", handoff("character", "\"\""), "RUNTIME_CONFIG_INVALID: character id is invalid"},
      {"character the protocol cannot carry", handoff("character", "\"ZoRuda\""),
       "RUNTIME_CONFIG_INVALID: character id is invalid"},
      {"blank language", handoff("language", "\"   \""), "RUNTIME_CONFIG_INVALID: language is invalid"},
      {"language with a tab", handoff("language", "\"e\\tn\""), "RUNTIME_CONFIG_INVALID: language is invalid"},
      {"plain http backend", handoff("backendBaseUrl", "\"http://example.com\""),
       "NUVEL_BACKEND_BASE_URL must use HTTPS unless it points to localhost"},
  };
  for (const auto& c : cases) {
    auto config = parse_handoff_config(c.bytes);
    ASSERT_FALSE(config) << c.name;
    // A message shorter than the prefix is compared whole and so fails, and the output shows both
    // texts.
    EXPECT_EQ(config.error().message.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name;
  }
}

TEST(HandoffConfig, OnlyTheFirstFailureInStepOrderIsReported) {
  auto bytes = handoff("overlayRenderQuality", "\"ultra\"");
  // `handoff` can replace only one member, so the second bad value is put in by hand; 14 is the
  // length of `push_to_talk` with its two quotes. Both values are now wrong, and the error must
  // name `micMode`, which is checked before the render quality.
  bytes.replace(bytes.find("\"push_to_talk\""), 14, "\"always\"");
  auto config = parse_handoff_config(bytes);
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message.find("micMode"), std::string::npos);
}

TEST(HandoffConfig, LenientWhereTheFormatAllows) {
  auto extra = handoff();
  // Position 1 is just after the opening brace, and the inserted text ends with a comma because
  // other members follow.
  extra.insert(1, "\"future\": [1, {\"x\": null}],");
  EXPECT_TRUE(parse_handoff_config(extra));
  auto spaced = parse_handoff_config(handoff("language", "\"  en  \""));
  ASSERT_TRUE(spaced);
  // The language is checked for being blank but stored with its spaces, while the speaker name is
  // trimmed, and a name of spaces alone counts as no speaker.
  EXPECT_EQ(spaced->language, "  en  ");
  auto blank_speaker = parse_handoff_config(handoff("speakerDevice", "\"   \""));
  ASSERT_TRUE(blank_speaker);
  EXPECT_FALSE(blank_speaker->speaker_device);
}

// Open microphone without consent is no error: the file loads and the mode is changed to push to
// talk. Only both members together keep `open_mic`.
TEST(HandoffConfig, OpenMicWithoutConsentBecomesPushToTalk) {
  auto no_consent = parse_handoff_config(handoff("micMode", "\"open_mic\""));
  ASSERT_TRUE(no_consent);
  EXPECT_EQ(no_consent->mic_mode, "push_to_talk");
  auto consented = handoff("micMode", "\"open_mic\"");
  // The 31 characters are the quoted name (24), the colon and space (2) and `false` (5). The
  // search text must match the spacing that `handoff` writes.
  consented.replace(consented.find("\"openMicConsentAccepted\": false"), 31, "\"openMicConsentAccepted\": true");
  auto with_consent = parse_handoff_config(consented);
  ASSERT_TRUE(with_consent);
  EXPECT_EQ(with_consent->mic_mode, "open_mic");
}

// Goes through the three stages in order: no variable, a path with no file behind it, and a
// readable file. The first two share the `RUNTIME_CONFIG_MISSING` code but differ in the text
// after it.
TEST(HandoffConfig, LoadFindsTheFileThroughTheEnvironment) {
  ::unsetenv("NUVEL_RUNTIME_HANDOFF_PATH");
  auto missing = load_handoff_config();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "RUNTIME_CONFIG_MISSING: NUVEL_RUNTIME_HANDOFF_PATH is unavailable");

  auto dir = testing::TempDir::create();
  ASSERT_TRUE(dir);
  const auto path = dir->path() / "runtime-config-v1.json";
  ::setenv("NUVEL_RUNTIME_HANDOFF_PATH", path.c_str(), 1);
  auto unreadable = load_handoff_config();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message.rfind("RUNTIME_CONFIG_MISSING: could not read " + path.string() + ": ", 0), 0u);

  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the next line reads it.
  std::ofstream(path) << handoff();
  EXPECT_TRUE(load_handoff_config());
  ::unsetenv("NUVEL_RUNTIME_HANDOFF_PATH");
}

// Each member of the vision block has its own default, off and screen, so a block may give just
// one of them. Unknown members are ignored, but a known one must be exact: "Camera" with a
// capital, a second `vision` block and 1 in place of `true` are refused.
TEST(StoredDesktopSettings, VisionBlock) {
  auto empty = parse_stored_desktop_settings("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->vision.enabled);
  EXPECT_EQ(empty->vision.source, runtime_control::VisionSource::screen);
  auto enabled = parse_stored_desktop_settings(R"({"theme":"x","vision":{"enabled":true}})");
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->vision.enabled);
  auto camera = parse_stored_desktop_settings(R"({"vision":{"source":"camera","other":1}})");
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->vision.source, runtime_control::VisionSource::camera);
  EXPECT_FALSE(parse_stored_desktop_settings(R"({"vision":{"source":"Camera"}})"));
  EXPECT_FALSE(parse_stored_desktop_settings(R"({"vision":{},"vision":{}})"));
  EXPECT_FALSE(parse_stored_desktop_settings(R"({"vision":{"enabled":1}})"));
}

}  // namespace
}  // namespace nuvel::runtime::runtime_config
