/*
 * Checks the voice settings: microphone mode and device, character and emotion words. The free
 * functions turn loose text into a value, and VoiceControl keeps the chosen values for its
 * readers.
 */
#include "agent/voice_control.hpp"

#include <gtest/gtest.h>

namespace nuvel::runtime::agent {
namespace {

TEST(VoiceControl, MicrophoneModeWords) {
  const std::pair<const char*, bool> cases[] = {
      {"  Always-On ", true}, {"OPEN", true},         {"open_mic", true}, {"open-mic", true},
      {"always_on", true},    {"open mic", false},    {"ptt", false},     {"push_to_talk", false},
      {"", false},
  };
  // Letter case and outer blanks are ignored and hyphen and underscore count alike, but a blank
  // between the words does not match.
  for (const auto& [text, open] : cases) EXPECT_EQ(is_open_mic_mode(text), open) << text;
}

TEST(VoiceControl, MicrophoneChoiceBySubstring) {
  // Both names contain microphone, so the choices below rest on the part that differs. A text that
  // matches no device is handed on as it is, an empty one gives the first device, and no choice
  // gives no name.
  const std::vector<std::string> devices{"Microphone (USB Audio)", "Headset Microphone"};
  EXPECT_EQ(resolve_voice_devices(devices, "headset", false).microphone_device_name, "Headset Microphone");
  EXPECT_EQ(resolve_voice_devices(devices, "usb", false).microphone_device_name, "Microphone (USB Audio)");
  EXPECT_EQ(resolve_voice_devices(devices, "webcam", false).microphone_device_name, "webcam");
  EXPECT_EQ(resolve_voice_devices(devices, "", false).microphone_device_name, "Microphone (USB Audio)");
  EXPECT_FALSE(resolve_voice_devices(devices, std::nullopt, true).microphone_device_name);
  EXPECT_TRUE(resolve_voice_devices({}, std::nullopt, true).open_mic);
}

TEST(VoiceControl, CharacterGenerationGrowsOnlyOnChange) {
  // The count starts at 1 and lets a reader notice a switch without comparing names, so choosing
  // the same character again must not raise it.
  VoiceControl control("ruda", {});
  EXPECT_EQ(control.selected_character.generation(), 1u);
  control.selected_character.replace("ruda");
  EXPECT_EQ(control.selected_character.generation(), 1u);
  control.selected_character.replace("mika");
  EXPECT_EQ(control.selected_character.generation(), 2u);
  EXPECT_EQ(control.selected_character.current(), "mika");
}

TEST(VoiceControl, OpenMicIsKeptTwice) {
  VoiceControl control("ruda", {std::string("mic"), false});
  control.set_open_mic(true);
  EXPECT_TRUE(control.open_mic_flag.load());
  EXPECT_TRUE(control.snapshot().open_mic);
  EXPECT_EQ(control.snapshot().microphone_device_name, "mic");
}

TEST(VoiceControl, EmotionNames) {
  EXPECT_EQ(parse_emotion("  JOY "), runtime_control::Emotion::joy);
  EXPECT_EQ(parse_emotion("surprise"), runtime_control::Emotion::surprise);
  EXPECT_EQ(parse_emotion("neutral"), std::nullopt);
  EXPECT_EQ(parse_emotion("glee"), std::nullopt);
  EXPECT_EQ(parse_emotion(""), std::nullopt);
}

TEST(VoiceControl, DeviceLabelsNeverShowNames) {
  EXPECT_EQ(redacted_device_label("   "), "<empty>");
  const auto label = redacted_device_label("Headset Microphone");
  EXPECT_EQ(label.size(), 12u);
  EXPECT_EQ(label.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same name gives the same label, so two mentions of one device can be matched without
  // showing its name.
  EXPECT_EQ(label, redacted_device_label("Headset Microphone"));
}

}  // namespace
}  // namespace nuvel::runtime::agent
