/*
 * Reads the manifest document into table entries and lends its two member readers to the model
 * document check. The reading is lenient: a missing or wrongly typed field becomes an empty
 * string, a zero or an empty reference, and the entry stays in the table for the later asset
 * checks to refuse. Only a document that does not parse, is not an object or has another schema is
 * logged.
 */
#include "character/character_manifest_table.hpp"

#include <QLoggingCategory>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "support/json.hpp"

namespace nuvel::desktop::character {
namespace {

std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Clamps instead of wrapping: a plain cast could turn 4294967297 into 1, which would pass the
// later range check on uploadDimension, while the clamped 2147483647 fails it.
qint32 to_int32(qint64 value) {
  if (value > std::numeric_limits<qint32>::max()) return std::numeric_limits<qint32>::max();
  if (value < std::numeric_limits<qint32>::min()) return std::numeric_limits<qint32>::min();
  return static_cast<qint32>(value);
}

// Accepts null so that the result of find() can be passed straight in. The empty path of a default
// reference is refused later by isSafeRelativePath.
AssetReference reference_of(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return {};
  return {stringMember(*value, "path"), stringMember(*value, "sha256")};
}

// A malformed element stays as an empty reference rather than being skipped, so the count and the
// positions match the document; dropping it would shift the expressions behind it.
QList<AssetReference> references_of(const json::Value& native, std::string_view key) {
  QList<AssetReference> references;
  const json::Value* list = native.find(key);
  if (list == nullptr || !list->is_array()) return references;
  for (const json::Value& element : list->as_array()) references.push_back(reference_of(&element));
  return references;
}

}  // namespace

QByteArray stringMember(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return {};
  const std::string& text = member->as_string();
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

qint64 integerMember(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return 0;
  switch (member->kind()) {
    case json::Value::Kind::unsigned_int:
      // Compared as unsigned before the cast, since a larger value would not fit into qint64.
      return member->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                 ? std::numeric_limits<qint64>::max()
                 : static_cast<qint64>(member->as_u64());
    case json::Value::Kind::signed_int:
      return member->as_i64();
    case json::Value::Kind::floating: {
      const double value = member->as_f64();
      // Written as a negated range so that NaN, for which both comparisons are false, also gives
      // 0. The bounds lie just inside the qint64 range of about ±9.22e18, which keeps the cast
      // below well defined.
      if (!(value >= -9.0e18 && value <= 9.0e18)) return 0;
      return static_cast<qint64>(value);
    }
    default:
      return 0;
  }
}

CharacterManifest parseCharacterManifest(const QByteArray& document) {
  CharacterManifest table;
  auto parsed = json::parse(view(document));
  // An absent schemaVersion reads as 0 and is refused like any other schema.
  if (!parsed || !parsed->is_object() || integerMember(*parsed, "schemaVersion") != 1) {
    qCritical().noquote() << "The shared character manifest resource is invalid";
    return table;
  }
  const json::Value* characters = parsed->find("characters");
  if (characters == nullptr || !characters->is_array()) return table;
  for (const json::Value& character : characters->as_array()) {
    if (!character.is_object()) continue;
    const json::Value* native = character.find("native");
    // A character without native data is passed over silently; it is not an error in the document.
    if (native == nullptr || !native->is_object() || native->as_object().empty()) continue;
    CharacterManifestEntry entry;
    entry.id = QString::fromUtf8(stringMember(character, "id"));
    entry.model = reference_of(native->find("model"));
    entry.moc = reference_of(native->find("moc"));
    entry.physics = reference_of(native->find("physics"));
    entry.idle = reference_of(native->find("idle"));
    entry.expressions = references_of(*native, "expressions");
    entry.textures = references_of(*native, "textures");
    entry.uploadDimension = to_int32(integerMember(*native, "uploadDimension"));
    table.push_back(std::move(entry));
  }
  return table;
}

}  // namespace nuvel::desktop::character
