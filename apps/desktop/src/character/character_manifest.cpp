/*
 * Turns a character id and a model path into a verified bundle through a fixed chain of steps,
 * each of which either lets the next one start or ends the job with its result. Files pass through
 * readApprovedAsset, which settles path, containment, size and digest before their bytes reach a
 * JSON parser or the image decoder. The package folder is derived from the caller's model path,
 * and the first step then proves that this path is the manifest's own model. The steps share one
 * CharacterPackageCheck, which fills the bundle piece by piece and gives it up at the end. A mutex
 * guards the process-wide table pointer, while a running job holds its own reference to the table.
 */
#include "character/character_manifest.hpp"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QtGlobal>
#include <mutex>
#include <string_view>

#include "support/digest.hpp"
#include "support/json.hpp"

namespace nuvel::desktop::character {
namespace {

#ifdef _WIN32
// Canonical paths that differ only in case count as the same file here, both in the containment
// check and in the comparison of the model path.
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
// A folder whose name differs only in case is another folder here, so it lies outside the package.
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

constexpr int kModelVersion = 3;

// These fixed texts name no file; the ones that do are built in readApprovedAsset.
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

// Borrows the bytes without copying them, so the array must outlive the view and stay unmodified
// meanwhile.
std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// A function-local static is constructed on first use, and thread-safely, so the lock is ready
// whichever caller comes first.
std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Null until the first load or replacement. Touch the slot only with table_mutex() held.
std::shared_ptr<const CharacterManifest>& table_slot() {
  static std::shared_ptr<const CharacterManifest> table;
  return table;
}

// A null flag is allowed and means that the job cannot be cancelled.
bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

LoadResult failure(const QString& text) { return LoadResult{std::nullopt, text}; }

// Valid JSON whose top level is an array or a plain value is refused too. `out` is written only on
// success.
bool parses_as_object(const QByteArray& bytes, json::Value* out = nullptr) {
  auto parsed = json::parse(view(bytes));
  if (!parsed || !parsed->is_object()) return false;
  if (out != nullptr) *out = std::move(*parsed);
  return true;
}

}  // namespace

// The lock stays held through reading and parsing, so threads that race for the first load wait
// and then share one table instead of each parsing the resource.
std::shared_ptr<const CharacterManifest> loadCharacterManifest() {
  std::lock_guard lock(table_mutex());
  auto& table = table_slot();
  if (table) return table;
  QFile resource(QString::fromLatin1(kCharacterManifestResource));
  if (!resource.open(QIODevice::ReadOnly)) {
    qCritical().noquote() << "Could not open the shared character manifest resource";
    // The empty table is stored as well, so a missing resource is logged once and not tried again;
    // lookups in it simply find no character.
    table = std::make_shared<const CharacterManifest>();
    return table;
  }
  table = std::make_shared<const CharacterManifest>(parseCharacterManifest(resource.readAll()));
  return table;
}

// Parsing happens before the lock is taken, so other threads wait only for the pointer swap. A job
// that already holds the old table keeps it alive and finishes against it.
void replaceCharacterManifestForTesting(const QByteArray& document) {
  auto parsed = std::make_shared<const CharacterManifest>(parseCharacterManifest(document));
  std::lock_guard lock(table_mutex());
  table_slot() = std::move(parsed);
}

// A check of the text alone: "textures/a.png" passes, while "/a", "a/../b" and "C:/a" do not.
// Symbolic links cannot be seen here; readApprovedAsset deals with them by comparing canonical
// paths.
bool isSafeRelativePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(u'/') || path.startsWith(u'\\') || path.contains(u':') ||
      path.contains(u'\\')) {
    return false;
  }
  // Empty parts must be kept: "a//b" and "a/" are refused only because the split yields an empty
  // part for them.
  for (const QString& part : path.split(u'/', Qt::KeepEmptyParts)) {
    if (part.isEmpty() || part == u"." || part == u"..") return false;
  }
  return true;
}

// The checks run in order: path text, containment, size, complete read, digest. `asset` gets its
// path, bytes and ok only after the last one, so an early return hands back an empty asset.
// `error` is left untouched on success.
ApprovedAsset readApprovedAsset(const QString& packageFolder, const AssetReference& reference, qint64 limit,
                                QString& error) {
  ApprovedAsset asset;
  const QString relative = QString::fromUtf8(reference.path);
  if (!isSafeRelativePath(relative)) {
    error = kUnsafePath;
    return asset;
  }
  // Both root and candidate are resolved through symbolic links, so a link inside the package that
  // leads elsewhere gives a candidate outside the root. A folder or file that does not exist
  // resolves to an empty string.
  const QString root = QDir(packageFolder).canonicalPath();
  const QString candidate =
      root.isEmpty() ? QString() : QFileInfo(root + u'/' + relative).canonicalFilePath();
  // The closing slash makes the match end at a folder boundary: with root "/p/ann", the file
  // "/p/anna/x" does not start with "/p/ann/" and is refused. For an empty root the prefix would
  // be just "/", which is why emptiness is tested first.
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
  // Testing the size before the read keeps an oversized file out of memory. A file of exactly
  // `limit` bytes is accepted.
  if (!opened || size <= 0 || size > limit) {
    error = QStringLiteral("An approved character asset has an invalid size: %1").arg(relative);
    return asset;
  }
  // At most the size that passed the check is read, so a file that grows meanwhile cannot exceed
  // the limit, and one that shrinks fails as incomplete. The digest below is taken from this same
  // buffer, so the bytes handed out are the ones that were verified.
  QByteArray bytes = file.read(size);
  if (bytes.size() != size) {
    error = QStringLiteral("An approved character asset could not be read completely: %1").arg(relative);
    return asset;
  }
  const std::string digest = util::sha256_hex(view(bytes));
  // The comparison is byte for byte, so a manifest digest that is empty or written in another
  // letter case than sha256_hex produces does not match.
  if (QByteArray(digest.data(), static_cast<qsizetype>(digest.size())) != reference.sha256) {
    error = QStringLiteral("An approved character asset failed its integrity check: %1").arg(relative);
    return asset;
  }
  asset.canonicalPath = candidate;
  asset.bytes = std::move(bytes);
  asset.ok = true;
  return asset;
}

namespace {

// A step's outcome: nothing while the job goes on, else the job's result (an empty one when it stopped on
// its cancel flag).
using Stop = std::optional<LoadResult>;

// The pointer leads into `manifest`, which must outlive its use. If several ids differ only in
// case, the first entry wins.
const CharacterManifestEntry* find_entry(const CharacterManifest& manifest, const QString& characterId) {
  for (const CharacterManifestEntry& entry : manifest) {
    if (entry.id.compare(characterId, Qt::CaseInsensitive) == 0) return &entry;
  }
  return nullptr;
}

// The later steps rely on this: read_expressions indexes the list up to kExpressionCount without a
// check of its own, and the decoder takes uploadDimension as its side length. Empty paths are not
// looked for here; they fail later in isSafeRelativePath.
bool entry_is_complete(const CharacterManifestEntry& entry) {
  return entry.expressions.size() == kExpressionCount && !entry.textures.isEmpty() &&
         entry.textures.size() <= kMaxTextureCount && entry.uploadDimension >= 1 &&
         entry.uploadDimension <= kMaxUploadDimension;
}

// Whether a string member of the model's file references is present and names the manifest's path.
bool references_path(const json::Value& references, std::string_view key, const QByteArray& path) {
  const json::Value* member = references.find(key);
  return member != nullptr && member->is_string() && stringMember(references, key) == path &&
         isSafeRelativePath(QString::fromUtf8(path));
}

// The model document must be version 3 and name exactly the manifest's moc, physics and textures, in order.
bool model_references_match(const json::Value& document, const CharacterManifestEntry& entry) {
  if (integerMember(document, "Version") != kModelVersion) return false;
  const json::Value* references = document.find("FileReferences");
  if (references == nullptr || !references->is_object()) return false;
  if (!references_path(*references, "Moc", entry.moc.path) ||
      !references_path(*references, "Physics", entry.physics.path))
    return false;
  // Equal lengths are established first, so that one index is valid in both lists below. An extra
  // texture in the model document is thus refused like a missing one.
  const json::Value* textures = references->find("Textures");
  if (textures == nullptr || !textures->is_array() ||
      textures->as_array().size() != static_cast<std::size_t>(entry.textures.size()))
    return false;
  for (qsizetype i = 0; i < entry.textures.size(); ++i) {
    const json::Value& texture = textures->as_array()[static_cast<std::size_t>(i)];
    if (!texture.is_string()) return false;
    // The explicit length keeps an embedded zero byte in the comparison, where a C string would
    // end early and could match a shorter path.
    const QByteArray path(texture.as_string().data(), static_cast<qsizetype>(texture.as_string().size()));
    if (!isSafeRelativePath(QString::fromUtf8(path)) || path != entry.textures[i].path) return false;
  }
  return true;
}

// A texture file decoded into `side`² premultiplied RGBA pixels, or the error text.
QString decode_texture(QByteArray bytes, int side, QImage& image) {
  // QBuffer works on the array it is pointed at, here the function's own by-value parameter, which
  // lives as long as the reader does.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The buffer has no file name to hint at a format, so the content decides.
  reader.setDecideFormatFromContent(true);
  // Orientation metadata is ignored, so the pixels stay laid out as stored.
  reader.setAutoTransform(false);
  // The size is asked for before the pixels are decoded, so an image of other dimensions costs no
  // full decode. When the reader cannot tell the size, it returns an invalid one, which is refused
  // here as well.
  if (reader.size() != QSize(side, side)) return kTextureDimensions;
  image = reader.read();
  if (image.isNull()) return kTextureUndecodable;
  image.convertTo(QImage::Format_RGBA8888_Premultiplied);
  // The decoded image is measured again, and its rows must hold exactly side × 4 bytes, 8192 for a
  // side of 2048, so that no row carries padding.
  if (image.size() != QSize(side, side) || image.bytesPerLine() != static_cast<qsizetype>(side) * 4)
    return kTextureLayout;
  return {};
}

// The checks of one approved character's package, in the order the job makes them; each step reads its
// assets, tells the observer of each, and looks at the cancel flag after every read.
class CharacterPackageCheck {
 public:
  // The entry, the flag and the observer are held by reference and must outlive this object. The
  // bundle gets its own copy of the entry, so it does not depend on the manifest afterwards.
  CharacterPackageCheck(const CharacterManifestEntry& entry, QString packageFolder, const CancelFlag& cancel,
                        const AssetStepObserver& observer)
      : entry_(entry), packageFolder_(std::move(packageFolder)), cancel_(cancel), observer_(observer) {
    bundle_.entry = entry;
  }

  // The model file must be the one that was asked for, by its canonical path.
  Stop read_model(const QString& canonicalModel) {
    // Calls readApprovedAsset directly because the canonical path is needed below, and read()
    // drops it.
    ApprovedAsset model = readApprovedAsset(packageFolder_, entry_.model, kMaxModelJsonBytes, error_);
    if (!model.ok) return failure(error_);
    // The package folder was taken from the caller's path, so a different file in the same folder
    // would lead to the same approved model. Comparing the full paths refuses such a request.
    if (model.canonicalPath.compare(canonicalModel, kPathCase) != 0) return failure(kModelMismatch);
    bundle_.model = std::move(model.bytes);
    if (observer_) observer_(entry_.model.path);
    return stop_if_cancelled();
  }

  // Parses the bytes that read_model stored, so it has to run after it. It reads no file and
  // therefore does not look at the cancel flag.
  Stop check_model_references() const {
    json::Value document;
    if (!parses_as_object(bundle_.model, &document)) return failure(kModelJsonInvalid);
    if (!model_references_match(document, entry_)) return failure(kReferencesMismatch);
    return std::nullopt;
  }

  // The moc is not parsed here; its digest is the only check of its content.
  Stop read_moc() {
    if (!read(entry_.moc, kMaxMocBytes, bundle_.moc)) return failure(error_);
    return stop_if_cancelled();
  }

  // The physics document is kept as indented JSON, written again from what was parsed.
  Stop read_physics() {
    QByteArray physics;
    if (!read(entry_.physics, kMaxPhysicsJsonBytes, physics)) return failure(error_);
    if (Stop stop = stop_if_cancelled()) return stop;
    json::Value physicsDocument;
    if (!parses_as_object(physics, &physicsDocument)) return failure(kPhysicsInvalid);
    // The stored text may differ from the file in layout, so it need not match the digest in
    // entry_.physics, which covers the file as read.
    bundle_.physics = QByteArray::fromStdString(json::to_pretty(physicsDocument));
    return std::nullopt;
  }

  // Parsing serves only as a check here: unlike the physics, the idle motion is kept byte for byte
  // as read.
  Stop read_idle() {
    if (!read(entry_.idle, kMaxIdleMotionJsonBytes, bundle_.idle)) return failure(error_);
    if (Stop stop = stop_if_cancelled()) return stop;
    if (!parses_as_object(bundle_.idle)) return failure(kIdleInvalid);
    return std::nullopt;
  }

  // Position i in the bundle holds the manifest's expression i. The indexing is in range because
  // entry_is_complete has required exactly kExpressionCount references.
  Stop read_expressions() {
    for (int i = 0; i < kExpressionCount; ++i) {
      QByteArray& expression = bundle_.expressions[static_cast<std::size_t>(i)];
      if (!read(entry_.expressions[i], kMaxExpressionJsonBytes, expression)) return failure(error_);
      if (Stop stop = stop_if_cancelled()) return stop;
      if (!parses_as_object(expression)) return failure(kExpressionInvalid);
    }
    return std::nullopt;
  }

  // The observer hears of each texture twice: when its file is read and when it is decoded.
  Stop read_textures() {
    for (const AssetReference& reference : entry_.textures) {
      QByteArray bytes;
      if (!read(reference, kMaxTextureBytes, bytes)) return failure(error_);
      // Looked at before the decode as well as after it, so that a cancelled job does not start on
      // the pixels.
      if (Stop stop = stop_if_cancelled()) return stop;
      QImage image;
      if (const QString error = decode_texture(bytes, entry_.uploadDimension, image); !error.isEmpty())
        return failure(error);
      // Both lists grow together and only after a successful decode, so index i means the same
      // texture in each. The file bytes are moved last because the decode above still needed them.
      bundle_.textures.push_back(std::move(image));
      bundle_.textureFiles.push_back(std::move(bytes));
      if (observer_) observer_(reference.path);
      if (Stop stop = stop_if_cancelled()) return stop;
    }
    return std::nullopt;
  }

  // Moves the bundle out, so call it once, after the last step has passed.
  LoadResult result() { return LoadResult{std::move(bundle_), QString()}; }

 private:
  // Reads one asset and tells the observer; false with the error text kept when the read fails.
  bool read(const AssetReference& reference, qint64 limit, QByteArray& out) {
    ApprovedAsset asset = readApprovedAsset(packageFolder_, reference, limit, error_);
    if (!asset.ok) return false;
    out = std::move(asset.bytes);
    if (observer_) observer_(reference.path);
    return true;
  }

  // A result with neither bundle nor text is how the caller tells a cancelled job from a failed
  // one.
  Stop stop_if_cancelled() const {
    if (cancelled(cancel_)) return LoadResult{};
    return std::nullopt;
  }

  const CharacterManifestEntry& entry_;
  const QString packageFolder_;
  const CancelFlag& cancel_;
  const AssetStepObserver& observer_;
  AssetBundle bundle_;
  QString error_;
};

}  // namespace

// The copy is cheap because Qt's containers and images share their data until modified. Clearing
// affects the copy only; the source keeps its pixels.
AssetBundle withoutPixels(const AssetBundle& bundle) {
  AssetBundle kept = bundle;
  kept.textures.clear();
  return kept;
}

// All or nothing: the list is emptied at the start and again on a failure, so the caller does not
// see a partial set. The files come from memory and their digests are not checked again.
bool decodeBundleTextures(const AssetBundle& bundle, QList<QImage>& textures, QString& error) {
  textures.clear();
  for (const QByteArray& file : bundle.textureFiles) {
    QImage image;
    error = decode_texture(file, bundle.entry.uploadDimension, image);
    if (!error.isEmpty()) {
      textures.clear();
      return false;
    }
    textures.push_back(std::move(image));
  }
  return true;
}

// The manifest checks come before any disk access, so an unknown id is reported even if the model
// path is bad too. The steps after that keep their order because the first one ties the folder to
// the approved model and the second parses what the first read.
LoadResult validateApprovedCharacter(const CharacterManifest& manifest, const QString& characterId,
                                     const QString& modelFilePath, const CancelFlag& cancel,
                                     const AssetStepObserver& observer) {
  if (cancelled(cancel)) return {};
  const CharacterManifestEntry* entry = find_entry(manifest, characterId);
  if (entry == nullptr) return failure(kNotApproved);
  if (!entry_is_complete(*entry)) return failure(kManifestInvalid);
  // Gives an empty string when the file does not exist.
  const QString canonicalModel = QFileInfo(modelFilePath).canonicalFilePath();
  if (canonicalModel.isEmpty()) return failure(kModelUnresolved);

  // The folder comes from the resolved path, so a link to the model leads to the folder where the
  // model really lies.
  CharacterPackageCheck check(*entry, QFileInfo(canonicalModel).absolutePath(), cancel, observer);
  if (Stop stop = check.read_model(canonicalModel)) return std::move(*stop);
  if (Stop stop = check.check_model_references()) return std::move(*stop);
  if (Stop stop = check.read_moc()) return std::move(*stop);
  if (Stop stop = check.read_physics()) return std::move(*stop);
  if (Stop stop = check.read_idle()) return std::move(*stop);
  if (Stop stop = check.read_expressions()) return std::move(*stop);
  if (Stop stop = check.read_textures()) return std::move(*stop);
  return check.result();
}

LoadResult validateApprovedCharacter(const QString& characterId, const QString& modelFilePath,
                                     const CancelFlag& cancel) {
  if (cancelled(cancel)) return {};
  // This local reference keeps the table alive until the call returns, even if the process's table
  // is replaced meanwhile; the check refers to an entry inside it.
  const std::shared_ptr<const CharacterManifest> table = loadCharacterManifest();
  return validateApprovedCharacter(*table, characterId, modelFilePath, cancel);
}

}  // namespace nuvel::desktop::character
