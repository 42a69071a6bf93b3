// The JSON value tree: null, booleans, integers (unsigned and signed kept apart), 64-bit floats, strings,
// arrays and objects whose members stay in ascending key order. What the whole-text reader gives and the
// writers and codecs take; part of the JSON engine behind support/json.hpp.
//
// Threading: a value is a plain value type; distinct values may be used from any threads at once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nuvel::json {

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
  // The readers of a member that take anything else for its absence: this no object, the key absent, or
  // the member of another kind (a null member is of another kind too).
  //   member_or_null   a copy of the member, null when absent (so a null member reads as absent)
  //   string_or_empty  the member's text, empty when absent; it views into this value, so a temporary
  //                    cannot be asked
  //   bool_or          the member's boolean, `fallback` when absent
  Value member_or_null(std::string_view key) const;
  std::string_view string_or_empty(std::string_view key) const&;
  std::string_view string_or_empty(std::string_view key) const&& = delete;
  bool bool_or(std::string_view key, bool fallback) const;
  // Adds or replaces an object member; a null value becomes an empty object first.
  void set(std::string key, Value value);
  // Appends to an array; a null value becomes an empty array first.
  void push(Value value);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

}  // namespace nuvel::json
