// The text of a file that the desktop writes from a record: the pretty form, keys in the record's
// declaration order, ending at the closing brace. Before anything is written the record is checked for
// values that the text would not carry back: a float that is not finite (the writer would put null where
// the reader refuses null). Such a record is refused with an error naming the key, so a save never leaves a
// file that cannot be read back.
//
// Threading: stateless; any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "desktop_records/u128_field.hpp"
#include "support/json.hpp"

namespace nuvel::records {

namespace detail {

// The first unwritable value found, with the key it sits under.
struct Unwritable {
  std::string key;
  std::string reason;
};

void find_unwritable_value(const json::Value& value, std::string_view key, std::optional<Unwritable>& found);

// Declared first so that the generic walker finds the container forms when it recurses.
template <class T>
void find_unwritable(const T& value, std::string_view key, std::optional<Unwritable>& found);
template <class T>
void find_unwritable(const std::optional<T>& value, std::string_view key, std::optional<Unwritable>& found);
template <class T>
void find_unwritable(const std::vector<T>& items, std::string_view key, std::optional<Unwritable>& found);
template <class T>
void find_unwritable(const std::map<std::string, T>& items, std::string_view key,
                     std::optional<Unwritable>& found);

template <class T>
void find_unwritable(const T& value, std::string_view key, std::optional<Unwritable>& found) {
  if (found) return;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) found = Unwritable{std::string(key), "the number is not finite"};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    find_unwritable_value(value, key, found);
  } else if constexpr (json::JsonRecord<T>) {
    std::apply([&](const auto&... f) { (find_unwritable(value.*(f.member), f.key, found), ...); },
               json::RecordDef<T>::fields);
  }
}

template <class T>
void find_unwritable(const std::optional<T>& value, std::string_view key, std::optional<Unwritable>& found) {
  if (value) find_unwritable(*value, key, found);
}

template <class T>
void find_unwritable(const std::vector<T>& items, std::string_view key, std::optional<Unwritable>& found) {
  for (const auto& item : items) find_unwritable(item, key, found);
}

template <class T>
void find_unwritable(const std::map<std::string, T>& items, std::string_view key,
                     std::optional<Unwritable>& found) {
  for (const auto& [name, item] : items) find_unwritable(item, key, found);
}

}  // namespace detail

// Fails with "cannot save `key`: reason" when the record holds a value its text would not carry back.
template <class R>
Result<void> check_writable(const R& record) {
  std::optional<detail::Unwritable> found;
  detail::find_unwritable(record, {}, found);
  if (found) return fail("cannot save `" + found->key + "`: " + found->reason);
  return {};
}

// The checked pretty text of a file record.
template <class R>
Result<std::string> pretty_file_text(const R& record) {
  if (auto ok = check_writable(record); !ok) return ok.error();
  return json::write_pretty(record);
}

}  // namespace nuvel::records
