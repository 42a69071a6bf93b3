/*
 * Checks the path of a signed catalog from raw text to accepted data: signature first, then JSON
 * and field rules, then expiry and app version. Each test builds catalog text with the shared
 * fixtures, signs it with the test key where a signature matters, and compares the outcome with an
 * exact string. A success reads as "<ok>" and a failure as its error message, so a change of
 * wording in the checked code shows up here as a failed test. The validity test reads its catalogs
 * unsigned and passes in a fixed time, so its results do not depend on the day it runs.
 */
#include "features/content/catalog_verification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "features/content/signature.hpp"
#include "support/base64.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/content_signing.hpp"
#include "testing/fixture_files.hpp"

namespace nuvel::content {
namespace {

using testing::outcome;
using testing::without_position;

// Sixty-four lower-case hex digits, the written length of a SHA-256 digest. No package bytes stand
// behind it, since these tests read metadata and open no archive.
const std::string kDigest(64, 'a');

std::string one_package_catalog(std::uint64_t sequence = 7,
                                std::string_view expires = "2030-01-01T00:00:00Z") {
  return testing::catalog_text(sequence, expires,
                               {{.package_id = "speech.parakeet-tdt-0.6b-v3-int8",
                                 .url = "https://downloads.nuvel.app/packages/speech.zip",
                                 .size = 10,
                                 .sha256 = kDigest}});
}

// 2026-06-01T12:00:00Z, the tests' now.
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::sys_days(std::chrono::year(2026) / 6 / 1) + std::chrono::hours(12);
}

TEST(CatalogSignature, SignedFixtureVerifiesAndAnyChangedByteFails) {
  const std::string catalog = one_package_catalog();
  // The line feed at the end stays on the signature here, so this success also covers a signature
  // text read straight from a file.
  const std::string signature = testing::sign_with_test_key(catalog);  // ends with a line feed
  const std::string key = testing::test_public_key_text();
  auto verified = content::verify_and_parse_catalog(catalog, signature, key);
  ASSERT_TRUE(verified) << verified.error().message;
  // 7 is the default sequence of one_package_catalog, so the value has come through signing and
  // parsing unchanged.
  EXPECT_EQ(verified->catalog_sequence, 7u);
  ASSERT_EQ(verified->packages.size(), 1u);
  EXPECT_TRUE(verified->packages[0].required);

  // The first, middle and last byte are tried in turn, each on a fresh copy. Flipping the lowest
  // bit gives a different byte every time and keeps the length, so the change in content is what
  // must be noticed. The signature message is expected at every position, even where the change
  // would also spoil the JSON.
  for (std::size_t at : {std::size_t{0}, catalog.size() / 2, catalog.size() - 1}) {
    std::string changed = catalog;
    changed[at] ^= 0x01;
    EXPECT_EQ(outcome(content::verify_and_parse_catalog(changed, signature, key)),
              "catalog signature verification failed")
        << "byte " << at;
  }
  // The built-in key did not sign the test catalog.
  EXPECT_EQ(outcome(content::verify_signature(catalog, signature, content::kCatalogPublicKey)),
            "catalog signature verification failed");
}

TEST(CatalogSignature, KeyAndSignatureTextErrors) {
  const std::string catalog = one_package_catalog();
  const std::string signature = testing::sign_with_test_key(catalog);
  const std::string key = testing::test_public_key_text();
  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    const char* expected;
  };
  // Each refused case breaks either the key or the signature and keeps the other one real, so the
  // message can be tied to one input. Decoding, length and curve point have separate messages; a
  // key must pass the earlier steps to reach the last one. The final case shows that blanks and
  // line ends around the text do not count.
  const Case cases[] = {
      {"key not base64", signature, "not base64!", "invalid catalog public key: invalid base64 text"},
      {"key of 31 bytes", signature,
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "catalog public key must be 32 bytes"},
      {"signature not base64", "%%%", key, "invalid catalog signature: invalid base64 text"},
      {"signature of 63 bytes", util::base64_encode(std::string(63, 'x')), key,
       "catalog signature must be 64 bytes"},
      {"key is no curve point", signature, "/////////////////////////////////////////38=\r\n",
       "invalid catalog public key: the key is no valid Ed25519 point"},
      {"signature with blanks around it", "  " + signature + " \r\n", key, "<ok>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(content::verify_signature(catalog, c.signature, c.key)), c.expected) << c.name;
}

TEST(CatalogRules, RefusalsInDocumentOrder) {
  // An entry meant to pass every rule. The refused package cases change one field of it, or its
  // ID, so a refusal has one cause.
  const auto entry = [](std::string id) {
    return testing::CatalogEntryText{
        .package_id = std::move(id), .url = "https://h/p.zip", .size = 1, .sha256 = kDigest};
  };
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  auto upper_digest = entry("pkg");
  upper_digest.sha256 = std::string(64, 'A');
  auto http_url = entry("pkg");
  http_url.url = "http://h/p.zip";
  auto empty = entry("pkg");
  empty.size = 0;
  // The same ID with another version: two versions of a package in one catalog still count as a
  // duplicate.
  auto older = entry("dup");
  older.version = "0.9.0";
  std::string no_key_id = testing::catalog_text(1, "2030-01-01T00:00:00Z", {});
  // The number 30 is the length of the searched text, comma included, so the JSON stays well
  // formed without the field. If the fixture's text changes and the search finds nothing, replace
  // throws std::out_of_range, and the case cannot pass unnoticed with an unedited catalog.
  no_key_id.replace(no_key_id.find(R"("signature_key_id":"test-key",)"), 30, "");
  std::string schema_two = testing::catalog_text(1, "2030-01-01T00:00:00Z", {});
  // Replaces 18 characters with 18, so the number alone changes from 1 to 2.
  schema_two.replace(schema_two.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  const Case cases[] = {
      {"empty package list", testing::catalog_text(1, "2030-01-01T00:00:00Z", {}), "<ok>"},
      {"sequence 0", testing::catalog_text(0, "2030-01-01T00:00:00Z", {}), "unsupported catalog"},
      {"schema 2", schema_two, "unsupported catalog"},
      {"upper-case ID", testing::catalog_text(1, "2030-01-01T00:00:00Z", {entry("Speech")}),
       "invalid content ID \"Speech\""},
      {"ID with a quote", testing::catalog_text(1, "2030-01-01T00:00:00Z", {entry("a\\\"b")}),
       "invalid content ID \"a\\\"b\""},
      {"duplicate ID, other version", testing::catalog_text(1, "2030-01-01T00:00:00Z", {entry("dup"), older}),
       "duplicate package dup"},
      {"upper-case digest", testing::catalog_text(1, "2030-01-01T00:00:00Z", {upper_digest}),
       "invalid metadata for pkg"},
      {"plain http", testing::catalog_text(1, "2030-01-01T00:00:00Z", {http_url}),
       "invalid metadata for pkg"},
      {"size 0", testing::catalog_text(1, "2030-01-01T00:00:00Z", {empty}), "invalid metadata for pkg"},
      {"no signature_key_id", no_key_id, "invalid catalog JSON: missing field `signature_key_id`"},
  };
  for (const Case& c : cases) {
    // Every text is signed after its edits. A signature made before them would fail first and hide
    // the rule under test.
    const std::string signature = testing::sign_with_test_key(c.text);
    EXPECT_EQ(without_position(outcome(
                  content::verify_and_parse_catalog(c.text, signature, testing::test_public_key_text()))),
              c.expected)
        << c.name;
  }
}

TEST(CatalogValidity, ExpiryAgainstTheInjectedClockAndVersionLimits) {
  // Gives the message of whichever step stops first: reading the text, or checking the read
  // catalog against the fixed clock. The second argument is the lowest app version the single
  // package accepts.
  const auto validity = [](std::string_view expires, std::string_view package_min = "1.0.0") {
    std::string text = testing::catalog_text(1, expires,
                                             {{.package_id = "pkg",
                                               .url = "https://h/p.zip",
                                               .size = 1,
                                               .sha256 = kDigest,
                                               .min_app_version = std::string(package_min)}});
    auto catalog = read_catalog(text);
    if (!catalog) return catalog.error().message;
    return outcome(check_catalog_validity(*catalog, [] { return fixed_now(); }));
  };
  EXPECT_EQ(validity("2026-06-01T12:00:00Z"), "content catalog has expired");  // equal to now
  // One microsecond after now is enough, so fractions of a second are kept in the comparison.
  EXPECT_EQ(validity("2026-06-01T12:00:00.000001Z"), "<ok>");
  // 21:00 at +09:00 is 12:00 UTC, equal to now and therefore expired. The offset must be
  // subtracted before comparing.
  EXPECT_EQ(validity("2026-06-01T21:00:00+09:00"), "content catalog has expired");
  // 13:00:01 at +01:00 is 12:00:01 UTC, one second after now. A blank is accepted in place of the
  // T.
  EXPECT_EQ(validity("2026-06-01 13:00:01+01:00"), "<ok>");
  EXPECT_EQ(validity("2026-06-01t12:00:01z"), "<ok>");
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so this date must be
  // compared without being forced into such a count.
  EXPECT_EQ(validity("9999-12-31T23:59:59Z"), "<ok>");
  EXPECT_EQ(validity("tomorrow"), "invalid catalog expiry: input contains invalid characters");
  // 2026 is no leap year, so the day is refused instead of rolling over to 1 March.
  EXPECT_EQ(validity("2026-02-29T00:00:00Z"), "invalid catalog expiry: input is out of range");
  // A time without Z or an offset is refused; it is not taken as UTC.
  EXPECT_EQ(validity("2030-01-01T00:00:00"), "invalid catalog expiry: premature end of input");
  EXPECT_EQ(validity("2030-01-01T00:00:00Z", "2.0.1"),
            "content catalog requires a newer Nuvel Desktop version");
  // Build metadata ranks above the same version without it, so 2.0.0+build.1 asks for more than
  // 2.0.0, which passes below. Plain SemVer precedence would treat the two as equal.
  EXPECT_EQ(validity("2030-01-01T00:00:00Z", "2.0.0+build.1"),
            "content catalog requires a newer Nuvel Desktop version");
  EXPECT_EQ(validity("2030-01-01T00:00:00Z", "2.0.0"), "<ok>");
  // A pre-release ranks below its release, so a minimum of 2.0.0-rc.1 is already met.
  EXPECT_EQ(validity("2030-01-01T00:00:00Z", "2.0.0-rc.1"), "<ok>");
}

}  // namespace
}  // namespace nuvel::content
