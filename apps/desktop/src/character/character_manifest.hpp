// The approved characters and the checks of their assets. The built-in character manifest
// (":/characters.manifest.json") names, for each character the renderer may draw, the exact files of its
// package with their SHA-256 digests, the texture count and the texture size. An asset job reads a
// character's files from its installed package folder, each within its size limit, verifies every digest,
// parses the JSON documents and decodes the textures into premultiplied RGBA, giving an immutable
// AssetBundle or the one error text of the first check that failed. The table's reading from the document
// is character_manifest_table.hpp.
//
// Path comparisons follow the file system: case-sensitive here, case-insensitive on Windows.
//
// Threading: the table is built once per process under a lock and is immutable afterwards; the checks touch
// only their arguments, the table and the files they read, and run on any thread (the render service's
// loader pool). The cancel flag is written by the GUI thread and read by the job.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "character/character_manifest_table.hpp"

namespace nuvel::desktop::character {

// Largest accepted size of each asset; a file of 0 bytes is always refused.
inline constexpr qint64 kMaxModelJsonBytes = 1024 * 1024;
inline constexpr qint64 kMaxMocBytes = 32 * 1024 * 1024;
inline constexpr qint64 kMaxPhysicsJsonBytes = 2 * 1024 * 1024;
inline constexpr qint64 kMaxIdleMotionJsonBytes = 2 * 1024 * 1024;
inline constexpr qint64 kMaxExpressionJsonBytes = 1024 * 1024;
inline constexpr qint64 kMaxTextureBytes = 16 * 1024 * 1024;

inline constexpr int kExpressionCount = 6;
inline constexpr int kMaxTextureCount = 6;
inline constexpr int kMaxUploadDimension = 4096;

// The resource the table is read from.
inline constexpr const char* kCharacterManifestResource = ":/characters.manifest.json";

// The verified bytes and decoded textures of one approved character.
struct AssetBundle {
  CharacterManifestEntry entry;
  QByteArray model;
  QByteArray moc;
  QByteArray physics;  // parsed and written again as indented JSON
  QByteArray idle;
  std::array<QByteArray, kExpressionCount> expressions;
  // The verified texture files as read, a few kilobytes each, so that the pixels can be decoded again.
  QList<QByteArray> textureFiles;
  // uploadDimension² pixels, Format_RGBA8888_Premultiplied, rows of width × 4 bytes; empty once given to the
  // renderer (see withoutPixels).
  QList<QImage> textures;
};

// The bundle without its decoded pixels: what a cache keeps once the driver holds its own copy of them.
AssetBundle withoutPixels(const AssetBundle& bundle);

// The bundle's verified texture files decoded again into `textures` as the asset check decodes them; false
// with the check's error text when one does not decode.
bool decodeBundleTextures(const AssetBundle& bundle, QList<QImage>& textures, QString& error);

// A bundle, or an error text; neither means the job stopped on its cancel flag.
struct LoadResult {
  std::optional<AssetBundle> bundle;
  QString errorMessage;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The approved-character table of the process, read from the resource on first use ("Could not open the
// shared character manifest resource" and an empty table when it is missing). Never changes afterwards,
// unless a test replaces it.
std::shared_ptr<const CharacterManifest> loadCharacterManifest();

// Test hook: the table of the process becomes the one parsed from `document`, in place of the resource.
void replaceCharacterManifestForTesting(const QByteArray& document);

bool isSafeRelativePath(const QString& path);

struct ApprovedAsset {
  QString canonicalPath;
  QByteArray bytes;
  bool ok = false;
};

// Reads one asset of the package folder within `limit` bytes and checks its digest; on failure ok is false
// and `error` holds the text.
ApprovedAsset readApprovedAsset(const QString& packageFolder, const AssetReference& reference, qint64 limit,
                                QString& error);

// Called after each file read and texture decode with the asset's relative path; tests use it to act at
// a given point of a job.
using AssetStepObserver = std::function<void(const QByteArray& relativePath)>;

// The checks of one character against `manifest`: `modelFilePath` must be the manifest's model3.json of
// the character's installed package. Stops with an empty result whenever `cancel` is found set.
LoadResult validateApprovedCharacter(const CharacterManifest& manifest, const QString& characterId,
                                     const QString& modelFilePath, const CancelFlag& cancel,
                                     const AssetStepObserver& observer = {});
// The same against the table of the process.
LoadResult validateApprovedCharacter(const QString& characterId, const QString& modelFilePath,
                                     const CancelFlag& cancel);

}  // namespace nuvel::desktop::character
