/*
 * Tests the registry file, which holds a schema number, a catalog sequence and two maps of
 * packages, active and previous. Registries are read from short texts or a fixture, written, and
 * compared with the exact expected bytes. That output is deterministic: every key is present and
 * map entries are in key order, so equal registries give equal files.
 */
#include "content/registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_files.hpp"

namespace nuvel::content {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

// The complete text of a registry with nothing in it: defaults are written out, and an empty map
// stays on one line as `{}`.
constexpr const char* kEmptyRegistryFile =
    "{\n  \"schema_version\": 1,\n  \"catalog_sequence\": 0,\n  \"active\": {},\n  \"previous\": {}\n}";

TEST(RegistryFile, SchemaAloneGivesTheDefaultsAndIsWrittenWithEveryKey) {
  // The object and the array form must lead to the same defaults, so both go through the same
  // checks.
  for (const char* text : {R"({"schema_version": 1})", "[1]"}) {
    auto registry = read_registry(text);
    ASSERT_TRUE(registry) << text << ": " << registry.error().message;
    EXPECT_EQ(registry->catalog_sequence, 0u);
    EXPECT_TRUE(registry->active.empty());
    EXPECT_TRUE(registry->previous.empty());
    EXPECT_EQ(write_registry(*registry), kEmptyRegistryFile);
  }
}

TEST(RegistryFile, MapsAreWrittenInKeyOrderWhateverOrderTheyWereReadIn) {
  auto registry = read_registry(fixture("content/tests/fixtures/registry-unsorted.json"));
  ASSERT_TRUE(registry) << registry.error().message;
  // The largest 64-bit unsigned value, 2^64 - 1. It would lose digits if the number passed through
  // a double.
  EXPECT_EQ(registry->catalog_sequence, 18446744073709551615u);
  ASSERT_EQ(registry->active.count(""), 1u);
  // A key repeated inside a map keeps its later entry.
  EXPECT_EQ(registry->previous.at("b").version.to_string(), "1.0.1");

  // The rewritten text differs from the input, so it is compared with its own fixture; reading it
  // back must still give an equal registry.
  const std::string written = write_registry(*registry);
  EXPECT_EQ(written, fixture("content/tests/fixtures/registry-unsorted.rewritten.json"));
  EXPECT_EQ(read_registry(written).value(), *registry);
}

TEST(RegistryFile, ReaderErrors) {
  // Left without its closing brace on purpose: the case that uses it appends `}}}`, which closes
  // the entry, the map and the registry. The only member it lacks is `size`.
  const std::string entry = R"({"package_id":"p","package_kind":"character","version":"1.0.0","sha256":"d")";
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The array form needs at least the schema number and takes at most four elements; a fifth is
  // trailing text. A repeated top-level key such as `active` is an error, unlike a repeated key
  // inside a map. An entry has no optional members: its array form with four of the five elements
  // is refused. The entry with kind `Character` also lacks later members, but the bad kind is met
  // first.
  const Case cases[] = {
      {"empty object", "{}", "missing field `schema_version`"},
      {"empty array", "[]", "invalid length 0, expected struct Registry with 4 elements"},
      {"five elements", "[1,0,{},{},{}]", "trailing characters"},
      {"sequence null", R"({"schema_version":1,"catalog_sequence":null})",
       "invalid type: null, expected u64"},
      {"sequence with a fraction", R"({"schema_version":1,"catalog_sequence":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"sequence negative", R"({"schema_version":1,"catalog_sequence":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"active null", R"({"schema_version":1,"active":null})", "invalid type: null, expected a map"},
      {"active as a list", R"({"schema_version":1,"active":[]})", "invalid type: sequence, expected a map"},
      {"active twice", R"({"schema_version":1,"active":{},"active":{}})", "duplicate field `active`"},
      {"entry without size", R"({"schema_version":1,"active":{"a":)" + entry + "}}}", "missing field `size`"},
      {"entry kind in capitals",
       R"({"schema_version":1,"previous":{"a":{"package_id":"p","package_kind":"Character"}}})",
       "unknown variant `Character`, expected `character` or `speech-model`"},
      {"entry version not semantic", R"({"schema_version":1,"active":{"a":[ "p","character","2.0","d",1]}})",
       "invalid value: string \"2.0\", expected a semantic version string (it needs three numbers "
       "major.minor.patch, found 2)"},
      {"entry array form short", R"({"schema_version":1,"active":{"a":["p","character","1.0.0","d"]}})",
       "invalid length 4, expected struct RegistryPackage with 5 elements"},
      {"entry as a string", R"({"schema_version":1,"active":{"a":"p"}})",
       "invalid type: string \"p\", expected struct RegistryPackage"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_registry(c.text))), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel::content
