// The approved-character table read from the built-in character manifest document: for each character the
// renderer may draw, the files of its package with their SHA-256 digests, the texture list and the texture
// size, as the document states them (the asset checks in character_manifest.hpp decide whether an entry is
// complete). Qt Core only, so that the reading stands apart from the checks that decode textures.
//
// Threading: pure functions of their arguments; any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <string_view>

namespace nuvel::json {
class Value;
}  // namespace nuvel::json

namespace nuvel::desktop::character {

// A file of a package: its path relative to the folder of the character's model3.json ("/" separators,
// UTF-8) and the lower-case hexadecimal SHA-256 of its bytes (Latin-1).
struct AssetReference {
  QByteArray path;
  QByteArray sha256;
};

struct CharacterManifestEntry {
  QString id;
  AssetReference model;
  AssetReference moc;
  AssetReference physics;
  AssetReference idle;
  QList<AssetReference> expressions;  // slot i + 1 shows expression i
  QList<AssetReference> textures;
  qint32 uploadDimension = 0;
};

using CharacterManifest = QList<CharacterManifestEntry>;

// The table from a manifest document: entries with a non-empty "native" object, in file order. An
// unreadable document or a schema other than 1 gives an empty table and the critical log line
// "The shared character manifest resource is invalid".
CharacterManifest parseCharacterManifest(const QByteArray& document);

// The member readers that the manifest and the model document checks share. A string member's bytes, empty
// when absent or not a string.
QByteArray stringMember(const json::Value& object, std::string_view key);
// An integer member, 0 when absent or not a number; an integral floating value counts as its integer, and
// an unsigned value above the largest qint64 as that value.
qint64 integerMember(const json::Value& object, std::string_view key);

}  // namespace nuvel::desktop::character
