/*
 * Decides whether a downloaded ZIP archive is an acceptable content package, and reads entries out
 * of it. open_validated_archive drives the work: collect_entries first bounds every entry by its
 * declared data and gathers the names, then the manifest is read and checked, and last the speech
 * or character verifier compares the gathered names with the files expected. That order matters,
 * because nothing is inflated before the declared limits have passed. The first failure ends the
 * run and travels back as the Result's error.
 */
#include "features/content/package_archive.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "content/model_document.hpp"
#include "features/content/catalog_verification.hpp"
#include "support/digest.hpp"

namespace nuvel::content {
namespace {

// How much of an entry one read asks for, and so how far its buffer runs ahead of the bytes that came.
constexpr std::uint64_t kReadChunkBytes = 1 << 20;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied into a string before zip_error_fini, which may free the storage it points
  // to.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The manifest's entry, written anew from the checked manifest when the package is staged, so never one of
// the files the manifest or the model names.
constexpr std::string_view kManifestName = "package.json";

std::string unsafe_entry(std::string_view name) { return "unsafe package entry " + std::string(name); }

// The name of an entry that is also the folder of another entry's path, which no staging can make both.
std::optional<std::string> entry_that_is_a_folder(const std::set<std::string>& names) {
  for (const std::string& name : names) {
    // Tests each proper parent of the path: for "a/b/c" it looks up "a" and then "a/b".
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      if (names.contains(name.substr(0, slash))) return name.substr(0, slash);
  }
  return std::nullopt;
}

// The Unix file type of an entry, from the upper half of its external attributes; none when that half is
// zero (an entry of a DOS or Windows host then has a folder or file mode from its DOS bits, never a link).
bool is_symbolic_link(zip* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // For example, attributes 0xA1FF0000 give mode 0xA1FF, whose type bits 0xA000 mark a symbolic
  // link.
  const zip_uint32_t mode = attributes >> 16;
  return mode != 0 && (mode & S_IFMT) == S_IFLNK;
}

Result<zip_uint64_t> locate(const Archive& archive, std::string_view name) {
  // The view need not end in a NUL, so a temporary string supplies the C string and lives until
  // the call returns.
  const zip_int64_t index = zip_name_locate(archive.handle(), std::string(name).c_str(), 0);
  if (index < 0) return fail(zip_strerror(archive.handle()));
  return static_cast<zip_uint64_t>(index);
}

// Judges entries by their directory data alone, without inflating them. On failure the set may
// hold the names met so far, so it is of use only after success.
Result<void> collect_entries(const Archive& archive, std::set<std::string>& names) {
  zip* handle = archive.handle();
  const zip_int64_t count = zip_get_num_entries(handle, 0);
  // An empty archive is refused too. The sign is tested before the cast, which would turn a
  // negative count into a huge one.
  if (count <= 0 || static_cast<std::uint64_t>(count) > kMaxEntries)
    return fail("package file count exceeds the safe limit");
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(handle, index, 0, &stat) != 0) return fail(zip_strerror(handle));
    // libzip promises only the fields flagged in valid, and the checks below depend on these
    // three.
    if ((stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        (stat.valid & ZIP_STAT_COMP_SIZE) == 0) {
      return fail(zip_error_text(ZIP_ER_INCONS));
    }
    const std::string name = stat.name;
    if (auto path = validate_package_path(name); !path) return path.error();
    if (name.ends_with('/') || name.ends_with('\\')) return fail(unsafe_entry(name));
    if (is_symbolic_link(handle, index)) return fail(unsafe_entry(name));
    // A repeated name would leave it open which entry a lookup by name finds, so the second one
    // ends the check.
    if (!names.insert(name).second) return fail(unsafe_entry(name));
    if (stat.size > kMaxEntryBytes) return fail(unsafe_entry(name));
    // The division rounds down: 2009 bytes from 10 give 200 and pass, while 2010 give 201 and are
    // refused. A compressed size of zero skips the test, as it cannot be a divisor.
    if (stat.comp_size != 0 && stat.size / stat.comp_size > kMaxCompressionRatio)
      return fail(unsafe_entry(name));
    // Each size is at most 1 GiB here and the sum is tested after every step, so it stays within 3
    // GiB and cannot wrap.
    total += stat.size;
    if (total > kMaxExpandedBytes) return fail("expanded package exceeds the safe limit");
  }
  // Needs the complete set, since a file and the path that uses it as a folder may come in either
  // order.
  if (auto folder = entry_that_is_a_folder(names)) return fail(unsafe_entry(*folder));
  return {};
}

}  // namespace

// Releases the archive without writing anything back; unique_ptr does not call this for a null
// handle.
void Archive::Closer::operator()(zip* archive) const { zip_discard(archive); }

Result<Archive> Archive::open(const std::filesystem::path& path) {
  // The ZIP reader's open error does not carry the system's reason, so a file that cannot be opened is
  // reported by the file system first.
  if (std::FILE* probe = std::fopen(path.c_str(), "rb"); probe == nullptr) {
    return fail(std::strerror(errno));
  } else {
    std::fclose(probe);
  }
  int code = 0;
  zip* handle = zip_open(path.c_str(), ZIP_RDONLY, &code);
  // With no handle to ask, the reason for the failure comes only through the code.
  if (handle == nullptr) return fail(zip_error_text(code));
  return Archive(handle);
}

Result<void> validate_package_path(std::string_view path) {
  const auto unsafe = [&] { return fail("unsafe package path " + content::quoted(path)); };
  // The empty case must be settled first, because front() below is undefined on an empty view.
  if (path.empty() || path.size() > kMaxPathBytes) return unsafe();
  if (path.find('\0') != std::string_view::npos || path.find(':') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos || path.front() == '/') {
    return unsafe();
  }
  // Walks the path segment by segment. "a/b" gives "a" and "b"; "a//b" gives an empty second
  // segment, and "a/" an empty last one, so both are refused.
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return unsafe();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Result<void> check_declared_path(std::string_view path) { return validate_package_path(path); }

Result<void> check_declared_file(const content::PackageFile& file) {
  if (auto path = validate_package_path(file.path); !path) return path.error();
  if (!is_lower_hex_digest(file.sha256)) return fail("invalid SHA-256 for " + file.path);
  return {};
}

// The two package kinds have opposite shapes: a speech model lists its files with hashes and must
// leave the character fields unset, while a character sets those fields and must leave the file
// list empty.
Result<void> validate_manifest(const content::PackageManifest& manifest) {
  if (manifest.schema_version != 1 || manifest.package_format != "zip-v1")
    return fail("unsupported package schema or format");
  if (!content::is_valid_content_id(manifest.package_id))
    return fail("invalid content ID " + content::quoted(manifest.package_id));
  if (manifest.package_kind == content::PackageKind::speech_model) {
    std::set<std::string_view> declared;
    for (const content::PackageFile& file : manifest.files) {
      if (auto checked = check_declared_file(file); !checked) return checked.error();
      declared.insert(file.path);
    }
    const std::set<std::string_view> expected(std::begin(kSpeechModelFiles), std::end(kSpeechModelFiles));
    // The set hides repeats, so the counts are compared too: six declarations covering the five
    // names would match as a set but fail on size.
    if (declared != expected || manifest.files.size() != expected.size() || manifest.character_id ||
        manifest.entrypoint || manifest.idle_motion || !manifest.expressions.empty()) {
      return fail("invalid speech package manifest");
    }
    return {};
  }
  if (!manifest.character_id) return fail("missing character_id");
  const std::string& character = *manifest.character_id;
  const bool character_ok = !character.empty() && character.size() <= 80 &&
                            std::all_of(character.begin(), character.end(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                            });
  if (!character_ok) return fail("invalid content ID " + content::quoted(character));
  // A character "fox_1" must therefore come in the package "character.fox_1".
  if (manifest.package_id != "character." + character) return fail("character package ID mismatch");
  if (!manifest.entrypoint) return fail("missing entrypoint");
  if (auto path = validate_package_path(*manifest.entrypoint); !path) return path.error();
  if (!manifest.idle_motion) return fail("missing idle_motion");
  if (auto path = validate_package_path(*manifest.idle_motion); !path) return path.error();
  // Gathered over the entrypoint, idle motion and expressions and judged once at the end. Staging
  // creates package.json itself, and a second file of that name would fail to be created.
  bool names_manifest = *manifest.entrypoint == kManifestName || *manifest.idle_motion == kManifestName;
  std::set<std::uint8_t> emotions;
  for (const content::CharacterExpression& expression : manifest.expressions) {
    if (auto path = check_declared_path(expression.path); !path) return path.error();
    names_manifest = names_manifest || expression.path == kManifestName;
    emotions.insert(expression.emotion);
  }
  const std::set<std::uint8_t> expected{1, 2, 3, 4, 5, 6};
  // Emotions 1 to 6 must each occur exactly once; a seventh expression repeating one leaves the
  // set equal but the count wrong.
  if (emotions != expected || manifest.expressions.size() != expected.size() || !manifest.files.empty() ||
      names_manifest)
    return fail("invalid character package manifest");
  return {};
}

Result<std::string> read_entry(const Archive& archive, std::string_view name) {
  NUVEL_TRY(index, locate(archive, name));
  zip* handle = archive.handle();
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(handle, index, 0, &stat) != 0) return fail(zip_strerror(handle));
  // Repeated here because extraction reopens the archive and reads without going through
  // collect_entries. The bound also keeps the size plus one from wrapping and the length given to
  // crc32 within its type.
  if (stat.size > kMaxEntryBytes) return fail("package entry is too large");
  zip_file_t* file = zip_fopen_index(handle, index, 0);
  if (file == nullptr) return fail(zip_strerror(handle));
  // The error object belongs to the open entry, so the message is built before zip_fclose.
  const auto read_failure = [&]() -> Error {
    zip_error_t* error = zip_file_get_error(file);
    Error out = zip_error_code_zip(error) == ZIP_ER_CRC
                    ? fail("package entry " + std::string(name) + " failed its CRC check")
                    : fail(zip_error_strerror(error));
    zip_fclose(file);
    return out;
  };
  // The buffer grows with what the stream gives, a chunk at a time, never to the declared size at once:
  // an entry may declare far more than its stream holds. One byte more than declared is asked for in all:
  // a stream that delivers it inflates past its declared size, which is refused before the surplus could
  // be written anywhere.
  const std::uint64_t wanted = stat.size + 1;
  std::string bytes;
  std::size_t filled = 0;
  // A declared 3 MiB is read as three chunks of 1 MiB and a last request for one byte, with the
  // buffer growing to 1 MiB, 2 MiB and then 3 MiB plus one. A declared size of zero still asks for
  // one byte, to learn whether the stream is really empty.
  while (filled < wanted) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, wanted - filled));
    if (bytes.size() < filled + chunk) {
      // Doubling keeps the copies few; the declared size plus one caps it.
      bytes.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(filled + chunk, 2 * bytes.size()))));
    }
    const zip_int64_t got = zip_fread(file, bytes.data() + filled, chunk);
    if (got < 0) return read_failure();
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > stat.size) {
    zip_fclose(file);
    return fail("package entry " + std::string(name) + " inflates past its declared size");
  }
  zip_fclose(file);
  bytes.resize(filled);
  // A stream that ends short of its declared size is as inconsistent as one that goes past it; the CRC
  // would not match either, but the size says which.
  if (filled != stat.size)
    return fail("package entry " + std::string(name) + " ends before its declared size");
  if ((stat.valid & ZIP_STAT_CRC) != 0 &&
      static_cast<zip_uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()),
                                        static_cast<uInt>(bytes.size()))) != stat.crc)
    return fail("package entry " + std::string(name) + " failed its CRC check");
  return bytes;
}

// Reads only the fixed start of a PNG and decodes no pixels: the 8-byte signature, the chunk
// length, "IHDR" at offset 12, the width at 16 and the height at 20, which makes 24 bytes the
// least that will do.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::string_view bytes) {
  static constexpr unsigned char kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 24) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i)
    if (static_cast<unsigned char>(bytes[i]) != kSignature[i]) return std::nullopt;
  if (bytes.substr(12, 4) != "IHDR") return std::nullopt;
  const auto big_endian = [&](std::size_t at) {
    std::uint32_t value = 0;
    // The bytes 00 00 08 00 give 2048. Going through unsigned char keeps a byte of 0x80 or more
    // from being sign-extended into the bits above it.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return std::pair{big_endian(16), big_endian(20)};
}

Result<std::vector<std::string>> verify_speech_package(const Archive& archive,
                                                       const content::PackageManifest& manifest,
                                                       const std::set<std::string>& entry_names) {
  std::set<std::string> expected{"package.json"};
  for (const content::PackageFile& file : manifest.files) expected.insert(file.path);
  // Equality works both ways: an extra entry and a missing one both fail.
  if (expected != entry_names) return fail("speech package contains undeclared files");
  std::vector<std::string> files;
  for (const content::PackageFile& file : manifest.files) {
    NUVEL_TRY(bytes, read_entry(archive, file.path));
    // A comparison of text, which is why check_declared_file insists on lowercase digits in the
    // manifest.
    if (util::sha256_hex(bytes) != file.sha256) return fail("speech hash mismatch for " + file.path);
    files.push_back(file.path);
  }
  return files;
}

Result<std::vector<std::string>> verify_character_package(const Archive& archive,
                                                          const content::PackageManifest& manifest,
                                                          const std::set<std::string>& entry_names) {
  // validate_manifest has already required an entrypoint when the call comes from
  // open_validated_archive, so the fallback matters only to other callers.
  const std::string entrypoint = manifest.entrypoint.value_or("");
  NUVEL_TRY(model_text, read_entry(archive, entrypoint));
  auto model = content::read_model_document(model_text);
  if (!model) return fail("invalid model3 JSON: " + model.error().message);
  const content::ModelFiles& references = model->file_references;
  const bool names_manifest = references.moc == kManifestName || references.physics == kManifestName ||
                              std::find(references.textures.begin(), references.textures.end(),
                                        kManifestName) != references.textures.end();
  if (model->version != 3 || references.textures.empty() || references.textures.size() > 5 || names_manifest)
    return fail("unsupported Live2D model references");
  std::set<std::string> expected{"package.json", entrypoint, manifest.idle_motion.value_or("")};
  std::vector<std::string_view> added{references.moc, references.physics};
  for (const std::string& texture : references.textures) added.push_back(texture);
  for (const content::CharacterExpression& expression : manifest.expressions)
    added.push_back(expression.path);
  // The moc, physics and texture names come from the model document and have not been checked yet,
  // so each passes the path rule before it joins the set. Names given twice collapse into one
  // expected file.
  for (std::string_view name : added) {
    if (auto path = validate_package_path(name); !path) return path.error();
    expected.emplace(name);
  }
  if (expected != entry_names) return fail("character package files do not match its manifest");
  // Textures are inflated only after the names have matched, so a package with the wrong files
  // fails before this costlier step.
  for (const std::string& texture : references.textures) {
    NUVEL_TRY(bytes, read_entry(archive, texture));
    const auto size = png_dimensions(bytes);
    if (!size || size->first != kCharacterTextureSide || size->second != kCharacterTextureSide)
      return fail("invalid character texture " + texture);
  }
  // The caller gets the files to extract, and the manifest is not one of them: staging writes it
  // from the parsed form.
  expected.erase("package.json");
  return std::vector<std::string>(expected.begin(), expected.end());
}

Result<ValidatedPackage> open_validated_archive(const std::filesystem::path& archive_path) {
  NUVEL_TRY(archive, Archive::open(archive_path));
  std::set<std::string> names;
  if (auto entries = collect_entries(archive, names); !entries) return entries.error();
  NUVEL_TRY(manifest_index, locate(archive, "package.json"));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.handle(), manifest_index, 0, &stat) != 0)
    return fail(zip_strerror(archive.handle()));
  // The manifest has a much smaller limit than other entries, applied before its bytes are read
  // into memory.
  if (stat.size > kMaxManifestBytes) return fail("package manifest is too large");
  NUVEL_TRY(manifest_text, read_entry(archive, "package.json"));
  auto manifest = content::read_package_manifest(manifest_text);
  if (!manifest) return fail("invalid package manifest: " + manifest.error().message);
  if (auto valid = validate_manifest(*manifest); !valid) return valid.error();
  auto files = manifest->package_kind == content::PackageKind::speech_model
                   ? verify_speech_package(archive, *manifest, names)
                   : verify_character_package(archive, *manifest, names);
  if (!files) return files.error();
  return ValidatedPackage{archive_path, std::move(*manifest), std::move(*files)};
}

}  // namespace nuvel::content
