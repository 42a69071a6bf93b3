// The content registry `registry.json`: the schema number, the sequence number of the last content catalog
// accepted, and the active and previous package versions by key. It is read when the content store opens
// and rewritten whole on every change. Only JSON types, widths and version texts are checked here; the
// store gives the keys their meaning and checks the values.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "content/package_kind.hpp"
#include "content/semver.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::content {

// One installed package version.
struct RegistryPackage {
  std::string package_id;
  PackageKind package_kind = PackageKind::character;
  SemVer version;
  std::string sha256;
  std::uint64_t size = 0;

  friend bool operator==(const RegistryPackage&, const RegistryPackage&) = default;
};

// Keyed by any text, the empty one included, in ascending byte order: the order the file lists them in.
using PackageMap = std::map<std::string, RegistryPackage>;

struct Registry {
  std::uint32_t schema_version = 0;
  std::uint64_t catalog_sequence = 0;
  PackageMap active;
  PackageMap previous;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// Reads the whole text of `registry.json`; unknown keys are skipped, and a key repeated inside `active` or
// `previous` keeps its later entry.
Result<Registry> read_registry(std::string_view text);
// The file's text: pretty, all four keys, map entries in key order, no line break at the end.
std::string write_registry(const Registry& registry);

}  // namespace nuvel::content

namespace nuvel::json {

template <>
struct RecordDef<content::RegistryPackage> {
  using R = content::RegistryPackage;
  static constexpr std::string_view name = "RegistryPackage";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("package_id", &R::package_id), required("package_kind", &R::package_kind),
      required("version", &R::version), required("sha256", &R::sha256), required("size", &R::size));
};

template <>
struct RecordDef<content::Registry> {
  using R = content::Registry;
  static constexpr std::string_view name = "Registry";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &R::schema_version),
                      defaulted("catalog_sequence", &R::catalog_sequence, [] { return std::uint64_t{0}; }),
                      defaulted("active", &R::active, [] { return content::PackageMap(); }),
                      defaulted("previous", &R::previous, [] { return content::PackageMap(); }));
};

}  // namespace nuvel::json
