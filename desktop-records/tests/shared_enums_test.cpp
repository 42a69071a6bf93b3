/*
 * Pins the texts, index order and error messages of the enumerations used in settings and events,
 * and the repair of malformed UTF-8. Settings enumerations are read through json::read, from text,
 * or json::from_value, from a parsed value; event enumerations are matched by visit_variant_str
 * and visit_variant_bytes. Both routes are exact about case and name the accepted texts when
 * nothing matches.
 */
#include "desktop_records/shared_enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_records/event_variants.hpp"
#include "runtime_protocol/character_state.hpp"
#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::outcome;

// Walks the indexes 0 to count - 1 and collects their texts. The count is given by hand and must
// not exceed the number of enumerators, since the cast does not check it.
template <class E>
std::vector<std::string> texts_of(int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.emplace_back(json::enum_text(static_cast<E>(i)));
  return texts;
}

TEST(SharedEnums, VariantTextsInIndexOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texts_of<MicMode>(2), (V{"push_to_talk", "open_mic"}));
  EXPECT_EQ(texts_of<VisionMode>(3), (V{"off", "screen", "camera"}));
  EXPECT_EQ(texts_of<PhysicsQuality>(3), (V{"balanced", "high", "battery_saver"}));
  EXPECT_EQ(texts_of<Appearance>(3), (V{"system", "light", "dark"}));
  EXPECT_EQ(texts_of<ScreenLayout>(3), (V{"companion_focus", "split_chat_right", "split_chat_left"}));
  // The text need not equal the enumerator's name: speech_model is written with a hyphen, and the
  // underscore spelling is refused further down.
  EXPECT_EQ(texts_of<PackageKind>(2), (V{"character", "speech-model"}));
  EXPECT_EQ(texts_of<CharacterStatus>(2), (V{"installed", "owned"}));
}

TEST(SharedEnums, ReadFromTextAndFromValues) {
  // Reading from text adds a position. Column 5 is the closing quote, as "low" with its quotes is
  // five characters long; a parsed value has no position to report.
  EXPECT_EQ(outcome(json::read<PhysicsQuality>(R"("low")")),
            "unknown variant `low`, expected one of `balanced`, `high`, `battery_saver` at line 1 column 5");
  EXPECT_EQ(outcome(json::from_value<PhysicsQuality>(json::Value("low"))),
            "unknown variant `low`, expected one of `balanced`, `high`, `battery_saver`");
  EXPECT_EQ(json::read<PhysicsQuality>(R"("battery_saver")").value(), PhysicsQuality::battery_saver);
  // A variant may also be written as a map with the variant as its key and null as its value. An
  // empty map in place of the null is refused below.
  EXPECT_EQ(json::read<MicMode>(R"({"open_mic": null})").value(), MicMode::open_mic);
  EXPECT_EQ(json::from_value<MicMode>(*json::parse(R"({"open_mic": null})")).value(), MicMode::open_mic);
  EXPECT_EQ(outcome(json::read<MicMode>(R"("Open_Mic")")),
            "unknown variant `Open_Mic`, expected `push_to_talk` or `open_mic` at line 1 column 10");
  EXPECT_EQ(outcome(json::from_value<MicMode>(*json::parse(R"({"open_mic": {}})"))),
            "invalid type: map, expected unit");
  EXPECT_EQ(outcome(json::from_value<MicMode>(json::Value(5))),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(json::read<PackageKind>(R"("speech-model")").value(), PackageKind::speech_model);
  EXPECT_EQ(outcome(json::read<PackageKind>(R"("speech_model")")),
            "unknown variant `speech_model`, expected `character` or `speech-model` at line 1 column 14");
  EXPECT_EQ(json::write_compact(ScreenLayout::split_chat_left), R"("split_chat_left")");
  EXPECT_EQ(json::to_value(VisionMode::camera).value(), json::Value("camera"));
}

TEST(EventVariants, MatchExactlyOrListEveryText) {
  using runtime_control::CharacterPhysicsQuality;
  using runtime_control::Emotion;
  using runtime_control::InteractionMode;
  EXPECT_EQ(visit_variant_str<Emotion>("surprise").value(), Emotion::surprise);
  EXPECT_EQ(static_cast<int>(visit_variant_str<Emotion>("joy").value()), 4);
  EXPECT_EQ(outcome(visit_variant_str<Emotion>("Joy")),
            "unknown variant `Joy`, expected one of `neutral`, `anger`, `disgust`, `sadness`, `joy`, `fear`, "
            "`surprise`");
  // The byte FF cannot occur in UTF-8, so the message shows U+FFFD in its place and stays valid
  // text.
  EXPECT_EQ(
      outcome(visit_variant_bytes<Emotion>("j\xFFoy")),
      "unknown variant `j\xEF\xBF\xBDoy`, expected one of `neutral`, `anger`, `disgust`, `sadness`, `joy`, "
      "`fear`, `surprise`");
  // The same text is another index in the settings' physics quality.
  EXPECT_EQ(static_cast<int>(visit_variant_bytes<CharacterPhysicsQuality>("battery_saver").value()), 0);
  // The two enumerations cannot be converted by casting: index 0 is battery_saver for the event
  // type but balanced for the settings type.
  EXPECT_EQ(static_cast<int>(json::read<PhysicsQuality>(R"("battery_saver")").value()), 2);
  EXPECT_EQ(outcome(visit_variant_bytes<CharacterPhysicsQuality>("low")),
            "unknown variant `low`, expected one of `battery_saver`, `balanced`, `high`");
  EXPECT_EQ(visit_variant_bytes<InteractionMode>("click_through").value(), InteractionMode::click_through);
  EXPECT_EQ(outcome(visit_variant_bytes<InteractionMode>("")),
            "unknown variant ``, expected one of `interactive`, `click_through`, `hidden`");
}

TEST(EventVariants, LossyTextReplacesEachBadSequenceOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off sequence that began correctly counts as one bad sequence, so E2 82 gives one
  // replacement. Where the second byte is already impossible after the first, the bytes are
  // replaced one by one: ED A0 80 gives three and F4 90 80 80 gives four. C0 can never start a
  // character, so C0 AF gives two.
  const Case cases[] = {
      {"valid text unchanged", "zoé €𝄞", "zoé €𝄞"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"truncated three-byte sequence", "a\xE2\x82z", "a" + r + "z"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + r},
      {"overlong lead byte", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel::records
