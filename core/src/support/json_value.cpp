/*
 * Keyed reads go through find and turn a miss into a default, while set and push first turn a null
 * into the container they need.
 */
#include "support/json_value.hpp"

#include <utility>

namespace nuvel::json {

const Value* Value::find(std::string_view key) const {
  // A non-object gives the same nullptr as an absent key.
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value Value::member_or_null(std::string_view key) const {
  const Value* member = find(key);
  return member != nullptr ? *member : Value();
}

std::string_view Value::string_or_empty(std::string_view key) const& {
  const Value* member = find(key);
  // An absent key, a non-string member and a stored empty string look alike to the caller.
  return member != nullptr && member->is_string() ? std::string_view(member->as_string())
                                                  : std::string_view();
}

bool Value::bool_or(std::string_view key, bool fallback) const {
  const Value* member = find(key);
  return member != nullptr && member->is_bool() ? member->as_bool() : fallback;
}

void Value::set(std::string key, Value value) {
  if (is_null()) data_ = Object{};
  // A repeated key is overwritten: setting "a" to 1, then 2, leaves 2.
  as_object().insert_or_assign(std::move(key), std::move(value));
}

void Value::push(Value value) {
  if (is_null()) data_ = Array{};
  as_array().push_back(std::move(value));
}

}  // namespace nuvel::json
