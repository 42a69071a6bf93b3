#include "character/character_manifest.hpp"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QtGlobal>
#include <limits>
#include <mutex>
#include <string_view>

#include "support/digest.hpp"
#include "support/json.hpp"

namespace nuvel::desktop::character {
namespace {

#ifdef _WIN32
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
// A folder whose name differs only in case is another folder here, so it lies outside the package.
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

constexpr int kModelVersion = 3;

const QString kNotApproved =
    QStringLiteral("This character is not in the approved native renderer manifest.");
const QString kManifestInvalid =
    QStringLiteral("The approved native renderer manifest is internally invalid.");
const QString kModelUnresolved = QStringLiteral("The approved character model could not be resolved.");
const QString kModelMismatch =
    QStringLiteral("The selected model does not match the approved character manifest.");
const QString kModelJsonInvalid = QStringLiteral("The approved character model JSON is invalid.");
const QString kReferencesMismatch =
    QStringLiteral("The character model references do not match the approved manifest.");
const QString kPhysicsInvalid = QStringLiteral("The approved character physics JSON is invalid.");
const QString kIdleInvalid = QStringLiteral("The approved character idle motion JSON is invalid.");
const QString kExpressionInvalid = QStringLiteral("An approved character expression JSON is invalid.");
const QString kUnsafePath = QStringLiteral("The approved character manifest contains an unsafe path.");
const QString kTextureDimensions = QStringLiteral("An approved character texture has unexpected dimensions.");
const QString kTextureUndecodable = QStringLiteral("An approved character texture could not be decoded.");
const QString kTextureLayout =
    QStringLiteral("An approved character texture has an unsupported memory layout.");

std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

QByteArray string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is_string()) return {};
  const std::string& text = member->as_string();
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// An integer member, 0 when absent or not a number; an integral floating value counts as its integer.
qint64 integer_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return 0;
  switch (member->kind()) {
    case json::Value::Kind::unsigned_int:
      return member->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                 ? std::numeric_limits<qint64>::max()
                 : static_cast<qint64>(member->as_u64());
    case json::Value::Kind::signed_int:
      return member->as_i64();
    case json::Value::Kind::floating: {
      const double value = member->as_f64();
      if (!(value >= -9.0e18 && value <= 9.0e18)) return 0;
      return static_cast<qint64>(value);
    }
    default:
      return 0;
  }
}

qint32 to_int32(qint64 value) {
  if (value > std::numeric_limits<qint32>::max()) return std::numeric_limits<qint32>::max();
  if (value < std::numeric_limits<qint32>::min()) return std::numeric_limits<qint32>::min();
  return static_cast<qint32>(value);
}

AssetReference reference_of(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return {};
  return {string_member(*value, "path"), string_member(*value, "sha256")};
}

QList<AssetReference> references_of(const json::Value& native, std::string_view key) {
  QList<AssetReference> references;
  const json::Value* list = native.find(key);
  if (list == nullptr || !list->is_array()) return references;
  for (const json::Value& element : list->as_array()) references.push_back(reference_of(&element));
  return references;
}

std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<const CharacterManifest>& table_slot() {
  static std::shared_ptr<const CharacterManifest> table;
  return table;
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

LoadResult failure(const QString& text) { return LoadResult{std::nullopt, text}; }

bool parses_as_object(const QByteArray& bytes, json::Value* out = nullptr) {
  auto parsed = json::parse(view(bytes));
  if (!parsed || !parsed->is_object()) return false;
  if (out != nullptr) *out = std::move(*parsed);
  return true;
}

}  // namespace

CharacterManifest parseCharacterManifest(const QByteArray& document) {
  CharacterManifest table;
  auto parsed = json::parse(view(document));
  if (!parsed || !parsed->is_object() || integer_member(*parsed, "schemaVersion") != 1) {
    qCritical().noquote() << "The shared character manifest resource is invalid";
    return table;
  }
  const json::Value* characters = parsed->find("characters");
  if (characters == nullptr || !characters->is_array()) return table;
  for (const json::Value& character : characters->as_array()) {
    if (!character.is_object()) continue;
    const json::Value* native = character.find("native");
    if (native == nullptr || !native->is_object() || native->as_object().empty()) continue;
    CharacterManifestEntry entry;
    entry.id = QString::fromUtf8(string_member(character, "id"));
    entry.model = reference_of(native->find("model"));
    entry.moc = reference_of(native->find("moc"));
    entry.physics = reference_of(native->find("physics"));
    entry.idle = reference_of(native->find("idle"));
    entry.expressions = references_of(*native, "expressions");
    entry.textures = references_of(*native, "textures");
    entry.uploadDimension = to_int32(integer_member(*native, "uploadDimension"));
    table.push_back(std::move(entry));
  }
  return table;
}

std::shared_ptr<const CharacterManifest> loadCharacterManifest() {
  std::lock_guard lock(table_mutex());
  auto& table = table_slot();
  if (table) return table;
  QFile resource(QString::fromLatin1(kCharacterManifestResource));
  if (!resource.open(QIODevice::ReadOnly)) {
    qCritical().noquote() << "Could not open the shared character manifest resource";
    table = std::make_shared<const CharacterManifest>();
    return table;
  }
  table = std::make_shared<const CharacterManifest>(parseCharacterManifest(resource.readAll()));
  return table;
}

void replaceCharacterManifestForTesting(const QByteArray& document) {
  auto parsed = std::make_shared<const CharacterManifest>(parseCharacterManifest(document));
  std::lock_guard lock(table_mutex());
  table_slot() = std::move(parsed);
}

bool isSafeRelativePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(u'/') || path.startsWith(u'\\') || path.contains(u':') ||
      path.contains(u'\\')) {
    return false;
  }
  for (const QString& part : path.split(u'/', Qt::KeepEmptyParts)) {
    if (part.isEmpty() || part == u"." || part == u"..") return false;
  }
  return true;
}

ApprovedAsset readApprovedAsset(const QString& packageFolder, const AssetReference& reference, qint64 limit,
                                QString& error) {
  ApprovedAsset asset;
  const QString relative = QString::fromUtf8(reference.path);
  if (!isSafeRelativePath(relative)) {
    error = kUnsafePath;
    return asset;
  }
  const QString root = QDir(packageFolder).canonicalPath();
  const QString candidate =
      root.isEmpty() ? QString() : QFileInfo(root + u'/' + relative).canonicalFilePath();
  const QString prefix = QDir::cleanPath(root) + u'/';
  if (root.isEmpty() || candidate.isEmpty() || !candidate.startsWith(prefix, kPathCase) ||
      !QFileInfo(candidate).isFile()) {
    error = QStringLiteral("An approved character asset is missing or outside its package directory: %1")
                .arg(relative);
    return asset;
  }
  QFile file(candidate);
  const bool opened = file.open(QIODevice::ReadOnly);
  const qint64 size = opened ? file.size() : 0;
  if (!opened || size <= 0 || size > limit) {
    error = QStringLiteral("An approved character asset has an invalid size: %1").arg(relative);
    return asset;
  }
  QByteArray bytes = file.read(size);
  if (bytes.size() != size) {
    error = QStringLiteral("An approved character asset could not be read completely: %1").arg(relative);
    return asset;
  }
  const std::string digest = util::sha256_hex(view(bytes));
  if (QByteArray(digest.data(), static_cast<qsizetype>(digest.size())) != reference.sha256) {
    error = QStringLiteral("An approved character asset failed its integrity check: %1").arg(relative);
    return asset;
  }
  asset.canonicalPath = candidate;
  asset.bytes = std::move(bytes);
  asset.ok = true;
  return asset;
}

LoadResult validateApprovedCharacter(const CharacterManifest& manifest, const QString& characterId,
                                     const QString& modelFilePath, const CancelFlag& cancel,
                                     const AssetStepObserver& observer) {
  if (cancelled(cancel)) return {};
  const CharacterManifestEntry* found = nullptr;
  for (const CharacterManifestEntry& entry : manifest) {
    if (entry.id.compare(characterId, Qt::CaseInsensitive) == 0) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr) return failure(kNotApproved);
  const CharacterManifestEntry& entry = *found;
  if (entry.expressions.size() != kExpressionCount || entry.textures.isEmpty() ||
      entry.textures.size() > kMaxTextureCount || entry.uploadDimension < 1 ||
      entry.uploadDimension > kMaxUploadDimension) {
    return failure(kManifestInvalid);
  }

  const QString canonicalModel = QFileInfo(modelFilePath).canonicalFilePath();
  if (canonicalModel.isEmpty()) return failure(kModelUnresolved);
  const QString packageFolder = QFileInfo(canonicalModel).absolutePath();

  AssetBundle bundle;
  bundle.entry = entry;
  QString error;
  // Reads one asset, tells the observer, and says whether the job goes on.
  auto read = [&](const AssetReference& reference, qint64 limit, QByteArray& out) -> bool {
    ApprovedAsset asset = readApprovedAsset(packageFolder, reference, limit, error);
    if (!asset.ok) return false;
    out = std::move(asset.bytes);
    if (observer) observer(reference.path);
    return true;
  };

  {
    ApprovedAsset model = readApprovedAsset(packageFolder, entry.model, kMaxModelJsonBytes, error);
    if (!model.ok) return failure(error);
    if (model.canonicalPath.compare(canonicalModel, kPathCase) != 0) return failure(kModelMismatch);
    bundle.model = std::move(model.bytes);
    if (observer) observer(entry.model.path);
  }
  if (cancelled(cancel)) return {};

  json::Value document;
  if (!parses_as_object(bundle.model, &document)) return failure(kModelJsonInvalid);
  {
    bool matches = integer_member(document, "Version") == kModelVersion;
    const json::Value* references = document.find("FileReferences");
    matches = matches && references != nullptr && references->is_object();
    if (matches) {
      const QByteArray moc = string_member(*references, "Moc");
      const QByteArray physics = string_member(*references, "Physics");
      matches = references->find("Moc") != nullptr && references->find("Moc")->is_string() &&
                references->find("Physics") != nullptr && references->find("Physics")->is_string() &&
                moc == entry.moc.path && physics == entry.physics.path &&
                isSafeRelativePath(QString::fromUtf8(moc)) && isSafeRelativePath(QString::fromUtf8(physics));
      const json::Value* textures = references->find("Textures");
      matches = matches && textures != nullptr && textures->is_array() &&
                textures->as_array().size() == static_cast<std::size_t>(entry.textures.size());
      for (qsizetype i = 0; matches && i < entry.textures.size(); ++i) {
        const json::Value& texture = textures->as_array()[static_cast<std::size_t>(i)];
        matches = texture.is_string();
        if (!matches) break;
        const QByteArray path(texture.as_string().data(), static_cast<qsizetype>(texture.as_string().size()));
        matches = isSafeRelativePath(QString::fromUtf8(path)) && path == entry.textures[i].path;
      }
    }
    if (!matches) return failure(kReferencesMismatch);
  }

  if (!read(entry.moc, kMaxMocBytes, bundle.moc)) return failure(error);
  if (cancelled(cancel)) return {};

  QByteArray physics;
  if (!read(entry.physics, kMaxPhysicsJsonBytes, physics)) return failure(error);
  if (cancelled(cancel)) return {};
  json::Value physicsDocument;
  if (!parses_as_object(physics, &physicsDocument)) return failure(kPhysicsInvalid);
  bundle.physics = QByteArray::fromStdString(json::to_pretty(physicsDocument));

  if (!read(entry.idle, kMaxIdleMotionJsonBytes, bundle.idle)) return failure(error);
  if (cancelled(cancel)) return {};
  if (!parses_as_object(bundle.idle)) return failure(kIdleInvalid);

  for (int i = 0; i < kExpressionCount; ++i) {
    if (!read(entry.expressions[i], kMaxExpressionJsonBytes, bundle.expressions[static_cast<std::size_t>(i)]))
      return failure(error);
    if (cancelled(cancel)) return {};
    if (!parses_as_object(bundle.expressions[static_cast<std::size_t>(i)]))
      return failure(kExpressionInvalid);
  }

  const int side = entry.uploadDimension;
  for (const AssetReference& reference : entry.textures) {
    QByteArray bytes;
    if (!read(reference, kMaxTextureBytes, bytes)) return failure(error);
    if (cancelled(cancel)) return {};
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(false);
    if (reader.size() != QSize(side, side)) return failure(kTextureDimensions);
    QImage image = reader.read();
    if (image.isNull()) return failure(kTextureUndecodable);
    image.convertTo(QImage::Format_RGBA8888_Premultiplied);
    if (image.size() != QSize(side, side) || image.bytesPerLine() != static_cast<qsizetype>(side) * 4)
      return failure(kTextureLayout);
    bundle.textures.push_back(std::move(image));
    if (observer) observer(reference.path);
    if (cancelled(cancel)) return {};
  }
  return LoadResult{std::move(bundle), QString()};
}

LoadResult validateApprovedCharacter(const QString& characterId, const QString& modelFilePath,
                                     const CancelFlag& cancel) {
  if (cancelled(cancel)) return {};
  const std::shared_ptr<const CharacterManifest> table = loadCharacterManifest();
  return validateApprovedCharacter(*table, characterId, modelFilePath, cancel);
}

}  // namespace nuvel::desktop::character
