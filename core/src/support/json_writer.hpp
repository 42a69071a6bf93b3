// The JSON writers: strings and floats appended as JSON text, a token-by-token Writer in a compact or a
// pretty style, and the text of a whole value tree. Part of the JSON engine behind support/json.hpp; the
// bytes written here are the ones files and peers see.
//
// Threading: a Writer belongs to one thread at a time; the free functions are stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_value.hpp"

namespace nuvel::json {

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

}  // namespace nuvel::json
