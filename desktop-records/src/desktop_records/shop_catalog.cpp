/*
 * Reads the catalog body through the record tables; prices and preview values pass through the
 * JsonNumber codec below.
 */
#include "desktop_records/shop_catalog.hpp"

namespace nuvel::records {

Result<ShopManifest> read_shop_manifest(std::string_view body) { return json::read<ShopManifest>(body); }

}  // namespace nuvel::records

namespace nuvel::json {

namespace {

// Carries the parsed kind over: 3 stays unsigned, -3 signed, 3.0 floating.
Value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return Value(n.u);
    case Number::Kind::signed_int:
      return Value(n.i);
    case Number::Kind::floating:
      break;
  }
  return Value(n.f);
}

}  // namespace

ReadResult<records::JsonNumber> Codec<records::JsonNumber>::read_text(TextReader& in) {
  auto n = detail::read_number_text(in, expecting());
  if (!n) return n.error();
  return records::JsonNumber{number_value(*n)};
}

// The value is already parsed, so it is kept whole, kind included.
ReadResult<records::JsonNumber> Codec<records::JsonNumber>::read_value(const Value& v) {
  if (!v.is_number()) return invalid_type(describe(v), expecting());
  return records::JsonNumber{v};
}

}  // namespace nuvel::json
