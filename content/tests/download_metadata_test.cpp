/*
 * Pins the JSON text of two download records, one for a package and one for an installer. Each is
 * written, compared byte for byte and read back, then its reader is run over a table of malformed
 * or unusual texts. The two readers differ on unknown keys: the package reader skips them, the
 * installer reader refuses them.
 */
#include <gtest/gtest.h>

#include <string>

#include "content/app_update_download.hpp"
#include "content/package_download.hpp"
#include "testing/fixture_files.hpp"

namespace nuvel {
namespace {

using testing::outcome;
using testing::without_position;

TEST(PackageDownloadRecord, IsWrittenPrettyAndReadsBackEqual) {
  // The digest is plain text to this codec: four characters pass through unchanged, so its length
  // and form have to be checked elsewhere.
  const content::DownloadMetadata metadata{"character.sample", content::SemVer::parse("2.0.1-rc.1").value(),
                                           "https://downloads.example.test/packages/sample.zip", 1234,
                                           "ab12"};
  const std::string written = content::write_download_metadata(metadata);
  EXPECT_EQ(written,
            "{\n  \"package_id\": \"character.sample\",\n  \"version\": \"2.0.1-rc.1\",\n"
            "  \"url\": \"https://downloads.example.test/packages/sample.zip\",\n  \"size\": 1234,\n"
            "  \"sha256\": \"ab12\"\n}");
  EXPECT_EQ(content::read_download_metadata(written).value(), metadata);
}

TEST(PackageDownloadRecord, ReaderRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // A value is judged as soon as it is read, before absent keys are looked for: the version `2.0`
  // is reported although `url`, `size` and `sha256` are missing as well. The address `../x y`
  // passes because the reader takes any string there.
  const Case cases[] = {
      {"empty object", "{}", "missing field `package_id`"},
      {"size as a string", R"({"package_id":"p","version":"1.0.0","url":"u","size":"5","sha256":"d"})",
       "invalid type: string \"5\", expected u64"},
      {"version with two numbers", R"({"package_id":"p","version":"2.0"})",
       "invalid value: string \"2.0\", expected a semantic version string (it needs three numbers "
       "major.minor.patch, found 2)"},
      {"url that is no address",
       R"({"package_id":"p","version":"1.0.0","url":"../x y","size":5,"sha256":"d"})", "<ok>"},
      {"unknown key skipped",
       R"({"notes":{"a":[1]},"package_id":"p","version":"1.0.0","url":"u","size":5,"sha256":"d"})", "<ok>"},
      {"array form complete", R"(["p","1.0.0","u",5,"d"])", "<ok>"},
      {"array form short", R"(["p","1.0.0","u",5])",
       "invalid length 4, expected struct DownloadMetadata with 5 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(content::read_download_metadata(c.text))), c.expected) << c.name;
}

TEST(InstallerDownloadRecord, IsFourLinesBetweenTheBracesAndReadsBackEqual) {
  // The upper-case digest must come back as `D`, so a later comparison with a computed digest
  // cannot count on lower case.
  const content::app_update::DownloadMetadata metadata{content::SemVer::parse("2.0.1").value(),
                                                       "https://downloads.example.test/u.exe", 5, "D"};
  const std::string written = content::app_update::write_download_metadata(metadata);
  EXPECT_EQ(
      written,
      "{\n  \"version\": \"2.0.1\",\n  \"url\": \"https://downloads.example.test/u.exe\",\n  \"size\": 5,\n"
      "  \"sha256\": \"D\"\n}");
  EXPECT_EQ(content::app_update::read_download_metadata(written).value(), metadata);
}

TEST(InstallerDownloadRecord, IsStrict) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Columns count from 1 and point at the last character consumed. In the case with `url` twice,
  // the second key fills columns 12 to 16, so the duplicate is reported at 16, before its value is
  // read. The short array is reported at its closing bracket, column 15.
  const Case cases[] = {
      {"unknown key", R"({"version":"1.0.0","package_id":"p"})",
       "unknown field `package_id`, expected one of `version`, `url`, `size`, `sha256` at line 1 column 31"},
      {"empty object", "{}", "missing field `version` at line 1 column 2"},
      {"url twice", R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
      {"size null", R"({"version":"1.0.0","url":"u","size":null,"sha256":"d"})",
       "invalid type: null, expected u64 at line 1 column 40"},
      {"array form short", R"(["1.0.0","u",5])",
       "invalid length 3, expected struct DownloadMetadata with 4 elements at line 1 column 15"},
  };
  // The outcome is compared with its position included, so changing the spacing of a case text
  // also changes the column it expects.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(content::app_update::read_download_metadata(c.text)), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel
