/*
 * Covers semantic versions from text to ordering to JSON. Parsing is checked by writing the result
 * back and by the exact reason given for each refused text. The two orderings are checked on
 * ascending lists, neighbour by neighbour in both directions, and the JSON codec on how it wraps
 * the parser's reason in its own errors.
 */
#include "content/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fixture_files.hpp"

namespace nuvel::content {
namespace {

using testing::outcome;

TEST(SemVerParse, ValidTextsComeBackUnchanged) {
  // Edge cases the parser has to accept: the first number of the last but one text is the largest
  // that fits in 64 bits, and leading zeros are fine in build identifiers such as `001`. In
  // `1.0.0---.--` only the first hyphen is the separator, which leaves the two identifiers `--`
  // and `--`.
  for (const char* text :
       {"0.0.0", "1.2.3", "1.2.0-beta.1+build.5", "1.0.0-alpha-1.x-y", "1.0.0-0.3.7", "1.0.0+20130313144700",
        "1.0.0+001.0a", "1.0.0-x.7.z.92+exp.sha.5114f85", "18446744073709551615.0.0", "1.0.0---.--"}) {
    auto version = SemVer::parse(text);
    ASSERT_TRUE(version) << text << ": " << version.error().message;
    EXPECT_EQ(version->to_string(), text);
  }
}

TEST(SemVerParse, KeepsThePartsApart) {
  auto version = SemVer::parse("1.2.0-beta.1+build.5");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 2u);
  EXPECT_EQ(version->patch, 0u);
  // Identifiers stay texts even when numeric, so `1` is stored as a string and can be written back
  // exactly.
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(version->build, (std::vector<std::string>{"build", "5"}));
}

TEST(SemVerParse, RefusalsSayWhy) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Parts are counted before they are examined, so `2.0` is reported for its count, while `1..3`
  // has three parts and fails on the empty second one. Identifiers are numbered from 1. A `+` ends
  // the pre-release, so `1.2.3-+b` has an empty one; a second `+` is just a bad character inside
  // the build identifier. 18446744073709551616 is 2^64, one too large.
  const Case cases[] = {
      {"", "the text is empty"},
      {"v1.2.0", "a leading `v` is not part of a version"},
      {"2.0", "it needs three numbers major.minor.patch, found 2"},
      {"1.2.3.4", "it needs three numbers major.minor.patch, found 4"},
      {"1..3", "the minor number is empty"},
      {"01.2.3", "the major number has a leading zero"},
      {"1.2.03", "the patch number has a leading zero"},
      {" 1.2.3", "the major number holds a character other than a digit"},
      {"1.2.3 ", "the patch number holds a character other than a digit"},
      {"1.x.3", "the minor number holds a character other than a digit"},
      {"18446744073709551616.0.0", "the major number does not fit in 64 bits"},
      {"1.2.3-", "the pre-release after `-` is empty"},
      {"1.2.3-+b", "the pre-release after `-` is empty"},
      {"1.2.3-a..b", "pre-release identifier 2 is empty"},
      {"1.2.3-01", "pre-release identifier 1 is numeric and has a leading zero"},
      {"1.2.3-a_b", "pre-release identifier 1 holds a character other than ASCII letters, digits and `-`"},
      {"1.2.3-\xc3\xa9",
       "pre-release identifier 1 holds a character other than ASCII letters, digits and `-`"},
      {"1.2.3+", "the build metadata after `+` is empty"},
      {"1.2.3+a.", "build identifier 2 is empty"},
      {"1.2.3+a+b", "build identifier 1 holds a character other than ASCII letters, digits and `-`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(SemVer::parse(c.text)), c.why) << '"' << c.text << '"';
}

TEST(SemVerPrecedence, FollowsTheVersioningRules) {
  // Each neighbour pair isolates a rule: `alpha` is below `alpha.1` because it is shorter,
  // `alpha.1` below `alpha.beta` because numbers rank below words, and `beta.2` below `beta.11`
  // because 2 is less than 11, which a text comparison would reverse. The release `1.0.0` stands
  // above all its pre-releases.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                             "1.1.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = SemVer::parse(ascending[i]).value();
    const auto higher = SemVer::parse(ascending[i + 1]).value();
    // Both directions are tested, so a comparison that is right only for one order of its
    // arguments fails.
    EXPECT_TRUE(compare_precedence(lower, higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_precedence(higher, lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Numeric identifiers of any length compare as numbers.
  EXPECT_TRUE(compare_precedence(SemVer::parse("1.0.0-9").value(),
                                 SemVer::parse("1.0.0-123456789012345678901234567890").value()) < 0);
  // Build metadata does not rank, but it does make two versions unequal.
  const auto a = SemVer::parse("1.0.0+a").value();
  const auto b = SemVer::parse("1.0.0+b").value();
  EXPECT_TRUE(compare_precedence(a, b) == 0);
  EXPECT_NE(a, b);
}

TEST(SemVerOrder, BuildMetadataRanksAfterPrecedence) {
  // Build metadata decides only between versions of equal precedence: `2.0.0+b` is still below
  // `2.0.1`. Within it, 2 comes before 10 as a number, `10` before the longer `10.1`, and numeric
  // identifiers before `a`.
  const char* ascending[] = {"1.9.0",    "2.0.0-rc.1", "2.0.0",   "2.0.0+1", "2.0.0+2",
                             "2.0.0+10", "2.0.0+10.1", "2.0.0+a", "2.0.0+b", "2.0.1"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = SemVer::parse(ascending[i]).value();
    const auto higher = SemVer::parse(ascending[i + 1]).value();
    EXPECT_TRUE(compare_versions(lower, higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(higher, lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Equality needs the same build identifiers too, which is stricter than equal precedence.
  EXPECT_TRUE(compare_versions(SemVer::parse("2.0.0+x.1").value(), SemVer::parse("2.0.0+x.1").value()) == 0);
}

TEST(SemVerJson, IsAStringAndItsErrorsCarryTheParserMessage) {
  EXPECT_EQ(json::write_compact(SemVer::parse("1.2.0-beta.1+build.5").value()), "\"1.2.0-beta.1+build.5\"");
  EXPECT_EQ(outcome(json::read<SemVer>("\"1.2.0-beta.1+build.5\"")), "<ok>");
  // The parser's reason is appended in parentheses to the general type message. Column 8 is the
  // closing quote of the eight-character JSON string.
  EXPECT_EQ(
      outcome(json::read<SemVer>("\"v1.2.0\"")),
      "invalid value: string \"v1.2.0\", expected a semantic version string (a leading `v` is not part of a "
      "version) at line 1 column 8");
  EXPECT_EQ(outcome(json::read<SemVer>("1")),
            "invalid type: integer `1`, expected a semantic version string at line 1 column 1");
  EXPECT_EQ(outcome(json::read<SemVer>("")), "EOF while parsing a value at line 1 column 0");

  // A value already in memory has no place in a text, so the same error comes without line and
  // column.
  EXPECT_EQ(outcome(json::from_value<SemVer>(json::Value("2.0"))),
            "invalid value: string \"2.0\", expected a semantic version string (it needs three numbers "
            "major.minor.patch, found 2)");
  EXPECT_EQ(outcome(json::from_value<SemVer>(json::Value())),
            "invalid type: null, expected a semantic version string");
  EXPECT_EQ(json::to_value(SemVer::parse("3.0.0-rc.1").value()).value(), json::Value("3.0.0-rc.1"));
}

}  // namespace
}  // namespace nuvel::content
