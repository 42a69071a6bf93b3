/*
 * Builds the QVariant trees for QML along two paths. A JSON value is walked recursively by its
 * kind, while typed records skip JSON: list_of calls a small lambda for each record, and map_of
 * gathers that record's pairs into a QVariantMap. Both paths turn UTF-8 text into QString through
 * qstring. An absent optional still gets its key, with an empty QVariant as the value.
 */
#include "desktop_records/qvariant_forms.hpp"

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace nuvel::records {

namespace {

// The length is passed along because a string_view need not end in a null byte. Bytes that are not
// valid UTF-8 do not make fromUtf8 fail.
QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QVariant optional_text(const std::optional<std::string>& text) {
  return text ? QVariant(qstring(*text)) : QVariant();
}

// The elements of an initializer_list are const, so values are copied into the map, not moved;
// Qt's implicit sharing keeps this cheap for strings, lists and maps. QVariantMap sorts by key, so
// the order of the pairs does not show in the result.
QVariant map_of(std::initializer_list<QVariantPair> pairs) {
  QVariantMap map;
  for (const auto& [key, value] : pairs) map.insert(qstring(key), value);
  return map;
}

// `build` should return a QVariant. Given a QVariantList, append would splice its elements into
// the list instead of adding one nested entry.
template <class T, class Build>
QVariant list_of(const std::vector<T>& records, Build build) {
  QVariantList list;
  list.reserve(static_cast<qsizetype>(records.size()));
  for (const auto& record : records) list.append(build(record));
  return list;
}

}  // namespace

QVariant json_value_to_qvariant(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::null:
      return {};
    case json::Value::Kind::boolean:
      return value.as_bool();
    case json::Value::Kind::unsigned_int: {
      const auto u = value.as_u64();
      // 9223372036854775807 still fits and becomes a qlonglong; 9223372036854775808 would turn
      // negative in the cast below, so it stays unsigned.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<qlonglong>::max()))
        return QVariant(qulonglong{u});
      return QVariant(static_cast<qlonglong>(u));
    }
    case json::Value::Kind::signed_int:
      // The cast names the exact type, since a 64-bit integer is `long` on some platforms and
      // QVariant has no constructor for that.
      return QVariant(static_cast<qlonglong>(value.as_i64()));
    case json::Value::Kind::floating:
      return value.as_f64();
    case json::Value::Kind::string:
      return qstring(value.as_string());
    case json::Value::Kind::array: {
      QVariantList list;
      list.reserve(static_cast<qsizetype>(value.as_array().size()));
      // The recursive call returns a QVariant, so an inner array stays one nested element: [1, [2,
      // 3]] gives a list of two. The depth of the calls follows the nesting of the value.
      for (const auto& item : value.as_array()) list.append(json_value_to_qvariant(item));
      return list;
    }
    case json::Value::Kind::object: {
      QVariantMap map;
      for (const auto& [key, item] : value.as_object())
        map.insert(qstring(key), json_value_to_qvariant(item));
      return map;
    }
  }
  // Each case above returns, so this is reached only if the kind is none of the listed ones.
  return {};
}

// The moves only fill the temporary initializer list; map_of copies from there.
QVariant qvariant_map_from_3(QVariantPair first, QVariantPair second, QVariantPair third) {
  return map_of({std::move(first), std::move(second), std::move(third)});
}

QVariant qvariant_map_from_2(QVariantPair first, QVariantPair second) {
  return map_of({std::move(first), std::move(second)});
}

QVariant audio_endpoints_to_qvariant(const std::vector<AudioEndpoint>& endpoints) {
  return list_of(endpoints, [](const AudioEndpoint& e) {
    return map_of({{"id", qstring(e.id)}, {"name", qstring(e.name)}, {"isDefault", e.is_default}});
  });
}

// `sizeBytes` is a qulonglong whatever its size, whereas json_value_to_qvariant gives a qlonglong
// for the same small number, so code that checks the QVariant's type sees a difference between the
// two paths.
QVariant characters_to_qvariant(const std::vector<CharacterEntry>& characters) {
  return list_of(characters, [](const CharacterEntry& c) {
    QVariantList tags;
    tags.reserve(static_cast<qsizetype>(c.tags.size()));
    for (const auto& tag : c.tags) tags.append(qstring(tag));
    return map_of({{"id", qstring(c.id)},
                   {"name", qstring(c.name)},
                   {"subtitle", qstring(c.subtitle)},
                   {"description", qstring(c.description)},
                   {"tags", tags},
                   {"status", qstring(c.status)},
                   {"version", qstring(c.version)},
                   {"sizeBytes", c.size_bytes ? QVariant(qulonglong{*c.size_bytes}) : QVariant()},
                   {"modelPath", optional_text(c.model_path)},
                   {"source", qstring(c.source)}});
  });
}

QVariant character_assets_to_qvariant(const std::vector<CharacterAssets>& assets) {
  return list_of(assets, [](const CharacterAssets& a) {
    // With no overrides this stays an empty map, so QML gets an object without keys, not
    // undefined.
    QVariantMap overrides;
    for (const auto& [key, path] : a.texture_overrides) overrides.insert(qstring(key), qstring(path));
    return map_of({{"characterId", qstring(a.character_id)},
                   {"modelFilePath", qstring(a.model_file_path)},
                   {"portraitFilePath", qstring(a.portrait_file_path)},
                   {"cardPortraitFilePath", qstring(a.card_portrait_file_path)},
                   {"bannerPortraitFilePath", qstring(a.banner_portrait_file_path)},
                   {"authLogoFilePath", qstring(a.auth_logo_file_path)},
                   {"textureOverrides", overrides}});
  });
}

// Only `text` is sure to hold a string; the other five keys are in each map but may have an empty
// value.
QVariant history_entries_to_qvariant(std::vector<PcLiveHistoryEntry> entries) {
  return list_of(entries, [](const PcLiveHistoryEntry& e) {
    return map_of({{"text", qstring(e.text)},
                   {"createdAt", optional_text(e.created_at)},
                   {"id", optional_text(e.id)},
                   {"turnId", optional_text(e.turn_id)},
                   {"completionStatus", optional_text(e.completion_status)},
                   {"goalStatus", optional_text(e.goal_status)}});
  });
}

}  // namespace nuvel::records
