// The JSON engine's text reader on any bytes: it must fail with a positioned error or give a value that its
// writers carry back exactly, and the skipping reader (used for unknown members) must accept the same
// documents, except for nesting deeper than the value reader allows. An independent parser (nlohmann::json,
// used here as a yardstick only) must agree on which texts are JSON and on the value they hold.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "support/json.hpp"

namespace {

using nuvel::json::TextReader;

constexpr std::string_view kDepthError = "recursion limit exceeded";
// Limits the yardstick does not share: the nesting limit and the refusal of numbers past the float range
// (which the yardstick also refuses, but not for every spelling). It also skips a leading byte order mark
// and stops reading at a NUL byte.
constexpr std::string_view kRangeError = "number out of range";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using Yardstick = nlohmann::json;

bool same_value(const nuvel::json::Value& ours, const Yardstick& theirs) {
  using Kind = nuvel::json::Value::Kind;
  switch (ours.kind()) {
    case Kind::null:
      return theirs.is_null();
    case Kind::boolean:
      return theirs.is_boolean() && theirs.get<bool>() == ours.as_bool();
    case Kind::unsigned_int:
      return theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == ours.as_u64();
    case Kind::signed_int:
      return theirs.is_number_integer() && theirs.get<std::int64_t>() == ours.as_i64();
    case Kind::floating:
      // "-0" is an integer to the yardstick and the float -0.0 here; both are zero.
      return theirs.is_number() && theirs.get<double>() == ours.as_f64();
    case Kind::string:
      return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.as_string();
    case Kind::array: {
      if (!theirs.is_array() || theirs.size() != ours.as_array().size()) return false;
      for (std::size_t i = 0; i < theirs.size(); ++i)
        if (!same_value(ours.as_array()[i], theirs[i])) return false;
      return true;
    }
    case Kind::object: {
      if (!theirs.is_object() || theirs.size() != ours.as_object().size()) return false;
      for (const auto& [key, member] : ours.as_object()) {
        const auto found = theirs.find(key);
        if (found == theirs.end() || !same_value(member, *found)) return false;
      }
      return true;
    }
  }
  return false;
}

void expect_yardstick_agrees(std::string_view text, const nuvel::Result<nuvel::json::Value>& ours) {
  if (text.starts_with(kByteOrderMark) || text.find('\0') != std::string_view::npos) return;
  const Yardstick theirs = Yardstick::parse(text, nullptr, /*allow_exceptions=*/false);
  if (ours) {
    NUVEL_FUZZ_EXPECT(!theirs.is_discarded());
    NUVEL_FUZZ_EXPECT(same_value(*ours, theirs));
    return;
  }
  const std::string& message = ours.error().message;
  if (message.starts_with(kDepthError) || message.starts_with(kRangeError)) return;
  NUVEL_FUZZ_EXPECT(theirs.is_discarded());
}

bool skips_whole_document(std::string_view text) {
  TextReader reader(text);
  return reader.skip_value() && reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = nuvel::json;
  const std::string_view text = nuvel::fuzz::as_text(data, size);

  auto value = json::parse(text);
  expect_yardstick_agrees(text, value);
  const bool skipped = skips_whole_document(text);
  if (!value) {
    const std::string& message = value.error().message;
    NUVEL_FUZZ_EXPECT(message.find(" at line ") != std::string::npos);
    // Skipping checks the grammar only: a number out of range is well-formed JSON that the reader refuses.
    NUVEL_FUZZ_EXPECT(!skipped || message.starts_with(kDepthError) || message.starts_with(kRangeError));
    return 0;
  }
  NUVEL_FUZZ_EXPECT(skipped);

  const std::string compact = json::to_compact(*value);
  auto reread = json::parse(compact);
  NUVEL_FUZZ_EXPECT(reread);
  NUVEL_FUZZ_EXPECT(*reread == *value);
  NUVEL_FUZZ_EXPECT(json::to_compact(*reread) == compact);

  auto from_pretty = json::parse(json::to_pretty(*value));
  NUVEL_FUZZ_EXPECT(from_pretty);
  NUVEL_FUZZ_EXPECT(*from_pretty == *value);

  // The compact form is the value's one canonical text: every document of the same value gives it.
  NUVEL_FUZZ_EXPECT(json::to_compact(*from_pretty) == compact);
  return 0;
}
