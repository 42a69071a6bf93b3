#include "desktop_records/u128_field.hpp"

#include <optional>
#include <string_view>

namespace nuvel::json {

namespace {

// The digit right at the cursor (white space is not skipped: "1 2" stops after 1), or nullopt.
std::optional<unsigned> digit_at(const TextReader& in) {
  const auto byte = in.byte_here();
  if (!byte || *byte < '0' || *byte > '9') return std::nullopt;
  return static_cast<unsigned>(*byte - '0');
}

}  // namespace

ReadResult<u128> Codec<u128>::read_text(TextReader& in) {
  constexpr std::string_view kOutOfRange = "number out of range";
  constexpr std::string_view kInvalidNumber = "invalid number";
  const auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error("EOF while parsing a value");
  // No negative millisecond count exists, so a sign is out of range rather than a wrong kind.
  if (*peek == '-') return in.peek_error(kOutOfRange);
  in.eat();
  if (*peek < '0' || *peek > '9') return in.error(kInvalidNumber);
  if (*peek == '0') {
    if (digit_at(in)) return in.peek_error(kInvalidNumber);
    return u128{0};
  }
  constexpr u128 kMax = ~u128{0};
  u128 value = static_cast<unsigned>(*peek - '0');
  bool overflow = false;
  // A fraction or an exponent is not part of the number: the enclosing reader meets it as its next byte.
  for (auto digit = digit_at(in); digit; digit = digit_at(in)) {
    if (!overflow && value > (kMax - *digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + *digit;
    in.eat();
  }
  if (overflow) return in.error(kOutOfRange);
  return value;
}

void Codec<u128>::write(Writer& out, u128 v) {
  char digits[40];
  char* end = digits + sizeof digits;
  char* begin = end;
  do {
    *--begin = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  out.integer_digits(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

ReadResult<u128> Codec<u128>::read_value(const Value& v) {
  auto r = u128_from_value(v);
  if (!r) return ReadError(r.error().message, false);
  return *r;
}

}  // namespace nuvel::json
