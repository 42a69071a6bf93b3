/*
 * Checks the text that the JSON writer produces, byte for byte: numbers, string escapes, compact
 * and pretty layouts, and records written directly or by way of a Value. Reading the output back
 * must give the same data, so the reader is used here as well. One sample record serves most
 * layout tests, which adjust it as they need.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace nuvel::json {

struct Person {
  std::string name;
  std::uint32_t id = 0;
  std::optional<std::string> nickname;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::int32_t> scores;
  float ratio = 0;
};

// The order here is the order of the written members. An empty optional field is written as null,
// while an empty omittable one is left out with its key.
template <>
struct RecordDef<Person> {
  static constexpr std::string_view name = "Person";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::make_tuple(required("name", &Person::name), required("id", &Person::id),
                      optional("nickname", &Person::nickname), omittable("note", &Person::note),
                      required("tags", &Person::tags), required("scores", &Person::scores),
                      required("ratio", &Person::ratio));
};

namespace {

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

TEST(JsonWriter, FloatsAreShortestWithAFractionOrExponent) {
  // Whole numbers keep ".0" so that they read back as floating. The rows show where the form
  // changes: 1e-5 is written out as 0.00001 but 1e-6 uses an exponent, and 1e16 does too, while a
  // sixteen-digit number is written in full. JSON has no NaN or infinity, so both become null.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.52, "0.52"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(f64_text(value), text) << text;
  // The shortest digits are sought for the 32-bit type itself; widened to 64 bits first, 0.1f
  // would come out as 0.10000000149011612.
  EXPECT_EQ(f32_text(0.1f), "0.1");
  EXPECT_EQ(f32_text(1.0f), "1.0");
  EXPECT_EQ(f32_text(0.35f), "0.35");
  EXPECT_EQ(f32_text(-65536.0f), "-65536.0");
}

TEST(JsonWriter, IntegersAtTheEndsOfTheirRanges) {
  // A default Value is null, and the first push makes it an array.
  Value v;
  v.push(0);
  v.push(std::numeric_limits<std::uint64_t>::max());
  v.push(std::numeric_limits<std::int64_t>::min());
  v.push(-1);
  EXPECT_EQ(to_compact(v), "[0,18446744073709551615,-9223372036854775808,-1]");
}

TEST(JsonWriter, FloatsReadBackToTheSameValue) {
  // Hard cases for rounding, among them 5e-324, the smallest positive double, and
  // 9007199254740993, which no double can hold, so the literal is already rounded before it is
  // written.
  const double values[] = {0.1, 2.0 / 3.0, 123456.789e-300, 5e-324, 9007199254740993.0, 1e21};
  for (double v : values) {
    auto back = parse(f64_text(v));
    ASSERT_TRUE(back) << f64_text(v);
    EXPECT_EQ(back->as_f64(), v) << f64_text(v);
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string(out, "line\nquote\"back\\slash/\x1b\x01\t\xC3\xA9");
  EXPECT_EQ(out, "\"line\\nquote\\\"back\\\\slash/\\u001b\\u0001\\t\xC3\xA9\"");
  // Text is copied a run at a time between escapes, and appended to what the output already holds.
  out = "[";
  append_string(out, "\"" + std::string(20, 'x') + "\x1f");
  EXPECT_EQ(out, "[\"\\\"" + std::string(20, 'x') + "\\u001f\"");
}

// Leaves nickname and note unset, so the tests see both ways of writing an empty field. The scores
// are given as b, a, but the map sorts them.
Person sample() {
  Person p;
  p.name = "Ada";
  p.id = 7;
  p.tags = {"x", "y"};
  p.scores = {{"b", -1}, {"a", 2}};
  p.ratio = 0.1f;
  return p;
}

TEST(JsonWriter, RecordsKeepDeclaredOrderAndOmitWhatTheySay) {
  EXPECT_EQ(write_compact(sample()),
            R"({"name":"Ada","id":7,"nickname":null,"tags":["x","y"],"scores":{"a":2,"b":-1},"ratio":0.1})");
}

TEST(JsonWriter, PrettyLayout) {
  Person p = sample();
  // Empty lists and maps stay on one line as [] and {}, even in the pretty layout.
  p.tags.clear();
  p.scores.clear();
  p.note = "hi";
  EXPECT_EQ(write_pretty(p),
            "{\n"
            "  \"name\": \"Ada\",\n"
            "  \"id\": 7,\n"
            "  \"nickname\": null,\n"
            "  \"note\": \"hi\",\n"
            "  \"tags\": [],\n"
            "  \"scores\": {},\n"
            "  \"ratio\": 0.1\n"
            "}");
  auto nested = parse(R"({"a":[1,{"b":[]}],"c":{}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(to_pretty(*nested),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {}\n"
            "}");
}

TEST(JsonWriter, ValueFormsListKeysInByteOrder) {
  // A Value object sorts its keys, so the declared order of the record is lost on this route.
  auto v = to_value(sample());
  ASSERT_TRUE(v);
  // A 32-bit float becomes the 64-bit float of the same value.
  EXPECT_EQ(to_compact(*v),
            R"({"id":7,"name":"Ada","nickname":null,"ratio":0.10000000149011612,"scores":{"a":2,"b":-1},"tags":["x","y"]})");
}

TEST(JsonWriter, RecordsRoundTripThroughTextAndValue) {
  Person p = sample();
  p.nickname = "A";
  p.note = "n";
  auto text = write_compact(p);
  auto back = read<Person>(text);
  ASSERT_TRUE(back) << back.error().message;
  // Person has no comparison operator, so equality is judged by writing both and comparing the
  // text.
  EXPECT_EQ(write_compact(*back), text);
  auto value = to_value(p);
  ASSERT_TRUE(value);
  auto from = from_value<Person>(*value);
  ASSERT_TRUE(from) << from.error().message;
  EXPECT_EQ(write_compact(*from), text);
}

TEST(JsonWriter, U128FitsOrFails) {
  auto ok = u128_to_value(static_cast<u128>(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_compact(*ok), "18446744073709551615");
  // One above the largest unsigned 64-bit number must fail, not wrap round to 0.
  auto too_big = u128_to_value(static_cast<u128>(std::numeric_limits<std::uint64_t>::max()) + 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "number out of range");
}

}  // namespace
}  // namespace nuvel::json
