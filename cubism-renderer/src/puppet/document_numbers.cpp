/*
 * Narrows any kind of JSON number to a float by way of double, so that callers deal with a single
 * type.
 */
#include "puppet/document_numbers.hpp"

#include <cmath>

namespace nuvel::cubism::puppet {

std::optional<float> finite_number(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double number = 0;
  switch (value->kind()) {
    case json::Value::Kind::unsigned_int:
      number = static_cast<double>(value->as_u64());
      break;
    case json::Value::Kind::signed_int:
      number = static_cast<double>(value->as_i64());
      break;
    default:
      number = value->as_f64();
  }
  // 1e39 fits a double but becomes infinite as a float, and is refused.
  const auto narrowed = static_cast<float>(number);
  if (!std::isfinite(narrowed)) return std::nullopt;
  return narrowed;
}

}  // namespace nuvel::cubism::puppet
