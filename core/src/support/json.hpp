// The one JSON engine of both programs: a value tree, a whole-text reader with line and column positions,
// a table-driven record layer that reads records from text or from a parsed value, and compact and pretty
// writers. Every record, file, request body and protocol line goes through it, so its error texts and its
// output bytes are the ones users, files and peers see.
//
// Threading: everything here is stateless between calls; any thread may read or write any record.
// Nothing here blocks or allocates without bound beyond the size of its input (callers cap input sizes).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace nuvel::json {

// ---------------------------------------------------------------------------------------------------------
// Value tree
// ---------------------------------------------------------------------------------------------------------

class Value;
using Array = std::vector<Value>;
// Members are kept in ascending byte order of their keys whatever order they were added or parsed in, so
// a value written as text always lists its keys in that order.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, array, object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : data_(b) {}
  // A non-negative integer is always held as unsigned, a negative one as signed.
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        data_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(v);
  }
  Value(double d) : data_(d) {}
  Value(float f) : data_(static_cast<double>(f)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept {
    return kind() == Kind::unsigned_int || kind() == Kind::signed_int || kind() == Kind::floating;
  }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed access; the caller checks kind() first (a wrong kind is a programming fault).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member of an object, or nullptr when this is no object or the key is absent.
  const Value* find(std::string_view key) const;
  // Adds or replaces an object member; a null value becomes an empty object first.
  void set(std::string key, Value value);
  // Appends to an array; a null value becomes an empty array first.
  void push(Value value);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// Reads one whole document into a value: at most 127 arrays and objects open at once, a repeated key keeps
// its last value. Errors end with " at line L column C".
Result<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------------------------------------

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case hex),
// everything else as it is.
void append_string(std::string& out, std::string_view text);
// Shortest text that reads back to the same value, always with a fraction or an exponent (1.0, 0.52,
// 1e16, 1.5e-7); not finite gives null.
void append_f64(std::string& out, double value);
// The same for a 32-bit float, shortest for its own precision (0.1f is written 0.1).
void append_f32(std::string& out, float value);

// Builds JSON text token by token, compact (no white space) or pretty (two spaces of indent per level,
// ": " between key and value, "{}" and "[]" for empty containers).
class Writer {
 public:
  enum class Style { compact, pretty };
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  // An integer wider than 64 bits, given as its plain decimal digits.
  void integer_digits(std::string_view digits);
  void i64(std::int64_t value);
  void f64(double value);
  void f32(float value);
  void string(std::string_view value);
  void value(const Value& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

std::string to_compact(const Value& value);
std::string to_pretty(const Value& value);

// ---------------------------------------------------------------------------------------------------------
// Reading machinery shared by the record layer and by hand-written codecs
// ---------------------------------------------------------------------------------------------------------

// An error on its way out of a reader. Errors raised by a record's own rules (unknown field, invalid type)
// carry no position until the reader of the enclosing value fixes it where the reader stands.
struct ReadError {
  std::string text;
  bool positioned = false;

  // Two arguments on purpose: an error type constructible from a bare string would make
  // ReadResult<std::string> ambiguous.
  ReadError() = default;
  ReadError(std::string message, bool has_position) : text(std::move(message)), positioned(has_position) {}
};

template <class T>
using ReadResult = Result<T, ReadError>;

[[noreturn]] void throw_exception_from_error(const ReadError& error, const boost::source_location& location);

// The numbers as written in a document.
struct Number {
  enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Describes a value met where another was expected: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe(const Number& number);
std::string describe_string(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);

ReadError invalid_type(std::string_view unexpected, std::string_view expected);
ReadError invalid_value(std::string_view unexpected, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_field(std::string_view key, const std::string_view* expected, std::size_t count);
ReadError unknown_variant(std::string_view text, const std::string_view* expected, std::size_t count);

// A cursor over one document. Its operations mirror the grammar: callers peek past white space, consume a
// token, and report errors at the position the cursor has reached.
class TextReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, or nullopt at the end.
  std::optional<unsigned char> skip_whitespace();
  // The byte at the cursor, white space included, or nullopt at the end.
  std::optional<unsigned char> byte_here() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
  }
  void eat() { ++index_; }

  // Errors at the cursor (after the last consumed byte) or at the byte about to be read. Each one costs a
  // look at the bytes read since the last white space, never a scan from the start; still, build one
  // only to return it, never on a path that may yet succeed.
  ReadError error(std::string_view message) const;
  ReadError peek_error(std::string_view message) const;
  // Gives a position to an error that has none yet.
  ReadError fix(ReadError error) const;

  // Consumes the rest of a literal after its first byte.
  ReadResult<void> parse_ident(std::string_view rest);
  // Reads a string whose opening quote has been consumed.
  ReadResult<std::string> parse_string_body();
  // Reads a number; for a negative one the minus sign has been consumed.
  ReadResult<Number> parse_number(bool positive);
  // Consumes the value at the cursor only as far as needed to describe it, and returns the invalid-type
  // error for it (positioned), or the document error met on the way.
  ReadError invalid_type_here(std::string_view expected);

  // One more array or object opens; fails when the nesting limit is reached.
  ReadResult<void> enter();
  void leave() { --depth_; }

  // Sequence and object walking. `first` is the caller's flag, true before the first element.
  ReadResult<bool> next_element(bool& first);
  ReadResult<std::optional<std::string>> next_key(bool& first);
  ReadResult<void> parse_colon();
  ReadResult<void> end_array();
  ReadResult<void> end_object();

  // The elements of the array just entered, each read by `on_element()`, a ReadResult<void>; the first
  // error ends the walk and is returned. The closing bracket is left to the caller.
  template <class F>
  ReadResult<void> each_element(F on_element) {
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more) return more.error();
      if (!*more) return {};
      if (auto item = on_element(); !item) return item.error();
    }
  }
  // The same for the members of the object just entered: `on_member(key)` reads the value after the colon.
  template <class F>
  ReadResult<void> each_member(F on_member) {
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) return key.error();
      if (!*key) return {};
      if (auto c = parse_colon(); !c) return c.error();
      if (auto item = on_member(std::move(**key)); !item) return item.error();
    }
  }

  // Reads any value into a tree (counted against the nesting limit).
  ReadResult<Value> parse_value();
  // Reads an object's members in document order, repeated keys kept, for tagged records that must see
  // the tag before they know their fields. Fails with the invalid-type error for anything but an object.
  ReadResult<std::vector<std::pair<std::string, Value>>> parse_members(std::string_view expected);
  // Skips a well-formed value of any depth without the nesting limit.
  ReadResult<void> skip_value();
  // Fails with "trailing characters" unless only white space remains.
  ReadResult<void> finish();

 private:
  ReadError positioned(std::string_view message, std::size_t index) const;
  // Counts the line feeds in [counted_, end).
  void count_lines_up_to(std::size_t end);
  // Checks a number's grammar from its first digit; true for an integer (no fraction, no exponent).
  ReadResult<bool> scan_number();

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
  // Line feeds are counted as the reader passes them, so that a position costs no scan from the start:
  // the bytes before counted_ hold line_ - 1 line feeds, the last one just before line_start_.
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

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
    if (!peek) return in.peek_error("EOF while parsing a value");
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
    if (!peek) return in.peek_error("EOF while parsing a value");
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
// Records: table-driven, one table per record type.
// ---------------------------------------------------------------------------------------------------------
//
//   struct Placement { std::int32_t x; std::optional<std::string> screen; std::uint32_t width; };
//   template <> struct nuvel::json::RecordDef<Placement> {
//     static constexpr std::string_view name = "Placement";
//     static constexpr bool strict = true;              // unknown keys refused (false: skipped)
//     static constexpr auto fields = std::make_tuple(
//         required("x", &Placement::x),
//         optional("screen", &Placement::screen),       // absent or null gives nothing; written as null
//         defaulted("width", &Placement::width, [] { return 640u; }));
//   };
//
// Fields are written in declaration order; reads accept any order, and also the array form (field values in
// declaration order).

enum class Presence { required, optional, defaulted };

template <class R, class M, class Default = std::nullptr_t>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  Presence presence;
  Default make_default;
  // Optional fields only: leave the key out when it holds nothing instead of writing null.
  bool omit_when_empty = false;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::required, nullptr, false};
}

template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::optional, nullptr, false};
}

// An optional field whose key is left out of the written text when it holds nothing.
template <class R, class M>
constexpr Field<R, std::optional<M>> omittable(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::optional, nullptr, true};
}

template <class R, class M, class F>
constexpr Field<R, M, F> defaulted(std::string_view key, M R::*member, F make_default) {
  return {key, member, Presence::defaulted, make_default, false};
}

template <class R>
struct RecordDef;

template <class R>
concept JsonRecord = requires {
  RecordDef<R>::name;
  RecordDef<R>::strict;
  RecordDef<R>::fields;
};

namespace detail {

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordDef<R>::fields)>>;
}

template <class R>
const std::array<std::string_view, field_count<R>()>& field_keys() {
  static const auto keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, field_count<R>()>{f.key...}; },
                 RecordDef<R>::fields);
  return keys;
}

template <class R>
std::string record_expecting() {
  return "struct " + std::string(RecordDef<R>::name);
}

template <class R>
std::string array_form_expecting() {
  constexpr auto n = field_count<R>();
  return "struct " + std::string(RecordDef<R>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Calls fn(field, index) for the field at a runtime index.
template <class R, class Fn, std::size_t... I>
void visit_field_impl(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  ((index == I ? (fn(std::get<I>(RecordDef<R>::fields), I), 0) : 0), ...);
}
template <class R, class Fn>
void visit_field(std::size_t index, Fn&& fn) {
  visit_field_impl<R>(index, std::forward<Fn>(fn), std::make_index_sequence<field_count<R>()>{});
}

template <class R>
std::optional<std::size_t> field_index(std::string_view key) {
  const auto& keys = field_keys<R>();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

// Fields not seen at the end of an object: optional ones give nothing, defaulted ones their default, and
// the first required one missing fails.
template <class R>
ReadResult<void> settle_missing(R& record, const std::array<bool, field_count<R>()>& seen) {
  ReadResult<void> status = {};
  for (std::size_t i = 0; i < seen.size() && status; ++i) {
    if (seen[i]) continue;
    visit_field<R>(i, [&](const auto& f, std::size_t) {
      if (f.presence == Presence::required) {
        status = missing_field(f.key);
      } else if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, std::nullptr_t>) {
        record.*(f.member) = f.make_default();
      } else {
        record.*(f.member) = {};
      }
    });
  }
  return status;
}

template <class R>
ReadResult<R> read_record_object_text(TextReader& in) {
  R record{};
  std::array<bool, field_count<R>()> seen{};
  bool first = true;
  for (;;) {
    auto key = in.next_key(first);
    if (!key) return key.error();
    if (!*key) break;
    auto index = field_index<R>(**key);
    if (!index) {
      if constexpr (RecordDef<R>::strict) {
        const auto& keys = field_keys<R>();
        return unknown_field(**key, keys.data(), keys.size());
      } else {
        if (auto c = in.parse_colon(); !c) return c.error();
        if (auto s = in.skip_value(); !s) return s.error();
        continue;
      }
    }
    if (seen[*index]) return duplicate_field(**key);
    seen[*index] = true;
    if (auto c = in.parse_colon(); !c) return c.error();
    ReadResult<void> status = {};
    visit_field<R>(*index, [&](const auto& f, std::size_t) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      auto v = Codec<M>::read_text(in);
      if (!v) {
        status = v.error();
      } else {
        record.*(f.member) = std::move(*v);
      }
    });
    if (!status) return status.error();
  }
  if (auto s = settle_missing(record, seen); !s) return s.error();
  return record;
}

template <class R>
ReadResult<R> read_record_array_text(TextReader& in) {
  R record{};
  bool first = true;
  ReadResult<void> status = {};
  for (std::size_t i = 0; i < field_count<R>() && status; ++i) {
    visit_field<R>(i, [&](const auto& f, std::size_t index) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      auto more = in.next_element(first);
      if (!more) {
        status = more.error();
        return;
      }
      if (!*more) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, std::nullptr_t>) {
          record.*(f.member) = f.make_default();
        } else {
          status = invalid_length(index, array_form_expecting<R>());
        }
        return;
      }
      auto v = Codec<M>::read_text(in);
      if (!v) {
        status = v.error();
      } else {
        record.*(f.member) = std::move(*v);
      }
    });
  }
  if (!status) return status.error();
  return record;
}

template <class R>
ReadResult<R> read_record_text(TextReader& in) {
  auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error("EOF while parsing a value");
  if (*peek == '{' || *peek == '[') {
    const bool object = *peek == '{';
    if (auto e = in.enter(); !e) return e.error();
    in.eat();
    auto record = object ? read_record_object_text<R>(in) : read_record_array_text<R>(in);
    in.leave();
    // The closing bracket is consumed even after a failed read, so that an error of the record's own rules
    // is reported after it, where the reader stands.
    auto end = object ? in.end_object() : in.end_array();
    if (!record) return in.fix(record.error());
    if (!end) return end.error();
    return record;
  }
  return in.invalid_type_here(record_expecting<R>());
}

template <class R>
ReadResult<R> read_record_value(const Value& v) {
  R record{};
  if (v.is_object()) {
    std::array<bool, field_count<R>()> seen{};
    // Plain references, not structured bindings: clang 14 cannot capture those in the lambda below.
    for (const auto& entry : v.as_object()) {
      const std::string& key = entry.first;
      const Value& member = entry.second;
      auto index = field_index<R>(key);
      if (!index) {
        if constexpr (RecordDef<R>::strict) {
          const auto& keys = field_keys<R>();
          return unknown_field(key, keys.data(), keys.size());
        } else {
          continue;
        }
      }
      seen[*index] = true;
      ReadResult<void> status = {};
      visit_field<R>(*index, [&](const auto& f, std::size_t) {
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        auto value = Codec<M>::read_value(member);
        if (!value) {
          status = value.error();
        } else {
          record.*(f.member) = std::move(*value);
        }
      });
      if (!status) return status.error();
    }
    if (auto s = settle_missing(record, seen); !s) return s.error();
    return record;
  }
  if (v.is_array()) {
    const auto& elements = v.as_array();
    ReadResult<void> status = {};
    for (std::size_t i = 0; i < field_count<R>() && status; ++i) {
      visit_field<R>(i, [&](const auto& f, std::size_t index) {
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        if (index >= elements.size()) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, std::nullptr_t>) {
            record.*(f.member) = f.make_default();
          } else {
            status = invalid_length(index, array_form_expecting<R>());
          }
          return;
        }
        auto value = Codec<M>::read_value(elements[index]);
        if (!value) {
          status = value.error();
        } else {
          record.*(f.member) = std::move(*value);
        }
      });
    }
    if (!status) return status.error();
    if (elements.size() > field_count<R>()) return invalid_length(elements.size(), "fewer elements in array");
    return record;
  }
  return invalid_type(describe(v), record_expecting<R>());
}

template <class R>
void write_record(Writer& out, const R& record) {
  out.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              const auto& member = record.*(f.member);
              if constexpr (requires { member.has_value(); }) {
                if (f.omit_when_empty && !member.has_value()) return;
              }
              out.key(f.key);
              Codec<M>::write(out, member);
            }(),
            ...);
      },
      RecordDef<R>::fields);
  out.end_object();
}

template <class R>
Result<Value> record_to_value(const R& record) {
  Value object = Object{};
  Result<void> status = {};
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              if (!status) return;
              const auto& member = record.*(f.member);
              if constexpr (requires { member.has_value(); }) {
                if (f.omit_when_empty && !member.has_value()) return;
              }
              auto v = Codec<M>::to_value(member);
              if (!v) {
                status = v.error();
                return;
              }
              object.set(std::string(f.key), std::move(*v));
            }(),
            ...);
      },
      RecordDef<R>::fields);
  if (!status) return status.error();
  return object;
}

}  // namespace detail

template <JsonRecord R>
struct Codec<R> {
  static std::string expecting() { return detail::record_expecting<R>(); }
  static ReadResult<R> read_text(TextReader& in) { return detail::read_record_text<R>(in); }
  static ReadResult<R> read_value(const Value& v) { return detail::read_record_value<R>(v); }
  static void write(Writer& out, const R& r) { detail::write_record(out, r); }
  static Result<Value> to_value(const R& r) { return detail::record_to_value(r); }
};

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

}  // namespace nuvel::json
