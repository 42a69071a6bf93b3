/*
 * Checks how JSON replies are read into `PcConfigResponse`, `PcFeatureFlags` and `PcSttResponse`:
 * which members are required, which may be absent, and how a refusal is worded. Most cases build
 * their text with `config_with`, pass it to a static `deserialize` and inspect either the fields
 * or the start of the error message. The tests share no state and can run in any order.
 */
#include "agent/transport/realtime_config/realtime_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvel::runtime::realtime_config {
namespace {

// The required members with `rest` appended inside the object.
std::string config_with(const std::string& api_version, const std::string& rest = "") {
  // `api_version` is inserted as raw JSON, so a string needs its own quotes: `3` gives a number
  // and `"1"` in quotes a string. `rest` must begin with a comma, because it follows
  // `max_image_bytes` directly before the closing brace.
  return R"({"api_version":)" + api_version +
         R"(,"default_character":"zo_ruda","default_language":"ja","max_image_bytes":0)" + rest + "}";
}

TEST(PcConfigResponse, TheLeastConfigurationReads) {
  auto config = PcConfigResponse::deserialize(config_with("3"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->api_version.text, "3");
  EXPECT_EQ(config->default_character, "zo_ruda");
  EXPECT_EQ(config->default_language, "ja");
  EXPECT_EQ(config->max_image_bytes, 0u);
  // Optional members that are absent stay empty and do not turn into zero or an empty string, so a
  // caller can tell "not sent" from a value.
  EXPECT_FALSE(config->features);
  EXPECT_FALSE(config->min_client_version);
  EXPECT_FALSE(config->voice_socket_path);
  EXPECT_FALSE(config->voice_socket_url);
  EXPECT_FALSE(config->voice_protocol_version);
}

// Numbers keep their written form as text, so 3 becomes "3" and 1.5 becomes "1.5". Any other kind
// of JSON value is refused, with that value quoted in the message.
TEST(PcConfigResponse, ApiVersionIsAStringOrANumberAsText) {
  const struct {
    std::string json;
    std::string text;
  } accepted[] = {{R"("2024-06")", "2024-06"}, {"3", "3"}, {"1.5", "1.5"}};
  for (const auto& c : accepted) {
    auto config = PcConfigResponse::deserialize(config_with(c.json));
    ASSERT_TRUE(config) << c.json << ": " << config.error().message;
    EXPECT_EQ(config->api_version.text, c.text);
  }
  for (const std::string refused : {"null", "true", "[1]", R"({"v":1})"}) {
    auto config = PcConfigResponse::deserialize(config_with(refused));
    ASSERT_FALSE(config) << refused;
    // `rfind` with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text. What follows it is not checked.
    EXPECT_EQ(config.error().message.rfind("expected api_version string or number, got " + refused, 0), 0u)
        << config.error().message;
  }
}

// Covers the optional members together with an unknown one, which is skipped with its nested
// content. A version of 0 counts as present, unlike an absent flag, and the spaces in " 2.1 " are
// kept because the reader does not trim.
TEST(PcConfigResponse, FeaturesAndTheVoiceMembersRead) {
  auto config = PcConfigResponse::deserialize(config_with(
      R"("1")", R"(,"features":{"streamed_text":true,"streamed_pcm":null,"native_computer_use_version":0},)"
                R"("min_client_version":" 2.1 ","voice_socket_path":"/ws/","voice_socket_url":"wss://x/ws",)"
                R"("voice_protocol_version":1,"unknown":{"ignored":[1,2]})"));
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_TRUE(config->features);
  EXPECT_TRUE(is_set(config->features->streamed_text));
  EXPECT_FALSE(is_set(config->features->streamed_pcm)) << "null counts as not set";
  EXPECT_FALSE(config->features->vision_frame);
  EXPECT_EQ(config->features->native_computer_use_version, std::optional<std::uint8_t>(0));
  EXPECT_EQ(config->min_client_version, " 2.1 ");
  EXPECT_EQ(config->voice_socket_path, "/ws/");
  EXPECT_EQ(config->voice_socket_url, "wss://x/ws");
  EXPECT_EQ(config->voice_protocol_version, 1u);

  auto empty = PcFeatureFlags::deserialize("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PcFeatureFlags{});
}

// Each number lies just past its range: 256 is one over the largest u8, 4294967296 is 2^32 and so
// one over the largest u32, and -1 is below any unsigned value. These are an "invalid value",
// while 1.5 is an "invalid type" because it is no integer at all. A repeated member is an error
// too; the second value does not win.
TEST(PcConfigResponse, BrokenConfigurationsAreRefused) {
  const struct {
    const char* name;
    std::string json;
    std::string expected_prefix;
  } cases[] = {
      {"native computer use version over 255",
       config_with("1", R"(,"features":{"native_computer_use_version":256})"),
       "invalid value: integer `256`, expected u8"},
      {"negative image size",
       R"({"api_version":"1","default_character":"a","default_language":"b","max_image_bytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional image size",
       R"({"api_version":"1","default_character":"a","default_language":"b","max_image_bytes":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"protocol version over 32 bits", config_with("1", R"(,"voice_protocol_version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"api_version twice", config_with("1", R"(,"api_version":"2")"), "duplicate field `api_version`"},
      {"no default language", R"({"api_version":"1","default_character":"a","max_image_bytes":0})",
       "missing field `default_language`"},
      {"not an object", R"("config")", "invalid type: string \"config\", expected struct PcConfigResponse"},
      {"trailing text", config_with("1") + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto config = PcConfigResponse::deserialize(c.json);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().message.rfind(c.expected_prefix, 0), 0u)
        << c.name << ": " << config.error().message;
  }
}

// An empty text is a valid answer, but a missing member is not. The unknown member "text" is no
// substitute for `content`, so the second reply fails.
TEST(PcSttResponse, ContentIsRequiredAndMayBeEmpty) {
  auto empty = PcSttResponse::deserialize(R"({"content":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  auto missing = PcSttResponse::deserialize(R"({"text":"hi"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("missing field `content`", 0), 0u) << missing.error().message;
}

}  // namespace
}  // namespace nuvel::runtime::realtime_config
