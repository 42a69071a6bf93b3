/*
 * Checks the JSON value form of the character entry and the speech model status, where absent
 * optional members stay present as null and keys come out in alphabetical order.
 */
#include "desktop_records/model_forms.hpp"

#include <gtest/gtest.h>

namespace nuvel::records {
namespace {

// The tags stay as given, b before a, so sorting applies to keys and not to list elements.
TEST(CharacterEntryForm, WritesAbsentSizeAndPathAsNull) {
  CharacterEntry entry{"hiyori", "Hiyori", "s",          "d",          {"b", "a"},
                       "owned",  "2.1.0",  std::nullopt, std::nullopt, "shop"};
  auto value = entry.to_json_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(
      json::to_compact(*value),
      R"({"description":"d","id":"hiyori","modelPath":null,"name":"Hiyori","sizeBytes":null,"source":"shop",)"
      R"("status":"owned","subtitle":"s","tags":["b","a"],"version":"2.1.0"})");
  // This is the largest 64-bit unsigned number. It would not survive a signed integer or a double,
  // so the size must stay unsigned throughout.
  entry.size_bytes = 18446744073709551615ull;
  entry.model_path = "m";
  EXPECT_EQ(entry.to_json_value()->find("sizeBytes")->as_u64(), 18446744073709551615ull);
}

TEST(SpeechModelStatusForm, UsesCamelCaseStateTexts) {
  // A default status must already mean not installed, since only the message is set here.
  SpeechModelStatus status;
  status.message = "No local speech model is installed.";
  auto value = status.to_json_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_compact(*value),
            R"({"installedSizeBytes":null,"message":"No local speech model is installed.","modelId":null,)"
            R"("modelName":null,"revision":null,"state":"notInstalled","verified":false})");
  // The loop casts 0 to 3 to the enum, so the order of the enumerators is tied to these texts.
  // Reordering them fails here even if each text still fits its name.
  const char* texts[] = {"notInstalled", "ready", "corrupt", "failed"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(json::enum_text(static_cast<SpeechModelState>(i)), texts[i]);
}

}  // namespace
}  // namespace nuvel::records
