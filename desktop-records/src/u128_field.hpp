// The field kind for millisecond times held in 128 bits (the chat history cache's `updatedAtMs`, the
// runtime status times). In text it is a plain run of digits: no sign, no lone leading zero, no fraction or
// exponent, at most 2^128 - 1. Its JSON-value form is a number while it fits in 64 bits.
//
// Writing: the text writers hold only 64-bit integers, so a value above 2^64 - 1 cannot be written; the
// checked file writer (file_text.hpp) refuses such a record with "number out of range" before anything is
// written, and the JSON-value form fails with the same text.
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
  // The caller has made sure the value fits in 64 bits (see above).
  static void write(Writer& out, u128 v) { out.u64(static_cast<std::uint64_t>(v)); }
  static Result<Value> to_value(u128 v) { return u128_to_value(v); }
};

}  // namespace nuvel::json
