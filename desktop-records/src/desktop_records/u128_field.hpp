// The field kind for millisecond times held in 128 bits (the chat history cache's `updatedAtMs`, the
// runtime status times). In text it is a plain run of digits: no sign, no lone leading zero, no fraction or
// exponent, at most 2^128 - 1. Its JSON-value form is a number while it fits in 64 bits.
//
// Writing: the text writers write every value the reader accepts, all 128 bits, so a file read back is
// written back whole. Only the JSON-value form, whose numbers hold 64 bits, fails above 2^64 - 1, with
// "number out of range".
//
// Threading: stateless; any thread.
#pragma once

#include "support/json.hpp"

namespace nuvel::json {

template <>
struct Codec<u128> {
  static std::string expecting() { return "u128"; }
  static ReadResult<u128> read_text(TextReader& in);
  static ReadResult<u128> read_value(const Value& v);
  static void write(Writer& out, u128 v);
  static Result<Value> to_value(u128 v) { return u128_to_value(v); }
};

}  // namespace nuvel::json
