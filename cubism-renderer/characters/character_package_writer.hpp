// The content packages of our characters whose manifest entry says they come from "content": each is the
// character's generated files in one ZIP archive (package format "zip-v1") with its `package.json`, laid out
// as the character's folder, so that the installed package's model file is the one the approved manifest
// names and every digest of the manifest holds for the installed files. Beside the archives, an index gives
// the fields a catalog entry needs of each (identifier, kind, version, size, SHA-256, oldest application).
//
// Deterministic: the same files give the same archive bytes (fixed entry order, times and compression), so
// a catalog's digests stay valid from one build to the next. Pure but for the writing functions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "character_design.hpp"
#include "content/package_manifest.hpp"
#include "support/result.hpp"

namespace nuvel::cubism::characters {

// The oldest application that draws these packages: the one whose manifest approves them.
inline constexpr std::string_view kPackageMinAppVersion = "2.0.0";
// The index written beside the archives.
inline constexpr std::string_view kPackageIndexName = "character-packages.json";

// "character." followed by the character id, as the package rules ask.
std::string package_id(const Design& design);
// "character.kessa-0.1.0.zip".
std::string package_file_name(const Design& design, const std::string& version);
// The `package.json` record of the character at `version`.
Result<content::PackageManifest> package_manifest(const Design& design, const std::string& version);

struct WrittenPackage {
  std::string package_id;
  std::string version;
  std::filesystem::path archive;
  std::uint64_t size = 0;
  std::string sha256;
};

// Writes the archive of the character whose files are in `folder` to `archive` (replacing it).
Result<WrittenPackage> write_character_package(const std::filesystem::path& folder, const Design& design,
                                               const std::string& version,
                                               const std::filesystem::path& archive);

// Packages every character of the approved manifest whose `source` is "content" (at the manifest's
// `version`), from <characters_folder>/<id> into `output_folder`, and writes the index there.
Result<std::vector<WrittenPackage>> write_content_packages(const std::filesystem::path& characters_folder,
                                                           const std::filesystem::path& manifest_path,
                                                           const std::filesystem::path& output_folder);

}  // namespace nuvel::cubism::characters
