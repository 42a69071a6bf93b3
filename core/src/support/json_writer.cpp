/*
 * Turns scalars, strings and whole value trees into JSON text appended to one string. In Writer,
 * whatever opens a container or writes a key or scalar first goes through before_value, which
 * places the comma and, in pretty style, the line break. It is guided by a stack with one flag per
 * open container and by a flag that says a key was just written. Strings and floats then go to the
 * free append functions, and a tree is walked recursively through the same calls. Nothing checks
 * the call order: each begin needs its matching end, and each object value its key.
 */
#include "support/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/json_syntax.hpp"

namespace nuvel::json {

namespace {

using syntax::is_digit;
using syntax::kEndsStringRun;

// Shortest round-trip digits and decimal exponent of a finite, non-zero value: value = 0.d1d2...dn *
// 10^point. Held in place: a double needs at most 17 digits.
struct ShortestDigits {
  std::array<char, 32> buffer{};
  int length = 0;
  int point = 0;
  std::string_view digits() const { return {buffer.data(), static_cast<std::size_t>(length)}; }
};

// Reads the digits out of the scientific text std::to_chars gives for F itself: 12.5 comes as
// "1.25e+01", so the digits are 125, the exponent 1 and the point 2, meaning 0.125 * 10^2. A float
// must not be widened to double first, or 0.1f would yield the digits of 0.10000000149011612.
template <class F>
ShortestDigits shortest_digits(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  ShortestDigits d;
  const char* at = buf;
  for (; at < end && *at != 'e'; ++at) {
    if (is_digit(static_cast<unsigned char>(*at))) d.buffer[static_cast<std::size_t>(d.length++)] = *at;
  }
  while (d.length > 1 && d.buffer[static_cast<std::size_t>(d.length - 1)] == '0') --d.length;
  int exponent = 0;
  if (at < end) ++at;  // the 'e'
  const bool negative = at < end && *at == '-';
  if (at < end && (*at == '-' || *at == '+')) ++at;
  for (; at < end; ++at) exponent = exponent * 10 + (*at - '0');
  d.point = (negative ? -exponent : exponent) + 1;
  return d;
}

template <class I>
void append_integer(std::string& out, I value) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// The layout the writers use: plain decimals within a window, an exponent outside it.
template <class F>
void append_float(std::string& out, F value, int max_point, int min_point) {
  // Tested before the sign is written, so that negative infinity gives null and not -null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign bit, unlike a comparison with zero, also catches negative zero, which is written
  // -0.0.
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  const ShortestDigits shortest = shortest_digits(std::fabs(value));
  const std::string_view digits = shortest.digits();
  const int point = shortest.point;
  const int length = shortest.length;
  // A whole number: 1500 has the digits 15 and point 4, so two zeros and ".0" follow the digits.
  if (point >= length && point <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= max_point) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    // For 0.00052 the digits are 52 and the point is -3, so three zeros go in between.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // One digit now stands before the decimal point, so the exponent is point - 1: digits 15 with
    // point -6 give 1.5e-7.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

}  // namespace

// Copies each run of ordinary bytes in one piece and stops only at bytes that kEndsStringRun
// marks. `text` must not view into `out`, whose buffer may move as it grows.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The letter of a two-character escape, or 0 for the \u00xx form.
  static constexpr std::array<char, 0x20> kShortEscape = [] {
    std::array<char, 0x20> letters{};
    letters['\b'] = 'b';
    letters['\t'] = 't';
    letters['\n'] = 'n';
    letters['\f'] = 'f';
    letters['\r'] = 'r';
    return letters;
  }();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run_begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEndsStringRun[c]) continue;
    // Escapes are written into room made for them at once rather than appended piece by piece, which
    // keeps escape-heavy text as cheap to write as it is to read.
    const std::size_t run = i - run_begin;
    // The quote and the backslash are tested first because they lie beyond the 32-entry table. The
    // lookup relies on kEndsStringRun marking no other byte from 0x20 up.
    const bool short_form = c == '"' || c == '\\' || kShortEscape[c] != 0;
    const std::size_t at = out.size();
    out.resize(at + run + (short_form ? 2 : 6));
    char* p = out.data() + at;
    if (run != 0) std::memcpy(p, text.data() + run_begin, run);
    p += run;
    run_begin = i + 1;
    *p++ = '\\';
    if (short_form) {
      *p = c == '"' || c == '\\' ? static_cast<char>(c) : kShortEscape[c];
    } else {
      p[0] = 'u';
      p[1] = '0';
      p[2] = '0';
      // The two hex digits are the high and low half of the byte: 0x1f ends in 1 and f.
      p[3] = kHex[c >> 4];
      p[4] = kHex[c & 0xF];
    }
  }
  // The bytes after the last escape, or the whole text when nothing needed one.
  out.append(text.data() + run_begin, text.size() - run_begin);
  out.push_back('"');
}

// Plain decimals up to 16 integer digits and down to 10^-5 for 64-bit floats; 13 and 10^-6 for 32-bit ones,
// whose shortest forms are shorter.
void append_f64(std::string& out, double value) { append_float(out, value, 16, -5); }
void append_f32(std::string& out, float value) { append_float(out, value, 13, -6); }

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_members_.size() * 2, ' ');
}

// A value right after its key needs no separator, since key() has already placed it. At the top
// level nothing is written either, so consecutive top-level values would run together.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  if (style_ == Style::pretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_members_.push_back(false);
}

// The container is popped before the line break, so the closing brace is indented like the line
// that opened it. An empty object gets no break and stays "{}". Calling this with no open
// container is undefined behaviour.
void Writer::end_object() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && style_ == Style::pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_members_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && style_ == Style::pretty) newline_indent();
  out_.push_back(']');
}

// The key takes the comma and indent of the whole member; after_key_ then makes the next
// before_value skip both.
void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::u64(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

// The digits are copied unchecked, so the caller must pass a valid JSON number.
void Writer::integer_digits(std::string_view digits) {
  before_value();
  out_.append(digits);
}

void Writer::i64(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::f64(double value) {
  before_value();
  append_f64(out_, value);
}

void Writer::f32(float value) {
  before_value();
  append_f32(out_, value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
}

// Recurses once per nesting level, so stack use grows with the depth of the tree.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      null();
      break;
    case Value::Kind::boolean:
      boolean(v.as_bool());
      break;
    case Value::Kind::unsigned_int:
      u64(v.as_u64());
      break;
    case Value::Kind::signed_int:
      i64(v.as_i64());
      break;
    case Value::Kind::floating:
      f64(v.as_f64());
      break;
    case Value::Kind::string:
      string(v.as_string());
      break;
    case Value::Kind::array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Kind::object:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

std::string to_compact(const Value& value) {
  Writer out(Writer::Style::compact);
  out.value(value);
  return out.take();
}

std::string to_pretty(const Value& value) {
  Writer out(Writer::Style::pretty);
  out.value(value);
  return out.take();
}

}  // namespace nuvel::json
