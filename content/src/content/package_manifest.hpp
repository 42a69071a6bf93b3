// The manifest `package.json` of a content package, read from a package archive or from an installed
// package's folder and written when a package is staged. Only JSON types, widths and version texts are
// checked here; the package rules (schema, format, identifiers, kind-specific keys, files, digests) belong
// to the package installer. Paths are kept as given: checking them before use is the installer's job.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/package_kind.hpp"
#include "content/semver.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::content {

// One file the package declares, with the SHA-256 digest of its bytes as the manifest writes it.
struct PackageFile {
  std::string path;
  std::string sha256;

  friend bool operator==(const PackageFile&, const PackageFile&) = default;
};

// An expression file of a character package, by emotion number.
struct CharacterExpression {
  std::uint8_t emotion = 0;
  std::string path;

  friend bool operator==(const CharacterExpression&, const CharacterExpression&) = default;
};

struct PackageManifest {
  std::uint32_t schema_version = 0;
  std::string package_format;
  std::string package_id;
  PackageKind package_kind = PackageKind::character;
  SemVer version;
  SemVer min_app_version;
  std::optional<std::string> character_id;
  std::optional<std::string> runtime_profile;
  std::optional<std::string> entrypoint;
  std::optional<std::string> idle_motion;
  std::vector<CharacterExpression> expressions;
  std::vector<PackageFile> files;

  friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};

// Reads the whole text of a `package.json`; unknown keys are skipped.
Result<PackageManifest> read_package_manifest(std::string_view text);
// The staged file's text: pretty, all twelve keys in declaration order, no line break at the end.
std::string write_package_manifest(const PackageManifest& manifest);

}  // namespace nuvel::content

namespace nuvel::json {

template <>
struct RecordDef<content::PackageFile> {
  using R = content::PackageFile;
  static constexpr std::string_view name = "PackageFile";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("path", &R::path), required("sha256", &R::sha256));
};

template <>
struct RecordDef<content::CharacterExpression> {
  using R = content::CharacterExpression;
  static constexpr std::string_view name = "CharacterExpression";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("emotion", &R::emotion), required("path", &R::path));
};

// The optional texts and the lists are defaulted rather than plainly optional so that the array form may end
// after the six required elements; null still gives nothing for a text and is refused for a list.
template <>
struct RecordDef<content::PackageManifest> {
  using R = content::PackageManifest;
  using Text = std::optional<std::string>;
  static constexpr std::string_view name = "PackageManifest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("schema_version", &R::schema_version), required("package_format", &R::package_format),
      required("package_id", &R::package_id), required("package_kind", &R::package_kind),
      required("version", &R::version), required("min_app_version", &R::min_app_version),
      defaulted("character_id", &R::character_id, [] { return Text(); }),
      defaulted("runtime_profile", &R::runtime_profile, [] { return Text(); }),
      defaulted("entrypoint", &R::entrypoint, [] { return Text(); }),
      defaulted("idle_motion", &R::idle_motion, [] { return Text(); }),
      defaulted("expressions", &R::expressions, [] { return std::vector<content::CharacterExpression>(); }),
      defaulted("files", &R::files, [] { return std::vector<content::PackageFile>(); }));
};

}  // namespace nuvel::json
