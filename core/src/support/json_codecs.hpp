// The JSON codecs: how each field type (strings, booleans, integers of each width, floats, any value,
// optionals, vectors, string-keyed maps and enumerations) is read from text and from a parsed value, and
// written; and the entry points that read, write and convert any type with a codec. The record layer
// (support/json_records.hpp) adds the codec of table-driven records; part of the JSON engine behind
// support/json.hpp.
//
// Threading: everything here is stateless between calls; any thread may read or write any value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_syntax.hpp"
#include "support/json_text_reader.hpp"
#include "support/json_value.hpp"
#include "support/json_writer.hpp"
#include "support/result.hpp"

namespace nuvel::json {

// ---------------------------------------------------------------------------------------------------------
// Codecs: how each field type is read from text and from a value, and written.
// ---------------------------------------------------------------------------------------------------------
//
// A codec for T provides:
//   static std::string expecting();                      // "a string", "u32", "struct Name"
//   static ReadResult<T> read_text(TextReader&);         // at a value; errors positioned
//   static ReadResult<T> read_value(const Value&);       // errors without position
//   static void write(Writer&, const T&);
//   static Result<Value> to_value(const T&);             // the JSON-value form
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static ReadResult<std::string> read_text(TextReader& in);
  static ReadResult<std::string> read_value(const Value& v);
  static void write(Writer& out, const std::string& s) { out.string(s); }
  static Result<Value> to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static ReadResult<bool> read_text(TextReader& in);
  static ReadResult<bool> read_value(const Value& v);
  static void write(Writer& out, bool b) { out.boolean(b); }
  static Result<Value> to_value(bool b) { return Value(b); }
};

namespace detail {
ReadResult<Number> read_number_text(TextReader& in, std::string_view expected);
ReadResult<Number> read_number_value(const Value& v, std::string_view expected);
// Checks an integer against a width; floats are refused with the invalid-type error.
ReadResult<std::uint64_t> to_unsigned(const Number& n, std::uint64_t max, std::string_view name);
ReadResult<std::int64_t> to_signed(const Number& n, std::int64_t min, std::int64_t max,
                                   std::string_view name);
double to_double(const Number& n);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                                 std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>>> {
  static std::string expecting() { return std::string(detail::integer_name<T>()); }
  static ReadResult<T> convert(const Number& n) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = detail::to_unsigned(n, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!r) return r.error();
      return static_cast<T>(*r);
    } else {
      auto r = detail::to_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_name<T>());
      if (!r) return r.error();
      return static_cast<T>(*r);
    }
  }
  static ReadResult<T> read_text(TextReader& in) {
    auto n = detail::read_number_text(in, detail::integer_name<T>());
    if (!n) return n.error();
    auto r = convert(*n);
    if (!r) return in.fix(r.error());
    return *r;
  }
  static ReadResult<T> read_value(const Value& v) {
    auto n = detail::read_number_value(v, detail::integer_name<T>());
    if (!n) return n.error();
    return convert(*n);
  }
  static void write(Writer& out, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      out.u64(v);
    } else {
      out.i64(v);
    }
  }
  static Result<Value> to_value(T v) { return Value(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string expecting() { return std::is_same_v<T, float> ? "f32" : "f64"; }
  static ReadResult<T> read_text(TextReader& in) {
    auto n = detail::read_number_text(in, expecting());
    if (!n) return n.error();
    return static_cast<T>(detail::to_double(*n));
  }
  static ReadResult<T> read_value(const Value& v) {
    auto n = detail::read_number_value(v, expecting());
    if (!n) return n.error();
    return static_cast<T>(detail::to_double(*n));
  }
  static void write(Writer& out, T v) {
    if constexpr (std::is_same_v<T, float>) {
      out.f32(v);
    } else {
      out.f64(v);
    }
  }
  // A 32-bit float becomes the 64-bit float of the same value; not finite becomes null.
  static Result<Value> to_value(T v) {
    double d = static_cast<double>(v);
    if (d != d || d == std::numeric_limits<double>::infinity() ||
        d == -std::numeric_limits<double>::infinity())
      return Value();
    return Value(d);
  }
};

// A member that keeps whatever JSON it was given (a number in the kind it was written, a nested document).
template <>
struct Codec<Value> {
  static std::string expecting() { return "any valid JSON value"; }
  static ReadResult<Value> read_text(TextReader& in) { return in.parse_value(); }
  static ReadResult<Value> read_value(const Value& v) { return v; }
  static void write(Writer& out, const Value& v) { out.value(v); }
  static Result<Value> to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return "option"; }
  static ReadResult<std::optional<T>> read_text(TextReader& in) {
    if (in.skip_whitespace() == 'n') {
      in.eat();
      auto r = in.parse_ident("ull");
      if (!r) return r.error();
      return std::optional<T>();
    }
    auto inner = Codec<T>::read_text(in);
    if (!inner) return inner.error();
    return std::optional<T>(std::move(*inner));
  }
  static ReadResult<std::optional<T>> read_value(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Codec<T>::read_value(v);
    if (!inner) return inner.error();
    return std::optional<T>(std::move(*inner));
  }
  static void write(Writer& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out.null();
    }
  }
  static Result<Value> to_value(const std::optional<T>& v) {
    if (!v) return Value();
    return Codec<T>::to_value(*v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static ReadResult<std::vector<T>> read_text(TextReader& in) {
    auto peek = in.skip_whitespace();
    if (!peek) return in.peek_error(syntax::kEofValue);
    if (*peek != '[') return in.invalid_type_here(expecting());
    if (auto e = in.enter(); !e) return e.error();
    in.eat();
    std::vector<T> items;
    const ReadResult<void> status = in.each_element([&]() -> ReadResult<void> {
      auto item = Codec<T>::read_text(in);
      if (!item) return item.error();
      items.push_back(std::move(*item));
      return {};
    });
    in.leave();
    auto end = in.end_array();
    if (!status) return in.fix(status.error());
    if (!end) return end.error();
    return items;
  }
  static ReadResult<std::vector<T>> read_value(const Value& v) {
    if (!v.is_array()) return invalid_type(describe(v), expecting());
    std::vector<T> items;
    items.reserve(v.as_array().size());
    for (const auto& element : v.as_array()) {
      auto item = Codec<T>::read_value(element);
      if (!item) return item.error();
      items.push_back(std::move(*item));
    }
    return items;
  }
  static void write(Writer& out, const std::vector<T>& items) {
    out.begin_array();
    for (const auto& item : items) Codec<T>::write(out, item);
    out.end_array();
  }
  static Result<Value> to_value(const std::vector<T>& items) {
    Array a;
    a.reserve(items.size());
    for (const auto& item : items) {
      auto v = Codec<T>::to_value(item);
      if (!v) return v.error();
      a.push_back(std::move(*v));
    }
    return Value(std::move(a));
  }
};

// Maps keep their keys in ascending byte order, which is the order they are written in.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static ReadResult<std::map<std::string, T>> read_text(TextReader& in) {
    auto peek = in.skip_whitespace();
    if (!peek) return in.peek_error(syntax::kEofValue);
    if (*peek != '{') return in.invalid_type_here(expecting());
    if (auto e = in.enter(); !e) return e.error();
    in.eat();
    std::map<std::string, T> items;
    const ReadResult<void> status = in.each_member([&](std::string key) -> ReadResult<void> {
      auto item = Codec<T>::read_text(in);
      if (!item) return item.error();
      items.insert_or_assign(std::move(key), std::move(*item));
      return {};
    });
    in.leave();
    auto end = in.end_object();
    if (!status) return in.fix(status.error());
    if (!end) return end.error();
    return items;
  }
  static ReadResult<std::map<std::string, T>> read_value(const Value& v) {
    if (!v.is_object()) return invalid_type(describe(v), expecting());
    std::map<std::string, T> items;
    for (const auto& [key, element] : v.as_object()) {
      auto item = Codec<T>::read_value(element);
      if (!item) return item.error();
      items.emplace(key, std::move(*item));
    }
    return items;
  }
  static void write(Writer& out, const std::map<std::string, T>& items) {
    out.begin_object();
    for (const auto& [key, item] : items) {
      out.key(key);
      Codec<T>::write(out, item);
    }
    out.end_object();
  }
  static Result<Value> to_value(const std::map<std::string, T>& items) {
    Object o;
    for (const auto& [key, item] : items) {
      auto v = Codec<T>::to_value(item);
      if (!v) return v.error();
      o.emplace(key, std::move(*v));
    }
    return Value(std::move(o));
  }
};

// ---------------------------------------------------------------------------------------------------------
// Enumerations: written as their variant text; read from that text or from the single-key map form.
// ---------------------------------------------------------------------------------------------------------
//
// Specialise EnumDef for an enum whose values are 0..N-1:
//   template <> struct EnumDef<MicMode> {
//     static constexpr std::array<std::string_view, 2> texts{"push_to_talk", "open_mic"};
//   };
template <class E>
struct EnumDef;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  EnumDef<E>::texts;
};

namespace detail {
// Matches a variant text; the index or the unknown-variant error.
ReadResult<std::size_t> match_variant(std::string_view text, const std::string_view* texts,
                                      std::size_t count);
ReadResult<std::size_t> read_enum_text(TextReader& in, const std::string_view* texts, std::size_t count);
ReadResult<std::size_t> read_enum_value(const Value& v, const std::string_view* texts, std::size_t count,
                                        bool allow_empty_object_payload);
}  // namespace detail

template <JsonEnum E>
struct Codec<E> {
  static constexpr auto& texts = EnumDef<E>::texts;
  static std::string expecting() { return "string or map"; }
  static std::string_view text_of(E e) { return texts[static_cast<std::size_t>(e)]; }
  static ReadResult<E> read_text(TextReader& in) {
    auto r = detail::read_enum_text(in, texts.data(), texts.size());
    if (!r) return r.error();
    return static_cast<E>(*r);
  }
  static ReadResult<E> read_value(const Value& v) {
    auto r = detail::read_enum_value(v, texts.data(), texts.size(), false);
    if (!r) return r.error();
    return static_cast<E>(*r);
  }
  static void write(Writer& out, E e) { out.string(text_of(e)); }
  static Result<Value> to_value(E e) { return Value(text_of(e)); }
};

// The variant text of an enumeration value.
template <JsonEnum E>
std::string_view enum_text(E e) {
  return Codec<E>::text_of(e);
}

// Parses a variant text exactly (case-sensitive); nullopt when it is no variant.
template <JsonEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumDef<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// An enumeration member of a runtime event: a string, or an object with exactly one member whose value is
// null or an empty object.
template <JsonEnum E>
ReadResult<E> read_event_enum(const Value& v) {
  auto r = detail::read_enum_value(v, EnumDef<E>::texts.data(), EnumDef<E>::texts.size(), true);
  if (!r) return r.error();
  return static_cast<E>(*r);
}

// ---------------------------------------------------------------------------------------------------------
// Entry points for any type with a codec
// ---------------------------------------------------------------------------------------------------------

namespace detail {
inline Error to_error(ReadError e) { return fail(std::move(e.text)); }
}  // namespace detail

// Whole-text reader: exactly one value, white space around it, nothing after it.
template <class T>
Result<T> read(std::string_view text) {
  TextReader in(text);
  auto value = Codec<T>::read_text(in);
  if (!value) return detail::to_error(in.fix(value.error()));
  if (auto end = in.finish(); !end) return detail::to_error(end.error());
  return std::move(*value);
}

// Reader from a value parsed earlier; errors carry no position.
template <class T>
Result<T> from_value(const Value& value) {
  auto result = Codec<T>::read_value(value);
  if (!result) return detail::to_error(result.error());
  return std::move(*result);
}

// Reads one whole document into a value: at most 127 arrays and objects open at once, a repeated key keeps
// its last value. Errors end with " at line L column C".
Result<Value> parse(std::string_view text);

template <class T>
std::string write_compact(const T& value) {
  Writer out(Writer::Style::compact);
  Codec<T>::write(out, value);
  return out.take();
}

template <class T>
std::string write_pretty(const T& value) {
  Writer out(Writer::Style::pretty);
  Codec<T>::write(out, value);
  return out.take();
}

// The JSON-value form; fails only for numbers that do not fit 64 bits.
template <class T>
Result<Value> to_value(const T& value) {
  return Codec<T>::to_value(value);
}

// Milliseconds held in 128 bits become a number when they fit in 64 bits.
__extension__ typedef unsigned __int128 u128;
Result<Value> u128_to_value(u128 value);

// Reads a 128-bit unsigned millisecond count from a value: a non-negative integer.
Result<u128> u128_from_value(const Value& value);

// The value in decimal digits, all 128 bits of it.
std::string u128_decimal(u128 value);

}  // namespace nuvel::json
