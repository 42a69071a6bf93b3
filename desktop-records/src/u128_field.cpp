#include "u128_field.hpp"

#include <optional>
#include <string_view>

namespace nuvel::json {

namespace {

// The digit right at the cursor, or nullopt. The reader offers no look-ahead that leaves white space in
// place, so this tries each digit as a one-byte literal on a copy of the cursor: "1 2" must stop after 1.
std::optional<unsigned> digit_at(const TextReader& in) {
  for (char d = '0'; d <= '9'; ++d) {
    TextReader probe = in;
    if (probe.parse_ident(std::string_view(&d, 1))) return static_cast<unsigned>(d - '0');
  }
  return std::nullopt;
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

ReadResult<u128> Codec<u128>::read_value(const Value& v) {
  auto r = u128_from_value(v);
  if (!r) return ReadError(r.error().message, false);
  return *r;
}

}  // namespace nuvel::json
