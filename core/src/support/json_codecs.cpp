/*
 * Turns JSON into typed fields from two sources, a TextReader over raw text or an already parsed
 * Value. Numbers take two steps: read_number_text or read_number_value makes a Number that keeps
 * its kind, then to_unsigned, to_signed or to_double fits it to the field. Enums become an index
 * into a table of names through match_variant. The u128 helpers at the end convert between 128-bit
 * integers and a Value or decimal text.
 */
#include "support/json_codecs.hpp"

namespace nuvel::json {

Result<Value> parse(std::string_view text) { return read<Value>(text); }

// ---------------------------------------------------------------------------------------------------------
// Field codecs
// ---------------------------------------------------------------------------------------------------------

ReadResult<std::string> Codec<std::string>::read_text(TextReader& in) {
  auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error(syntax::kEofValue);
  if (*peek != '"') return in.invalid_type_here(expecting());
  in.eat();
  return in.parse_string_body();
}

ReadResult<std::string> Codec<std::string>::read_value(const Value& v) {
  if (!v.is_string()) return invalid_type(describe(v), expecting());
  return v.as_string();
}

ReadResult<bool> Codec<bool>::read_text(TextReader& in) {
  auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error(syntax::kEofValue);
  if (*peek == 't' || *peek == 'f') {
    in.eat();
    // The first letter is already eaten, so only the rest of the word is matched; peek still tells
    // which word it was.
    if (auto r = in.parse_ident(*peek == 't' ? "rue" : "alse"); !r) return r.error();
    return *peek == 't';
  }
  return in.invalid_type_here(expecting());
}

ReadResult<bool> Codec<bool>::read_value(const Value& v) {
  if (!v.is_bool()) return invalid_type(describe(v), expecting());
  return v.as_bool();
}

namespace detail {

ReadResult<Number> read_number_text(TextReader& in, std::string_view expected) {
  auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error(syntax::kEofValue);
  if (*peek == '-') {
    in.eat();
    // The minus is eaten here, so parse_number learns the sign only from its argument. A leading
    // plus is no digit and ends in the type error below.
    return in.parse_number(false);
  }
  if (syntax::is_digit(*peek)) return in.parse_number(true);
  return in.invalid_type_here(expected);
}

ReadResult<Number> read_number_value(const Value& v, std::string_view expected) {
  Number n;
  switch (v.kind()) {
    case Value::Kind::unsigned_int:
      n.kind = Number::Kind::unsigned_int;
      n.u = v.as_u64();
      return n;
    case Value::Kind::signed_int:
      n.kind = Number::Kind::signed_int;
      n.i = v.as_i64();
      return n;
    case Value::Kind::floating:
      n.kind = Number::Kind::floating;
      n.f = v.as_f64();
      return n;
    default:
      return invalid_type(describe(v), expected);
  }
}

// Fits a number to an unsigned field whose largest value is max. With max 255, 255 passes and 256
// is an invalid value; a signed_int is refused without looking at its value, and a floating number
// is a wrong type even when it is whole, as 3.0 is.
ReadResult<std::uint64_t> to_unsigned(const Number& n, std::uint64_t max, std::string_view name) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      if (n.u > max) return invalid_value(describe(n), name);
      return n.u;
    case Number::Kind::signed_int:
      return invalid_value(describe(n), name);
    case Number::Kind::floating:
      return invalid_type(describe(n), name);
  }
  return invalid_type(describe(n), name);
}

ReadResult<std::int64_t> to_signed(const Number& n, std::int64_t min, std::int64_t max,
                                   std::string_view name) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      // Compared as unsigned before the cast, so a number above the signed range cannot wrap to a
      // negative one and pass. This needs max to be zero or more.
      if (n.u > static_cast<std::uint64_t>(max)) return invalid_value(describe(n), name);
      return static_cast<std::int64_t>(n.u);
    case Number::Kind::signed_int:
      if (n.i < min || n.i > max) return invalid_value(describe(n), name);
      return n.i;
    case Number::Kind::floating:
      return invalid_type(describe(n), name);
  }
  return invalid_type(describe(n), name);
}

// Integers beyond 2^53 may be rounded, since a double cannot hold them all: 9007199254740993
// becomes 9007199254740992.
double to_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return static_cast<double>(n.u);
    case Number::Kind::signed_int:
      return static_cast<double>(n.i);
    case Number::Kind::floating:
      return n.f;
  }
  return 0;
}

// The match is exact, case included, and the result is the position in texts, so reordering that
// table changes what callers get.
ReadResult<std::size_t> match_variant(std::string_view text, const std::string_view* texts,
                                      std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (texts[i] == text) return i;
  return unknown_variant(text, texts, count);
}

// Accepts a variant as a plain string, "name", or as an object with that one key and a null
// payload, {"name": null}. Both forms give the same index.
ReadResult<std::size_t> read_enum_text(TextReader& in, const std::string_view* texts, std::size_t count) {
  auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error(syntax::kEofValue);
  if (*peek == '"') {
    in.eat();
    auto s = in.parse_string_body();
    if (!s) return s.error();
    auto index = match_variant(*s, texts, count);
    // match_variant sees only the text and not the reader, so its error passes through the reader
    // before it is returned.
    if (!index) return in.fix(index.error());
    return *index;
  }
  if (*peek != '{') return in.peek_error(syntax::kExpectedValue);
  if (auto e = in.enter(); !e) return e.error();
  in.eat();
  // The body is a lambda so that each of its early returns still reaches the leave() that pairs
  // with enter().
  auto body = [&]() -> ReadResult<std::size_t> {
    auto p = in.skip_whitespace();
    if (!p) return in.peek_error(syntax::kEofObject);
    if (*p == '}') return in.peek_error(syntax::kExpectedValue);
    if (*p != '"') return in.peek_error("key must be a string");
    in.eat();
    auto s = in.parse_string_body();
    if (!s) return s.error();
    auto index = match_variant(*s, texts, count);
    if (!index) return in.fix(index.error());
    if (auto c = in.parse_colon(); !c) return c.error();
    auto q = in.skip_whitespace();
    if (!q) return in.peek_error(syntax::kEofValue);
    if (*q == 'n') {
      in.eat();
      if (auto r = in.parse_ident("ull"); !r) return r.error();
    } else {
      return in.invalid_type_here("unit");
    }
    return *index;
  }();
  in.leave();
  if (!body) return body.error();
  auto close = in.skip_whitespace();
  if (!close) return in.error(syntax::kEofObject);
  // A second key is refused here: in {"a": null, "b": null} the reader stands at the comma, not at
  // the closing brace.
  if (*close != '}') return in.error(syntax::kExpectedValue);
  in.eat();
  return *body;
}

ReadResult<std::size_t> read_enum_value(const Value& v, const std::string_view* texts, std::size_t count,
                                        bool allow_empty_object_payload) {
  if (v.is_string()) return match_variant(v.as_string(), texts, count);
  if (!v.is_object()) return invalid_type(describe(v), "string or map");
  const auto& members = v.as_object();
  // An empty object and one with several keys fail alike, so begin() below always has a member to
  // point at.
  if (members.size() != 1) return invalid_value("map", "map with a single key");
  const auto& [key, payload] = *members.begin();
  auto index = match_variant(key, texts, count);
  if (!index) return index.error();
  // With the flag set, {"name": {}} is taken like {"name": null}; an object with members is still
  // refused.
  const bool empty_object = payload.is_object() && payload.as_object().empty();
  if (!payload.is_null() && !(allow_empty_object_payload && empty_object))
    return invalid_type(describe(payload), "unit");
  return *index;
}

}  // namespace detail

Result<Value> u128_to_value(u128 value) {
  if (value > std::numeric_limits<std::uint64_t>::max()) return fail("number out of range");
  return Value(static_cast<std::uint64_t>(value));
}

std::string u128_decimal(u128 value) {
  // The loop below would leave zero as an empty string.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Division yields the lowest digit first, so each goes in at the front: 120 grows as "0",
    // "20", "120".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

Result<u128> u128_from_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::unsigned_int:
      return static_cast<u128>(value.as_u64());
    case Value::Kind::signed_int:
      return fail(invalid_value(describe(value), "u128").text);
    default:
      return fail(invalid_type(describe(value), "u128").text);
  }
}

}  // namespace nuvel::json
