#include "desktop_records/character_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

TEST(BuiltInCharacters, ReadWithTheModelDescriptionSkipped) {
  auto manifest = read_character_manifest(fixture("desktop-records/tests/fixtures/builtin-characters.json"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->schema_version, 1u);
  ASSERT_EQ(manifest->characters.size(), 2u);

  const CharacterDefinition hiyori{"hiyori",
                                   "Hiyori",
                                   "Cheerful companion",
                                   "A bright student who loves \"mornings\".",
                                   {"cheerful", "student"},
                                   CharacterStatus::installed,
                                   "1.0.0",
                                   18446744073709551615u,
                                   "characters/hiyori/hiyori.model3.json",
                                   "builtin"};
  EXPECT_EQ(manifest->characters[0], hiyori);
  const auto& mao = manifest->characters[1];
  EXPECT_EQ(mao.status, CharacterStatus::owned);
  // The character's version is plain text here, not a semantic version.
  EXPECT_EQ(mao.version, "0.3");
  EXPECT_EQ(mao.size_bytes, std::nullopt);
  EXPECT_EQ(mao.model_path, std::nullopt);
  EXPECT_TRUE(mao.tags.empty());
}

TEST(BuiltInCharacters, ReaderRules) {
  const std::string head = R"({"id":"a","name":"A","subtitle":"s","description":"d","tags":["t"],)";
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"empty list", R"({"schemaVersion":1,"characters":[]})", "<ok>"},
      {"schema negative", R"({"schemaVersion":-1,"characters":[]})",
       "invalid value: integer `-1`, expected u32"},
      {"schema with a fraction", R"({"schemaVersion":1.0,"characters":[]})",
       "invalid type: floating point `1.0`, expected u32"},
      {"no characters", R"({"schemaVersion":1})", "missing field `characters`"},
      {"entry without status",
       R"({"schemaVersion":1,"characters":[)" + head + R"("version":"1","source":"s"}]})",
       "missing field `status`"},
      {"entry with an unknown status",
       R"({"schemaVersion":1,"characters":[)" + head + R"("status":"active","version":"1","source":"s"}]})",
       "unknown variant `active`, expected `installed` or `owned`"},
      {"entry status map with a value",
       R"({"schemaVersion":1,"characters":[)" + head +
           R"("status":{"owned":{}},"version":"1","source":"s"}]})",
       "invalid type: map, expected unit"},
      {"size negative",
       R"({"schemaVersion":1,"characters":[)" + head +
           R"("status":"owned","version":"1","sizeBytes":-1,"source":"s"}]})",
       "invalid value: integer `-1`, expected u64"},
      {"tag not a string",
       R"({"schemaVersion":1,"characters":[{"id":"a","name":"A","subtitle":"s","description":"d","tags":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {"entry in array form with nine elements",
       R"({"schemaVersion":1,"characters":[["a","A","s","d",[],"owned","1",null,null]]})",
       "invalid length 9, expected struct CharacterDefinition with 10 elements"},
      {"entry in array form with ten elements",
       R"({"schemaVersion":1,"characters":[["a","A","s","d",[],"owned","1",null,null,"s"]]})", "<ok>"},
      {"manifest in array form with one element", "[1]",
       "invalid length 1, expected struct CharacterManifest with 2 elements"},
      {"manifest not an object", "null", "invalid type: null, expected struct CharacterManifest"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_character_manifest(c.text))), c.expected) << c.name;
}

TEST(CharacterDirectoryReply, ReadsEntriesAndSkipsOtherKeys) {
  auto payload =
      read_character_names_payload(fixture("desktop-records/tests/fixtures/characters-reply.json"));
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->characters, (std::vector<character_names::Entry>{{"hiyori", "Hiyori"}, {"mao", "Mao"}}));

  EXPECT_TRUE(read_character_names_payload(R"({"characters":[]})"));
  EXPECT_EQ(outcome(read_character_names_payload(R"({"characters":[{"id":"a"}]})")),
            "missing field `name` at line 1 column 25");
  EXPECT_EQ(outcome(read_character_names_payload("[]")),
            "invalid length 0, expected struct Payload with 1 element at line 1 column 2");
  EXPECT_EQ(outcome(read_character_names_payload(R"({"characters":[["a"]]})")),
            "invalid length 1, expected struct Entry with 2 elements at line 1 column 20");
}

TEST(CharacterNameCache, RepeatedIdKeepsTheLaterNameAndIsWrittenSorted) {
  auto directory = read_directory(fixture("desktop-records/tests/fixtures/character-names-v1.json"));
  ASSERT_TRUE(directory) << directory.error().message;
  EXPECT_EQ(directory->names.at("mao"), "Mao II");
  EXPECT_EQ(directory->write_compact(),
            R"({"backend":"https://api.example.test","names":{"hiyori":"Hiyori","mao":"Mao II"}})");

  EXPECT_EQ((Directory{"http://127.0.0.1:8000", {}}).write_compact(),
            R"({"backend":"http://127.0.0.1:8000","names":{}})");
  EXPECT_EQ((Directory{"b", {{"b", "B \"2\""}, {"a", "\xc3\xa9\n"}}}).write_compact(),
            "{\"backend\":\"b\",\"names\":{\"a\":\"\xc3\xa9\\n\",\"b\":\"B \\\"2\\\"\"}}");

  EXPECT_EQ(outcome(read_directory(R"({"backend":"b"})")), "missing field `names` at line 1 column 15");
  EXPECT_EQ(outcome(read_directory(R"({"backend":"b","names":{"a":null}})")),
            "invalid type: null, expected a string at line 1 column 32");
  EXPECT_EQ(outcome(read_directory(R"({"backend":"b","names":[]})")),
            "invalid type: sequence, expected a map at line 1 column 23");
}

}  // namespace
}  // namespace nuvel::records
