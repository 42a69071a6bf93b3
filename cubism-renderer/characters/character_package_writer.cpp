/*
 * Packs characters into zip archives and lists them in an index with their sizes and digests.
 * write_content_packages picks the entries of the character manifest whose source is "content",
 * and write_character_package gathers each one's files in memory behind a generated package.json.
 * write_zip then stores them in the order given, and the finished archive is read back for its
 * digest. The index is written last, so an error on the way leaves finished archives on disk but
 * no new index.
 */
#include "character_package_writer.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "character_builder.hpp"
#include "support/digest.hpp"
#include "support/file_read.hpp"
#include "support/json.hpp"

namespace nuvel::cubism::characters {
namespace {

// 32 MiB for one file, which also bounds what each entry holds in memory.
constexpr std::size_t kLargestPackagedFile = 32u << 20;
constexpr std::size_t kLargestManifest = 1u << 20;
// Every entry carries this time (2026-01-01T00:00:00Z) instead of the build's, so that the archive's bytes
// depend on the files alone.
constexpr time_t kEntryTime = 1767225600;
constexpr zip_uint32_t kDeflateLevel = 9;

// Owns the bytes that libzip reads later, so the entries must stay alive and unchanged until
// write_zip returns.
struct Entry {
  std::string name;
  std::string bytes;
  bool deflate = true;
};

// The archive is written from memory; libzip keeps a pointer to each entry's bytes until it closes.
Result<void> write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  // ZIP_EXCL refuses an existing file, so an old archive has to go first. The removal's own error
  // is not needed: if the file is still there, zip_open fails and gives the reason.
  std::error_code error;
  std::filesystem::remove(path, error);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive == nullptr) {
    zip_error_t reason;
    zip_error_init_with_code(&reason, code);
    std::string message = "could not create " + path.string() + ": " + zip_error_strerror(&reason);
    zip_error_fini(&reason);
    return fail(std::move(message));
  }
  for (const Entry& entry : entries) {
    // The last argument, 0, tells libzip not to free the buffer, which belongs to the entry's
    // string.
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A successful zip_file_add takes over the source; after a failed one it is still ours to
      // free.
      if (source != nullptr) zip_source_free(source);
      // The message is copied before zip_discard, because zip_strerror returns text that belongs
      // to the archive.
      std::string message = "could not add " + entry.name + ": " + zip_strerror(archive);
      zip_discard(archive);
      return fail(std::move(message));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // PNG files are compressed already: deflating them again gains nothing.
    zip_set_file_compression(archive, at, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             entry.deflate ? kDeflateLevel : 0);
    zip_file_set_mtime(archive, at, kEntryTime, 0);
  }
  // libzip compresses and writes the entries here, so most disk errors show up at this call. A
  // failed close leaves the archive open, and zip_discard then releases it.
  if (zip_close(archive) != 0) {
    std::string message = "could not write " + path.string() + ": " + zip_strerror(archive);
    zip_discard(archive);
    return fail(std::move(message));
  }
  return {};
}

// The match is case-sensitive and needs a name before the extension: "a.png" passes, while ".png"
// and "a.PNG" do not and would be deflated.
bool is_png(const std::string& path) { return path.size() > 4 && path.ends_with(".png"); }

}  // namespace

std::string package_id(const Design& design) { return "character." + design.id; }

// For the id "kessa" and version "1.2.0" this gives "character.kessa-1.2.0.zip".
std::string package_file_name(const Design& design, const std::string& version) {
  return package_id(design) + "-" + version + ".zip";
}

Result<content::PackageManifest> package_manifest(const Design& design, const std::string& version) {
  const CharacterPaths paths = character_paths(design);
  content::PackageManifest manifest;
  manifest.schema_version = 1;
  manifest.package_format = "zip-v1";
  manifest.package_id = package_id(design);
  manifest.package_kind = content::PackageKind::character;
  auto parsed = content::SemVer::parse(version);
  if (!parsed) return fail("the version of " + design.id + " is no version: " + parsed.error().message);
  manifest.version = std::move(*parsed);
  // Taken without a check, unlike the caller's version above, so the constant must remain a
  // version that parses.
  manifest.min_app_version = content::SemVer::parse(kPackageMinAppVersion).value();
  manifest.character_id = design.id;
  manifest.entrypoint = paths.model;
  manifest.idle_motion = paths.idle;
  // Emotion codes 1 to 6 follow the manifest's order of the expressions: anger, disgust, sadness, joy,
  // fear, surprise.
  for (std::size_t i = 0; i < paths.expressions.size(); ++i)
    manifest.expressions.push_back({static_cast<std::uint8_t>(i + 1), paths.expressions[i]});
  return manifest;
}

Result<WrittenPackage> write_character_package(const std::filesystem::path& folder, const Design& design,
                                               const std::string& version,
                                               const std::filesystem::path& archive) {
  // Made first, so that a malformed version is refused before any file is read or an old archive
  // removed.
  NUVEL_TRY(manifest, package_manifest(design, version));
  const CharacterPaths paths = character_paths(design);
  std::vector<std::string> names = {paths.model, paths.moc, paths.physics, paths.idle};
  names.insert(names.end(), paths.expressions.begin(), paths.expressions.end());
  names.insert(names.end(), paths.textures.begin(), paths.textures.end());
  // Sorting fixes the entry order by name, whatever order the path lists have. package.json is not
  // among these names and goes in ahead of them, so it stays the first entry.
  std::sort(names.begin(), names.end());

  std::vector<Entry> entries;
  entries.push_back({"package.json", content::write_package_manifest(manifest), true});
  for (const std::string& name : names) {
    auto bytes = util::read_file_capped(folder / name, kLargestPackagedFile);
    if (!bytes) return fail("could not read " + (folder / name).string() + ": " + bytes.error().message);
    entries.push_back({name, std::move(*bytes), !is_png(name)});
  }
  std::error_code error;
  std::filesystem::create_directories(archive.parent_path(), error);
  if (auto written = write_zip(archive, entries); !written) return written.error();

  // The size and digest describe the archive as it lies on disk. An archive above 1 GiB exceeds
  // the cap and is reported as an error, though the file itself remains.
  auto bytes = util::read_file_capped(archive, std::size_t{1} << 30);
  if (!bytes) return fail("could not read back " + archive.string() + ": " + bytes.error().message);
  return WrittenPackage{manifest.package_id, version, archive, bytes->size(), util::sha256_hex(*bytes)};
}

Result<std::vector<WrittenPackage>> write_content_packages(const std::filesystem::path& characters_folder,
                                                           const std::filesystem::path& manifest_path,
                                                           const std::filesystem::path& output_folder) {
  NUVEL_TRY(text, util::read_file_capped(manifest_path, kLargestManifest));
  auto document = json::parse(text);
  // A document that does not parse and one without characters both end as a null pointer here and
  // share the error below.
  const json::Value* characters = document ? document->find("characters") : nullptr;
  if (characters == nullptr || !characters->is_array())
    return fail(manifest_path.string() + " is no character manifest");

  std::vector<WrittenPackage> written;
  json::Array index;
  for (const json::Value& entry : characters->as_array()) {
    const json::Value* source = entry.find("source");
    const json::Value* id = entry.find("id");
    const json::Value* version = entry.find("version");
    // Entries from another source are passed over before the id and version are checked, so only
    // content characters must have both.
    if (source == nullptr || !source->is_string() || source->as_string() != "content") continue;
    if (id == nullptr || !id->is_string() || version == nullptr || !version->is_string())
      return fail("a content character of the manifest lacks its id or version");
    const auto design = std::find_if(designs().begin(), designs().end(),
                                     [&](const Design& d) { return d.id == id->as_string(); });
    // Unlike approved_manifest, which keeps an entry without a design, this stops the whole run: a
    // content character cannot be packaged without one.
    if (design == designs().end()) return fail("no design for the content character " + id->as_string());
    NUVEL_TRY(package,
              write_character_package(characters_folder / design->id, *design, version->as_string(),
                                      output_folder / package_file_name(*design, version->as_string())));
    json::Value line;
    line.set("package_id", package.package_id);
    line.set("package_kind", "character");
    line.set("version", package.version);
    // Only the file name is listed, so the index and its archives can be moved together.
    line.set("file", package.archive.filename().string());
    line.set("size", package.size);
    line.set("sha256", package.sha256);
    line.set("min_app_version", kPackageMinAppVersion);
    index.push_back(std::move(line));
    // The move comes last because the index line above still reads the package's fields.
    written.push_back(std::move(package));
  }
  json::Value root;
  root.set("packages", std::move(index));
  // The folder is created by write_character_package as it writes an archive, not here; with no
  // content character in the manifest it must exist already.
  const std::filesystem::path index_path = output_folder / kPackageIndexName;
  std::ofstream out(index_path, std::ios::binary | std::ios::trunc);
  out << json::to_pretty(root) << "\n";
  out.close();
  if (!out) return fail("could not write " + index_path.string());
  return written;
}

}  // namespace nuvel::cubism::characters
