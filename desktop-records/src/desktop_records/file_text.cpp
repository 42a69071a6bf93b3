/*
 * Searches a JSON value depth first for a number that is not finite, so that check_writable can
 * name its key.
 */
#include "desktop_records/file_text.hpp"

namespace nuvel::records::detail {

void find_unwritable_value(const json::Value& value, std::string_view key, std::optional<Unwritable>& found) {
  if (found) return;
  switch (value.kind()) {
    case json::Value::Kind::floating:
      if (!std::isfinite(value.as_f64())) found = Unwritable{std::string(key), "the number is not finite"};
      break;
    case json::Value::Kind::array:
      // Items have no key of their own, so an infinity in {"a":[1,inf]} is reported under "a".
      for (const auto& item : value.as_array()) find_unwritable_value(item, key, found);
      break;
    case json::Value::Kind::object:
      for (const auto& [name, item] : value.as_object()) find_unwritable_value(item, name, found);
      break;
    default:
      break;
  }
}

}  // namespace nuvel::records::detail
