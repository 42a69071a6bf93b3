// The JSON text reader: a cursor over one document that reads it token by token with line and column
// positions, the read errors with their texts, and the descriptions of values those texts use. The record
// layer and the hand-written codecs read through it; part of the JSON engine behind support/json.hpp,
// whose error texts are the ones users, files and peers see.
//
// Threading: a TextReader belongs to one thread at a time; the free functions are stateless. Nothing here
// allocates beyond the size of its input (callers cap input sizes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_value.hpp"
#include "support/result.hpp"

namespace nuvel::json {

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

}  // namespace nuvel::json
