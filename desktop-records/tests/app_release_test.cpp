#include "desktop_records/app_release.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::records {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

constexpr const char* kEntryArray =
    R"(1,"stable","windows","x86_64","1.2.0","https://d.example.test/s.exe",5,"d","2025-01-31T12:00:00Z","k")";

TEST(UpdateFeedEntry, ReadsEveryFieldAndKeepsTheVersionCanonical) {
  auto release = read_app_release(fixture("desktop-records/tests/fixtures/update-feed.json"));
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->schema_version, 1u);
  EXPECT_EQ(release->channel, "stable");
  EXPECT_EQ(release->architecture, "x86_64");
  EXPECT_EQ(release->version.to_string(), "1.2.0-beta.1+build.5");
  EXPECT_EQ(release->url, "https://downloads.example.test/nuvel/1.2.0/NuvelSetup.exe");
  EXPECT_EQ(release->size, 73400320u);
  EXPECT_EQ(release->published_at, "2025-01-31T12:00:00Z");
  EXPECT_EQ(release->signature_key_id, "release-2025");

  auto array = read_app_release(std::string("[") + kEntryArray + "]");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->size, 5u);
  EXPECT_EQ(array->signature_key_id, "k");
}

TEST(UpdateFeedEntry, AnExtraMemberIsRefusedNamingEveryKey) {
  EXPECT_EQ(outcome(read_app_release(fixture("desktop-records/tests/fixtures/update-feed-with-notes.json"))),
            "unknown field `notes`, expected one of `schema_version`, `channel`, `platform`, `architecture`, "
            "`version`, `url`, `size`, `sha256`, `published_at`, `signature_key_id` at line 12 column 9");
}

TEST(UpdateFeedEntry, ReaderErrors) {
  const std::string head = R"({"schema_version":1,"channel":"c","platform":"p","architecture":"a",)";
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"empty object", "{}", "missing field `schema_version`"},
      {"lacking size and digest",
       head + R"("version":"1.0.0","url":"u","published_at":"t","signature_key_id":"k"})",
       "missing field `size`"},
      {"url twice", head + R"("version":"1.0.0","url":"u","url":"v"})", "duplicate field `url`"},
      {"schema above u32", R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"size negative", head + R"("version":"1.0.0","url":"u","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"size with a fraction", head + R"("version":"1.0.0","url":"u","size":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"size as a string", head + R"("version":"1.0.0","url":"u","size":"123"})",
       "invalid type: string \"123\", expected u64"},
      {"channel null", R"({"schema_version":1,"channel":null})", "invalid type: null, expected a string"},
      {"version with two numbers", head + R"("version":"2.0"})",
       "invalid value: string \"2.0\", expected a semantic version string (it needs three numbers "
       "major.minor.patch, found 2)"},
      {"version as a number", head + R"("version":2})",
       "invalid type: integer `2`, expected a semantic version string"},
      {"nine values", R"([1,"stable","windows","x86_64","1.2.0","u",5,"d","t"])",
       "invalid length 9, expected struct AppRelease with 10 elements"},
      {"eleven values", std::string("[") + kEntryArray + ",1]", "trailing characters"},
      {"not an object", R"("feed")", "invalid type: string \"feed\", expected struct AppRelease"},
      {"any text as the time", R"([1,"c","p","a","1.0.0","not a url",5,"d","yesterday","k"])", "<ok>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_app_release(c.text))), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel::records
