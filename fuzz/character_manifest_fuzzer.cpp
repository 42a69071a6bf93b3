// The desktop's reading of the built-in character manifest, on any bytes. A document that is not a JSON
// object of schema 1 gives an empty table and the one critical log line; any other gives no log line and
// one entry for each element of "characters" that is an object with a non-empty "native" object, no more.
// The table must write back: written as a manifest document again, it reads as the same table.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "character/character_manifest_table.hpp"
#include "fuzz_support.hpp"

namespace {

namespace character = nuvel::desktop::character;
namespace json = nuvel::json;

constexpr const char* kInvalidManifest = "The shared character manifest resource is invalid";

// The critical lines of the current input; the reader logs through Qt, which would write each to stderr.
QList<QString>& logged() {
  static QList<QString> lines;
  return lines;
}

void keep_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg) logged().push_back(message);
}

std::string text_of(const QByteArray& bytes) { return bytes.toStdString(); }

json::Value reference_value(const character::AssetReference& reference) {
  json::Value value = json::Object{};
  value.set("path", text_of(reference.path));
  value.set("sha256", text_of(reference.sha256));
  return value;
}

json::Value references_value(const QList<character::AssetReference>& references) {
  json::Array list;
  for (const character::AssetReference& reference : references) list.push_back(reference_value(reference));
  return list;
}

QByteArray document_of(const character::CharacterManifest& table) {
  json::Array characters;
  for (const character::CharacterManifestEntry& entry : table) {
    json::Value native = json::Object{};
    native.set("model", reference_value(entry.model));
    native.set("moc", reference_value(entry.moc));
    native.set("physics", reference_value(entry.physics));
    native.set("idle", reference_value(entry.idle));
    native.set("expressions", references_value(entry.expressions));
    native.set("textures", references_value(entry.textures));
    native.set("uploadDimension", entry.uploadDimension);
    json::Value value = json::Object{};
    value.set("id", entry.id.toStdString());
    value.set("native", std::move(native));
    characters.push_back(std::move(value));
  }
  json::Value document = json::Object{};
  document.set("schemaVersion", 1);
  document.set("characters", std::move(characters));
  return QByteArray::fromStdString(json::to_compact(document));
}

bool same_reference(const character::AssetReference& a, const character::AssetReference& b) {
  return a.path == b.path && a.sha256 == b.sha256;
}

bool same_references(const QList<character::AssetReference>& a, const QList<character::AssetReference>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i)
    if (!same_reference(a[i], b[i])) return false;
  return true;
}

bool same_table(const character::CharacterManifest& a, const character::CharacterManifest& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    const character::CharacterManifestEntry& x = a[i];
    const character::CharacterManifestEntry& y = b[i];
    if (x.id != y.id || !same_reference(x.model, y.model) || !same_reference(x.moc, y.moc) ||
        !same_reference(x.physics, y.physics) || !same_reference(x.idle, y.idle) ||
        !same_references(x.expressions, y.expressions) || !same_references(x.textures, y.textures) ||
        x.uploadDimension != y.uploadDimension)
      return false;
  }
  return true;
}

// How many entries the document may give: its characters with a non-empty native object; -1 when the
// document is not a manifest of schema 1.
qsizetype native_characters(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object() || character::integerMember(*parsed, "schemaVersion") != 1) return -1;
  const json::Value* characters = parsed->find("characters");
  if (characters == nullptr || !characters->is_array()) return 0;
  qsizetype count = 0;
  for (const json::Value& element : characters->as_array()) {
    const json::Value* native = element.is_object() ? element.find("native") : nullptr;
    if (native != nullptr && native->is_object() && !native->as_object().empty()) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qInstallMessageHandler(keep_message);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  const QByteArray document(text.data(), static_cast<qsizetype>(text.size()));
  logged().clear();
  const character::CharacterManifest table = character::parseCharacterManifest(document);

  const qsizetype expected = native_characters(text);
  if (expected < 0) {
    NUVEL_FUZZ_EXPECT(table.isEmpty());
    NUVEL_FUZZ_EXPECT(logged().size() == 1 && logged().front() == QLatin1String(kInvalidManifest));
    return 0;
  }
  NUVEL_FUZZ_EXPECT(logged().isEmpty());
  NUVEL_FUZZ_EXPECT(table.size() == expected);

  const character::CharacterManifest again = character::parseCharacterManifest(document_of(table));
  NUVEL_FUZZ_EXPECT(logged().isEmpty());
  NUVEL_FUZZ_EXPECT(same_table(again, table));
  return 0;
}
