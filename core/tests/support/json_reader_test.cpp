/*
 * Checks how JSON text becomes values, records and enums, and pins the exact error texts. Two
 * routes are compared: reading text straight into a type, whose errors end in a line and column,
 * and parsing to a Value first and converting that, whose errors have no position. The record and
 * enum definitions below drive both routes. Most tests are tables that run through two helpers,
 * which turn a result into a string so that success and failure compare alike.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace nuvel::json {

// A small strict record with one field of each kind the error table needs.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  // The one field that may be absent or null; the other three must be present, or the reader
  // reports a missing field.
  std::optional<bool> flag;
  std::int64_t delta = 0;
};

// The same members in an open record: unknown keys are skipped.
struct OpenSample {
  std::string name;
  std::uint32_t count = 0;
};

// One field, so that the length error says "1 element" in the singular, and a narrow type, so that
// 256 is already out of range.
struct Single {
  std::uint8_t level = 0;
};

// The defaulted field stands between two required ones, so that a short array has to pass over it
// before it finds the missing element.
struct WithDefault {
  std::string a;
  std::uint32_t b = 0;
  std::string c;
};

// The enumerators stand in the same order as the texts in the EnumDef further down; keep the two
// in step when adding one. Quality has three texts and Mode two because the error wording differs:
// "one of" a list against "a or b".
enum class Quality { balanced, high, battery_saver };
enum class Mode { push_to_talk, open_mic };

// The order of the fields matters twice: it is the order of the elements in the array form, and
// the order in which the unknown-field error lists the names.
template <>
struct RecordDef<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(required("name", &Sample::name), required("count", &Sample::count),
                                                 optional("flag", &Sample::flag), required("delta", &Sample::delta));
};

template <>
struct RecordDef<OpenSample> {
  static constexpr std::string_view name = "OpenSample";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("name", &OpenSample::name), required("count", &OpenSample::count));
};

template <>
struct RecordDef<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr bool strict = true;
  static constexpr auto fields = std::make_tuple(required("level", &Single::level));
};

template <>
struct RecordDef<WithDefault> {
  static constexpr std::string_view name = "WithDefault";
  static constexpr bool strict = true;
  // The default is a callable, and its 7 differs from the member's own initial 0, so a test can
  // tell which of them was used.
  static constexpr auto fields = std::make_tuple(required("a", &WithDefault::a),
                                                 defaulted("b", &WithDefault::b, [] { return 7u; }),
                                                 required("c", &WithDefault::c));
};

template <>
struct EnumDef<Quality> {
  static constexpr std::array<std::string_view, 3> texts{"balanced", "high", "battery_saver"};
};

template <>
struct EnumDef<Mode> {
  static constexpr std::array<std::string_view, 2> texts{"push_to_talk", "open_mic"};
};

namespace {

// Success becomes "<ok>", which lets one table hold accepted and rejected inputs side by side.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read<T>(text);
  return r ? std::string("<ok>") : r.error().message;
}

// Takes the route through a Value. A failure in the parse is wrapped in "<parse: ...>", so a bad
// test input cannot pass for the conversion error the table expects.
template <class T>
std::string value_error_of(std::string_view text) {
  auto v = parse(text);
  if (!v) return "<parse: " + v.error().message + ">";
  auto r = from_value<T>(*v);
  return r ? std::string("<ok>") : r.error().message;
}

struct Case {
  const char* name;
  const char* input;
  const char* expected;
};

TEST(JsonDocumentErrors, TextsAndPositions) {
  // Lines count from 1, and the column is the number of bytes taken on the line, so empty input
  // gives column 0. In "nulx" the error stands at the x, column 4. A bad hex digit is reported
  // only after all four digits are taken: the G is at column 6, but the error says 7. Invalid
  // UTF-8 shows up at the closing quote, column 3, because the bytes are checked once the string
  // has ended.
  const Case cases[] = {
      {"empty document", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"misspelled null", "nulx", "expected ident at line 1 column 4"},
      {"misspelled true", "[tru]", "expected ident at line 1 column 5"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"unterminated list", "[1", "EOF while parsing a list at line 1 column 2"},
      {"unterminated object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"invalid escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"fraction without digits", "1.x", "invalid number at line 1 column 3"},
      {"exponent without digits", "1ex", "invalid number at line 1 column 3"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"number out of range", "1e400", "number out of range at line 1 column 5"},
      {"raw control character", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"invalid UTF-8", "\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"lone trailing surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then text", "\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then bad pair", "\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"second line column", "{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Value>(c.input), c.expected) << c.name;
}

// The limit counts open brackets: 127 levels parse, and the 128th bracket fails at its own column,
// before any closing bracket is seen.
TEST(JsonDocumentErrors, NestingLimitIs127) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(error_of<Value>(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonValue, ParsesNumbersIntoTheirKinds) {
  // The inputs sit on both sides of each integer limit. 18446744073709551615 is the largest
  // unsigned 64-bit number and stays an integer, while one more becomes floating; the same happens
  // one below the smallest signed 64-bit number.
  auto v = parse(R"([0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, -0, 1.5, 1e2])");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::unsigned_int);
  EXPECT_EQ(a[1].as_u64(), 18446744073709551615ull);
  EXPECT_EQ(a[2].kind(), Value::Kind::floating);
  EXPECT_EQ(a[3].as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[4].kind(), Value::Kind::floating);
  // An integer has no negative zero, so "-0" has to be floating to keep its sign.
  EXPECT_EQ(a[5].kind(), Value::Kind::floating);
  EXPECT_TRUE(std::signbit(a[5].as_f64()));
  EXPECT_EQ(a[6].as_f64(), 1.5);
  // An exponent makes a number floating even when its value is whole, as 1e2 is.
  EXPECT_EQ(a[7].kind(), Value::Kind::floating);
}

// The second "name" replaces the first value at this level, whereas a record read from text
// rejects a repeated key as a duplicate field.
TEST(JsonValue, ObjectsKeepSortedKeysAndTheLastRepeat) {
  auto v = parse(R"({"name": 1, "id": 2, "name": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), R"({"id":2,"name":3})");
}

TEST(JsonValue, DecodesEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  // The pair d83d, de00 joins into the single code point 1F600, which takes the four bytes F0 9F
  // 98 80; as two separate characters it would not be valid UTF-8.
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// Plain bytes of a string are taken a run at a time, so escapes and errors must come out the same wherever
// they stand in a long string.
TEST(JsonValue, StringsReadTheSameWhereverTheirEscapesStand) {
  const struct {
    const char* name;
    std::string written;
    std::string read;
  } escapes[] = {
      {"quote", "\\\"", "\""},
      {"backslash", "\\\\", "\\"},
      {"line feed", "\\n", "\n"},
      {"hex escape", "\\u00e9", "\xC3\xA9"},
      {"raw two-byte character", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& e : escapes) {
    // The offsets put the escape at the very start, just before, at and just after eight plain
    // bytes, and far into a longer run, where a reader that works in blocks could slip.
    for (std::size_t offset : {0u, 1u, 7u, 8u, 9u, 40u}) {
      const std::string plain(offset, 'a');
      auto v = parse("\"" + plain + e.written + "tail\"");
      ASSERT_TRUE(v) << e.name << " at " << offset << ": " << v.error().message;
      EXPECT_EQ(v->as_string(), plain + e.read + "tail") << e.name << " at " << offset;
    }
  }
  const std::string long_plain(50, 'a');
  // The opening quote and 50 letters take 51 columns, so the raw tab stands at 52. The
  // unterminated string below ends at 51, and the invalid byte at 52 is reported at the closing
  // quote, 53.
  EXPECT_EQ(error_of<Value>("\"" + long_plain + "\tb\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 52");
  EXPECT_EQ(error_of<Value>("\"" + long_plain), "EOF while parsing a string at line 1 column 51");
  EXPECT_EQ(error_of<Value>("\"" + long_plain + "\xFF\""), "invalid unicode code point at line 1 column 53");
}

// Too small a number is rounded to zero without an error, unlike 1e400 in the table above, which
// is refused as out of range.
TEST(JsonValue, TinyNumbersUnderflowToZero) {
  auto v = parse("1e-400");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_f64(), 0.0);
}

TEST(JsonRecordErrors, TextReaderTexts) {
  // A scalar of the wrong type is reported at its last byte: null in {"name":null} ends at column
  // 12. A list is not entered, so its error stands one byte before the bracket, at column 8.
  // Unknown and duplicate keys are reported at the key's closing quote, before their value is
  // read, and a missing field at the closing brace, when no more keys can come.
  const Case cases[] = {
      {"valid", R"({"name":"a","count":1,"delta":-2})", "<ok>"},
      {"null for a string", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"float for u32", R"({"name":"a","count":5.0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 23"},
      {"exponent for u32", R"({"name":"a","count":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
      {"negative for u32", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"too wide for u32", R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"above i64", R"({"name":"a","count":1,"delta":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49"},
      {"string for u32", R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 23"},
      {"array for a string", R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {"unknown field", R"({"name":"a","other":1})", "unknown field `other`, expected one of `name`, `count`, `flag`, `delta` at line 1 column 19"},
      {"duplicate field", R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {"duplicate after null", R"({"flag":null,"flag":true})", "duplicate field `flag` at line 1 column 19"},
      {"missing field", R"({"name":"a","delta":1})", "missing field `count` at line 1 column 22"},
      {"optional null is nothing", R"({"name":"a","count":1,"flag":null,"delta":0})", "<ok>"},
      {"misspelled null in optional", R"({"flag":nulx})", "expected ident at line 1 column 12"},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"object for a record given a list", R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {"array form", R"(["a", 1, null, 2])", "<ok>"},
      {"array form too short", R"(["a", 1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 8"},
      {"array form too long", R"(["a", 1, null, 2, 3])", "trailing characters at line 1 column 19"},
      {"array form trailing comma", R"(["a", 1, null, 2,])", "trailing comma at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.input), c.expected) << c.name;
}

TEST(JsonRecordErrors, ValueReaderTextsHaveNoPosition) {
  // The whole value is known here, which changes some results. A list that is too long is reported
  // with its full length, 5, where the text reader stops at the first extra element and calls it
  // trailing characters. Keys come in sorted order, so "name" is taken before "zeta" is refused.
  const Case cases[] = {
      {"null for a string", R"({"name":null})", "invalid type: null, expected a string"},
      {"float for u32", R"({"name":"a","count":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {"unknown field in key order", R"({"zeta":1,"name":"a"})", "unknown field `zeta`, expected one of `name`, `count`, `flag`, `delta`"},
      {"missing field", R"({"name":"a","delta":1})", "missing field `count`"},
      {"array form too long", R"(["a", 1, null, 2, 3])", "invalid length 5, expected fewer elements in array"},
      {"array form too short", R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
      {"not an object", "5", "invalid type: integer `5`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error_of<Sample>(c.input), c.expected) << c.name;
}

TEST(JsonRecordErrors, OneFieldRecordAndDefaultsInArrayForm) {
  EXPECT_EQ(error_of<Single>("[]"), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
  EXPECT_EQ(error_of<Single>(R"({"level":256})"), "invalid value: integer `256`, expected u8 at line 1 column 12");
  // A defaulted field still counts in the position of the first missing required element.
  EXPECT_EQ(error_of<WithDefault>(R"(["x"])"), "invalid length 2, expected struct WithDefault with 3 elements at line 1 column 5");
  // In object form the keys may come in any order, and the absent b takes its default.
  auto r = read<WithDefault>(R"({"c":"z","a":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->b, 7u);
}

TEST(JsonRecordErrors, OpenRecordSkipsUnknownValuesOfAnyDepth) {
  // 500 levels are far beyond the 127 that parse allows, so an unknown value must be skipped
  // without that limit. Skipping still checks the syntax, as the trailing comma in the last case
  // shows.
  std::string deep = R"({"junk":)" + std::string(500, '[') + std::string(500, ']') + R"(,"name":"a","count":3})";
  auto r = read<OpenSample>(deep);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(error_of<OpenSample>(R"({"junk":[1,],"name":"a","count":3})"), "trailing comma at line 1 column 12");
}

TEST(JsonEnums, FromText) {
  // An enum may be written as its text or as an object with that text as its single key and null
  // as the value. After the null only the closing brace may follow, so a second member fails at
  // column 13, the end of the null.
  const Case cases[] = {
      {"text form", R"("high")", "<ok>"},
      {"single-key map", R"({"high": null})", "<ok>"},
      {"unknown text", R"("low")", "unknown variant `low`, expected one of `balanced`, `high`, `battery_saver` at line 1 column 5"},
      {"empty object", "{}", "expected value at line 1 column 2"},
      {"key not a string", "{1: null}", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"high" null})", "expected `:` at line 1 column 9"},
      {"payload not null", R"({"high": {}})", "invalid type: map, expected unit at line 1 column 9"},
      {"second member", R"({"high": null, "balanced": null})", "expected value at line 1 column 13"},
      {"end after colon", R"({"high":)", "EOF while parsing a value at line 1 column 8"},
      {"end inside object", R"({"high")", "EOF while parsing an object at line 1 column 7"},
      {"number", "5", "expected value at line 1 column 1"},
      {"end of input", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Quality>(c.input), c.expected) << c.name;
  // The match is case-sensitive: a capital O is enough to make the text unknown.
  EXPECT_EQ(error_of<Mode>(R"("Open_mic")"), "unknown variant `Open_mic`, expected `push_to_talk` or `open_mic` at line 1 column 10");
}

TEST(JsonEnums, FromValueAndInsideEvents) {
  EXPECT_EQ(value_error_of<Quality>(R"("low")"), "unknown variant `low`, expected one of `balanced`, `high`, `battery_saver`");
  // The Value route can count the keys first, so none and two give the same message, whereas the
  // text reader fails on each where it meets it.
  EXPECT_EQ(value_error_of<Quality>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error_of<Quality>(R"({"high":null,"balanced":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error_of<Quality>("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error_of<Mode>(R"({"open_mic": {}})"), "invalid type: map, expected unit");
  auto mode = from_value<Mode>(*parse(R"({"open_mic": null})"));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, Mode::open_mic);
  // The event reader also takes an empty object as the payload, which from_value refuses just
  // above, but a number is still an error.
  auto event = read_event_enum<Quality>(*parse(R"({"battery_saver": {}})"));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, Quality::battery_saver);
  EXPECT_FALSE(read_event_enum<Quality>(*parse(R"({"high": 1})")));
}

}  // namespace
}  // namespace nuvel::json
