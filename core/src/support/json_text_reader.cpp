/*
 * Walks JSON text with one index and turns it into strings, numbers and values, or into error
 * texts that end in a line and column. Most steps peek with skip_whitespace, consume the peeked
 * byte with eat, and hand the rest to parse_ident, parse_string_body or parse_number. Containers
 * follow a fixed order: enter, eat the bracket, read the elements or members, leave, then
 * end_array or end_object. Lines are counted lazily: counted_ marks how far line_ and line_start_
 * are up to date, and an error catches up on a copy of the reader. Errors built from a type or
 * field mismatch start without a position and get one from fix, where the reader then stands.
 */
#include "support/json_text_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "support/json_syntax.hpp"
#include "support/utf8.hpp"

namespace nuvel::json {

namespace {

using namespace syntax;

// How a float is shown inside an error: plain decimal notation, always with a decimal point.
std::string display_float(double value) {
  // Handled before to_chars so that the text is fixed here and never gains the ".0" added below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for fixed notation at both ends of the range, so the result code can be ignored:
  // the largest double has 309 digits, and the smallest ones need about 330 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  (void)ec;
  std::string text(buf, static_cast<std::size_t>(end - buf));
  // A whole number comes out without a point: 3 gives "3" and is shown as "3.0", which tells it
  // apart from an integer in the error.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The power of ten of the first significant digit of a number literal (1e400 gives 400, 0.001e-400 -403).
long decimal_magnitude(std::string_view literal) {
  // The literal has already passed scan_number, so the mantissa is not empty and the exponent part
  // holds digits after its sign. For 0.001e-400 the exponent is -400 and the first significant
  // digit stands at -3, together -403.
  long exponent = 0;
  const auto e = literal.find_first_of("eE");
  if (e != std::string_view::npos) {
    auto tail = literal.substr(e + 1);
    bool negative = !tail.empty() && tail[0] == '-';
    if (!tail.empty() && (tail[0] == '-' || tail[0] == '+')) tail.remove_prefix(1);
    for (char c : tail) {
      // The cap stops a long run of exponent digits from growing the total without bound;
      // parse_number looks only at the sign of the result.
      exponent = std::min<long>(exponent * 10 + (c - '0'), 1'000'000'000L);
    }
    if (negative) exponent = -exponent;
  }
  const auto mantissa = literal.substr(0, e);
  const auto dot = mantissa.find('.');
  // Digits before the point, without the minus sign: "-12.5" has its point at offset 3, less one
  // for the sign gives 2, so the first digit stands for tens and position starts at 1.
  const long int_digits =
      static_cast<long>(dot == std::string_view::npos ? mantissa.size() : dot) - (mantissa[0] == '-' ? 1 : 0);
  long position = int_digits - 1;
  // Each leading zero, before or after the point, moves the first significant digit one power of
  // ten down.
  for (char c : mantissa) {
    if (c == '-' || c == '.') continue;
    if (c != '0') break;
    --position;
  }
  return exponent + position;
}

// The false flag tells TextReader::fix that line and column are still to be added.
ReadError unpositioned(std::string text) { return ReadError{std::move(text), false}; }

}  // namespace

// The hook that Boost's result type calls when value() is used on a failed result. It is found by
// argument-dependent lookup, so its name and parameters must stay as they are.
void throw_exception_from_error(const ReadError& error, const boost::source_location&) {
  throw std::logic_error("value() called on a failed read: " + error.text);
}

// ---------------------------------------------------------------------------------------------------------
// Error texts
// ---------------------------------------------------------------------------------------------------------

std::string describe_string(std::string_view text) {
  // Escapes quotes, backslashes and control characters, so the text stays on one line and its end
  // can be seen: a"b is shown as string "a\"b".
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::signed_int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating:
      return "floating point `" + display_float(n.f) + "`";
  }
  // Reached only if kind holds something other than the three enumerators.
  return {};
}

// Scalars are shown with their content, arrays and objects only by their kind, so the error does
// not grow with a nested document.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_int:
      return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Kind::signed_int:
      return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Kind::floating:
      return "floating point `" + display_float(v.as_f64()) + "`";
    case Value::Kind::string:
      return describe_string(v.as_string());
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  return {};
}

// The wording depends on the count: two names give `a` or `b`, three give one of `a`, `b`, `c`.
std::string one_of(const std::string_view* names, std::size_t count) {
  // Built by appending: g++ 12 at -O3 reports a false overlap (-Wrestrict) in `"`" + std::string(n)`.
  auto quoted = [](std::string_view n) {
    std::string out;
    out.reserve(n.size() + 2);
    out.push_back('`');
    out.append(n);
    out.push_back('`');
    return out;
  };
  // Tested first, because names[0] may not be read when the list is empty.
  if (count == 0) return "there are no fields";
  if (count == 1) return quoted(names[0]);
  if (count == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

ReadError invalid_type(std::string_view unexpected, std::string_view expected) {
  return unpositioned("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}
ReadError invalid_value(std::string_view unexpected, std::string_view expected) {
  return unpositioned("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}
// The length is the number of elements found, so an array with one element for a three-field
// record reads "invalid length 1, expected struct Placement with 3 elements".
ReadError invalid_length(std::size_t length, std::string_view expected) {
  return unpositioned("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
ReadError missing_field(std::string_view key) {
  return unpositioned("missing field `" + std::string(key) + "`");
}
ReadError duplicate_field(std::string_view key) {
  return unpositioned("duplicate field `" + std::string(key) + "`");
}
ReadError unknown_field(std::string_view key, const std::string_view* expected, std::size_t count) {
  return unpositioned("unknown field `" + std::string(key) + "`, expected " + one_of(expected, count));
}
ReadError unknown_variant(std::string_view text, const std::string_view* expected, std::size_t count) {
  return unpositioned("unknown variant `" + std::string(text) + "`, expected " + one_of(expected, count));
}

// ---------------------------------------------------------------------------------------------------------
// TextReader
// ---------------------------------------------------------------------------------------------------------

void TextReader::count_lines_up_to(std::size_t end) {
  // Resumes at counted_, so a byte is scanned once however often this is called on the same
  // reader. Each newline moves line_start_ to the byte after it.
  for (std::size_t i = counted_; i < end;) {
    const void* found = std::memchr(text_.data() + i, '\n', end - i);
    if (found == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()) + 1;
    ++line_;
    line_start_ = i;
  }
  // The maximum keeps the mark from moving back when end lies before it; newlines would otherwise
  // be counted twice.
  counted_ = std::max(counted_, end);
}

ReadError TextReader::positioned(std::string_view message, std::size_t index) const {
  // A copy, so that the error costs only the bytes after the last counted one.
  TextReader at = *this;
  // Counted lines cannot be taken back, so an index before the mark starts again from the
  // beginning of the text.
  if (index < at.counted_) at = TextReader(text_);
  at.count_lines_up_to(index);
  return ReadError{std::string(message) + " at line " + std::to_string(at.line_) + " column " +
                       std::to_string(index - at.line_start_),
                   true};
}

// Returns the next byte that is not white space without consuming it, or nothing at the end of the
// text.
std::optional<unsigned char> TextReader::skip_whitespace() {
  // Catches up on the bytes other methods consumed since the last call. This has to come before
  // the loop, which updates line_ and line_start_ on its own.
  count_lines_up_to(index_);
  while (index_ < text_.size() && is_whitespace(static_cast<unsigned char>(text_[index_]))) {
    if (text_[index_] == '\n') {
      ++line_;
      line_start_ = index_ + 1;
    }
    ++index_;
  }
  // The loop has counted its own newlines, so the mark moves past them.
  counted_ = index_;
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// Names the last consumed byte; callers therefore step over an offending byte before they call
// this.
ReadError TextReader::error(std::string_view message) const { return positioned(message, index_); }

// Names the next byte, which is not yet consumed. At the end of the text there is none, and the
// position is that of the last byte, as with error.
ReadError TextReader::peek_error(std::string_view message) const {
  return positioned(message, std::min(text_.size(), index_ + 1));
}

// Leaves a positioned error alone, so it can be applied at several levels of nesting and the
// innermost position is kept.
ReadError TextReader::fix(ReadError e) const {
  if (e.positioned) return e;
  return error(e.text);
}

// Expects the first letter to be consumed already: for null the caller eats the n and passes
// "ull".
ReadResult<void> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return error(kEofValue);
    // The byte is consumed before it is compared, so the error names the wrong byte itself: "nulx"
    // fails at column 4.
    const char next = text_[index_++];
    if (next != expected) return error(kExpectedIdent);
  }
  return {};
}

// Starts just after the opening quote and, on success, ends just after the closing one. Object
// keys are read here too.
ReadResult<std::string> TextReader::parse_string_body() {
  std::string out;
  // Whether any byte of the text itself was above 0x7F. Only such bytes can be ill-formed UTF-8: what the
  // hexadecimal escapes add is well-formed by construction.
  unsigned char high_bits = 0;
  for (;;) {
    // Bytes that need no attention are copied a run at a time; only a quote, a backslash or a control
    // character ends a run.
    const std::size_t run_begin = index_;
    while (index_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[index_]);
      if (kEndsStringRun[byte]) break;
      high_bits |= byte;
      ++index_;
    }
    out.append(text_.data() + run_begin, index_ - run_begin);
    if (index_ >= text_.size()) return error(kEofString);
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      // The check runs once over the finished string and is skipped for pure ASCII input, where no
      // byte has its top bit set.
      if ((high_bits & 0x80) != 0 && !util::is_valid_utf8(out)) return error("invalid unicode code point");
      return out;
    }
    // Of the bytes that end a run, only control characters and the backslash are left here; past
    // this test the byte is a backslash.
    if (c < 0x20) {
      ++index_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++index_;
    if (index_ >= text_.size()) return error(kEofString);
    // Consumed before the switch, so "invalid escape" points at the letter after the backslash.
    const char escape = text_[index_++];
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Reads four hexadecimal digits as one number, so 00e9 gives 0xE9. On failure it still
        // moves the index, to the end of a text that is too short or past all four characters when
        // one is no digit, and that decides the reported column.
        auto hex4 = [this]() -> ReadResult<std::uint32_t> {
          // The index never exceeds the size here, so the unsigned subtraction cannot wrap.
          if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return error(kEofString);
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const auto h = static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(k)]);
            v <<= 4;
            if (h >= '0' && h <= '9') {
              v |= h - '0';
            } else if (h >= 'a' && h <= 'f') {
              v |= h - 'a' + 10;
            } else if (h >= 'A' && h <= 'F') {
              v |= h - 'A' + 10;
            } else {
              index_ += 4;
              return error("invalid escape");
            }
          }
          index_ += 4;
          return v;
        };
        auto first = hex4();
        if (!first) return first.error();
        std::uint32_t cp = *first;
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ >= text_.size()) return error(kEofString);
          if (text_[index_] != '\\') {
            ++index_;
            return error("unexpected end of hex escape");
          }
          ++index_;
          if (index_ >= text_.size()) return error(kEofString);
          if (text_[index_] != 'u') {
            ++index_;
            return error("unexpected end of hex escape");
          }
          ++index_;
          auto second = hex4();
          if (!second) return second.error();
          if (*second < 0xDC00 || *second > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = (((cp - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000;
        }
        util::append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

// Checks the grammar of a number whose minus sign, if any, is already consumed, and leaves the
// index after its last byte. The result is true when there is neither fraction nor exponent;
// nothing is converted, so size does not matter here.
ReadResult<bool> TextReader::scan_number() {
  if (index_ >= text_.size()) return error(kEofValue);
  const auto first = static_cast<unsigned char>(text_[index_++]);
  bool integral = true;
  if (first == '0') {
    // A leading zero must stand alone before the point or exponent: 0 and 0.5 pass, 01 is refused
    // at the 1.
    if (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_])))
      return peek_error(kInvalidNumber);
  } else if (!is_digit(first)) {
    return error(kInvalidNumber);
  }
  while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
  if (index_ < text_.size() && text_[index_] == '.') {
    // The form decides, not the value: 1.0 and 1e2 are floats although they are whole.
    integral = false;
    ++index_;
    // At least one digit must follow the point. The end of the text and a wrong byte get different
    // messages.
    if (index_ >= text_.size()) return peek_error(kEofValue);
    if (!is_digit(static_cast<unsigned char>(text_[index_]))) return peek_error(kInvalidNumber);
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    integral = false;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return error(kEofValue);
    const auto d = static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(d)) return error(kInvalidNumber);
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
  }
  return integral;
}

// Takes the minus sign as already consumed when positive is false, and otherwise starts on the
// first digit.
ReadResult<Number> TextReader::parse_number(bool positive) {
  // Steps back over the consumed minus, so the literal handed to the float conversion keeps its
  // sign.
  const std::size_t start = positive ? index_ : index_ - 1;
  auto scanned = scan_number();
  if (!scanned) return scanned.error();
  const bool integral = *scanned;
  const std::string_view literal = text_.substr(start, index_ - start);
  Number n;
  if (integral) {
    // The magnitude is parsed without its sign in 64 unsigned bits. If it does not fit, as with
    // 18446744073709551616, control falls through to the float conversion instead of failing.
    std::string_view digits = positive ? literal : literal.substr(1);
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    (void)ptr;
    if (ec == std::errc()) {
      if (positive) {
        n.kind = Number::Kind::unsigned_int;
        n.u = u;
        return n;
      }
      // Minus zero and magnitudes past the signed range become floats.
      if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::signed_int;
        // The subtraction is done on unsigned numbers, where wrapping is defined: 5 becomes 2^64 -
        // 5, which converts to -5. It also yields -2^63, whose magnitude has no signed
        // counterpart.
        n.i = static_cast<std::int64_t>(0 - u);
        return n;
      }
    }
  }
  double f = 0;
  // from_chars rounds correctly and ignores the locale (the desktop program runs under the user's locale).
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), f);
  (void)ptr;
  // from_chars reports the same code for too large and too small and leaves f unset, so the
  // literal itself decides: 1e400 has magnitude 400 and fails, 1e-400 has -400 and becomes zero
  // with its sign kept.
  if (ec == std::errc::result_out_of_range) {
    // Out of range both ways: only a value too large for a float is an error; a tiny one is zero.
    if (decimal_magnitude(literal) >= 0) return error("number out of range");
    f = positive ? 0.0 : -0.0;
  }
  n.kind = Number::Kind::floating;
  n.f = f;
  return n;
}

// Consumes a scalar to describe it, so the position is that of its last byte: true where a string
// is expected fails at column 4. If the scalar itself is malformed, its syntax error is returned
// instead of the type error.
ReadError TextReader::invalid_type_here(std::string_view expected) {
  const auto peek = skip_whitespace();
  if (!peek) return peek_error(kExpectedValue);
  std::string unexpected;
  switch (*peek) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      unexpected = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      unexpected = "boolean `false`";
      break;
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n) return n.error();
      unexpected = describe(*n);
      break;
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return s.error();
      unexpected = describe_string(*s);
      break;
    }
    case '[':
      // Arrays and objects are not consumed; the position stays just before the bracket.
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (is_digit(*peek)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        unexpected = describe(*n);
        break;
      }
      return peek_error(kExpectedValue);
  }
  return fix(invalid_type(unexpected, expected));
}

ReadResult<void> TextReader::enter() {
  // Tested while the bracket is still unread, so the error names that bracket. Depth is not raised
  // on failure, so the caller returns without calling leave.
  if (depth_ >= kMaxDepth) return peek_error("recursion limit exceeded");
  ++depth_;
  return {};
}

// Steps to the next element and returns true when one should follow. At the closing bracket it
// returns false and leaves it unread for end_array. The caller starts with first set to true and
// passes the same variable each time.
ReadResult<bool> TextReader::next_element(bool& first) {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(kEofList);
  if (*peek == ']') return false;
  // A comma straight after the opening bracket is not taken as a separator; it is left for the
  // element's own reader, which reports it.
  if (*peek == ',' && !first) {
    eat();
    peek = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `]`");
  }
  if (!peek) return peek_error(kEofValue);
  // Reached with a closing bracket only after a comma was eaten, since an empty list has already
  // returned above.
  if (*peek == ']') return peek_error(kTrailingComma);
  return true;
}

// The counterpart of next_element for objects: gives the next key with its quotes consumed, or an
// empty optional at the closing brace, which stays unread for end_object. Repeated keys are not
// noticed here; each caller has its own rule for them.
ReadResult<std::optional<std::string>> TextReader::next_key(bool& first) {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(kEofObject);
  if (*peek == '}') return std::optional<std::string>();
  if (*peek == ',' && !first) {
    eat();
    peek = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (!peek) return peek_error(kEofValue);
  if (*peek == '}') return peek_error(kTrailingComma);
  if (*peek != '"') return peek_error("key must be a string");
  eat();
  auto key = parse_string_body();
  if (!key) return key.error();
  return std::optional<std::string>(std::move(*key));
}

// Separate from next_key so that the record reader can refuse an unknown or repeated key before
// the colon is read.
ReadResult<void> TextReader::parse_colon() {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(kEofObject);
  if (*peek != ':') return peek_error("expected `:`");
  eat();
  return {};
}

// Consumes the closing bracket. The codecs also call it after a failed element, so an error
// without a position is placed after the bracket when one follows.
ReadResult<void> TextReader::end_array() {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(kEofList);
  if (*peek == ']') {
    eat();
    return {};
  }
  // Happens when a reader stops before the list does, as the array form of a record does after its
  // last field: for two fields, [1,2,] is a trailing comma and [1,2,3] has trailing characters.
  if (*peek == ',') {
    eat();
    if (skip_whitespace() == ']') return peek_error(kTrailingComma);
    return peek_error(kTrailingCharacters);
  }
  return peek_error(kTrailingCharacters);
}

ReadResult<void> TextReader::end_object() {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(kEofObject);
  if (*peek == '}') {
    eat();
    return {};
  }
  if (*peek == ',') return peek_error(kTrailingComma);
  return peek_error(kTrailingCharacters);
}

// Reads one value of any kind, calling itself for nested ones; enter bounds that recursion.
ReadResult<Value> TextReader::parse_value() {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(kEofValue);
  switch (*peek) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      return Value();
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      return Value(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      return Value(false);
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return s.error();
      return Value(std::move(*s));
    }
    case '[': {
      if (auto e = enter(); !e) return e.error();
      eat();
      Array items;
      const ReadResult<void> status = each_element([&]() -> ReadResult<void> {
        auto item = parse_value();
        if (!item) return item.error();
        items.push_back(std::move(*item));
        return {};
      });
      // Runs before the status is looked at, so the depth is restored on failure as well.
      leave();
      // No fix is needed here, unlike in the codecs: the errors that parse_value returns already
      // have a position.
      if (!status) return status.error();
      if (auto end = end_array(); !end) return end.error();
      return Value(std::move(items));
    }
    case '{': {
      if (auto e = enter(); !e) return e.error();
      eat();
      Object members;
      const ReadResult<void> status = each_member([&](std::string key) -> ReadResult<void> {
        auto item = parse_value();
        if (!item) return item.error();
        // A repeated key replaces the earlier value, so {"a":1,"a":2} keeps 2.
        members.insert_or_assign(std::move(key), std::move(*item));
        return {};
      });
      leave();
      if (!status) return status.error();
      if (auto end = end_object(); !end) return end.error();
      return Value(std::move(members));
    }
    case '-': {
      eat();
      auto n = parse_number(false);
      if (!n) return n.error();
      // A negative literal is either a signed integer or a float; minus zero and magnitudes above
      // 2^63 arrive as floats.
      if (n->kind == Number::Kind::signed_int) return Value(n->i);
      return Value(n->f);
    }
    default:
      if (is_digit(*peek)) {
        auto n = parse_number(true);
        if (!n) return n.error();
        if (n->kind == Number::Kind::unsigned_int) return Value(n->u);
        return Value(n->f);
      }
      return peek_error(kExpectedValue);
  }
}

// Reads an object into a list that keeps the order of the text and each repeated key, where
// parse_value would keep just the last one. The expected text is used when something other than an
// object is found.
ReadResult<std::vector<std::pair<std::string, Value>>> TextReader::parse_members(std::string_view expected) {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(kEofValue);
  if (*peek != '{') return invalid_type_here(expected);
  if (auto e = enter(); !e) return e.error();
  eat();
  std::vector<std::pair<std::string, Value>> members;
  const ReadResult<void> status = each_member([&](std::string key) -> ReadResult<void> {
    auto item = parse_value();
    if (!item) return item.error();
    members.emplace_back(std::move(key), std::move(*item));
    return {};
  });
  leave();
  if (!status) return status.error();
  if (auto end = end_object(); !end) return end.error();
  return members;
}

ReadResult<void> TextReader::skip_value() {
  // The open containers are kept in a list rather than in nested calls, so a skipped value of any depth
  // costs no stack.
  std::string open;
  // Each pass reads the start of one value: continue goes on to the first value inside a container
  // just opened, break means the value is complete. In [1,{"a":2}] the list grows to two entries,
  // and after the 2 the inner loop closes both and returns.
  for (;;) {
    auto peek = skip_whitespace();
    if (!peek) return peek_error(kEofValue);
    switch (*peek) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r.error();
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r.error();
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r.error();
        break;
      case '"': {
        eat();
        // The string is decoded and dropped, so a skipped one must still have valid escapes and
        // UTF-8.
        if (auto s = parse_string_body(); !s) return s.error();
        break;
      }
      case '-': {
        // Skipped numbers are checked for their grammar only: one too large for a float is still a
        // well-formed value, and a skipped value is never converted.
        eat();
        if (auto n = scan_number(); !n) return n.error();
        break;
      }
      case '[': {
        eat();
        auto p = skip_whitespace();
        // An empty container is complete at once and is never put on the list.
        if (p == ']') {
          eat();
          break;
        }
        // As the value reader says it of an unclosed list.
        if (!p) return peek_error(kEofList);
        open.push_back('[');
        continue;
      }
      case '{': {
        eat();
        auto p = skip_whitespace();
        if (p == '}') {
          eat();
          break;
        }
        if (!p) return peek_error(kEofObject);
        // The first key and its colon are read here, and later ones in the loop below, so the
        // outer loop finds the reader at a value each time.
        if (*p != '"') return peek_error("key must be a string");
        eat();
        if (auto s = parse_string_body(); !s) return s.error();
        if (auto c = parse_colon(); !c) return c.error();
        open.push_back('{');
        continue;
      }
      default:
        if (is_digit(*peek)) {
          if (auto n = scan_number(); !n) return n.error();
          break;
        }
        return peek_error(kExpectedValue);
    }
    // A value is complete: close what it completes, or step to the next element or member.
    for (;;) {
      // Nothing is open any more, so the value just completed is the one to skip.
      if (open.empty()) return {};
      auto p = skip_whitespace();
      const char container = open.back();
      if (!p) return peek_error(container == '[' ? kEofList : kEofObject);
      if (container == '[') {
        if (*p == ']') {
          eat();
          open.pop_back();
          continue;
        }
        if (*p != ',') return peek_error("expected `,` or `]`");
        eat();
        auto q = skip_whitespace();
        // If the text ends after the comma, the outer loop reports it when it looks for the value.
        if (q == ']') return peek_error(kTrailingComma);
        break;
      }
      if (*p == '}') {
        eat();
        open.pop_back();
        continue;
      }
      if (*p != ',') return peek_error("expected `,` or `}`");
      eat();
      auto q = skip_whitespace();
      if (!q) return peek_error(kEofValue);
      if (*q == '}') return peek_error(kTrailingComma);
      if (*q != '"') return peek_error("key must be a string");
      eat();
      if (auto s = parse_string_body(); !s) return s.error();
      if (auto c = parse_colon(); !c) return c.error();
      break;
    }
  }
}

ReadResult<void> TextReader::finish() {
  // Tests whether a byte is there, not its value, so even a zero byte after the document is
  // refused.
  if (skip_whitespace()) return peek_error(kTrailingCharacters);
  return {};
}

}  // namespace nuvel::json
