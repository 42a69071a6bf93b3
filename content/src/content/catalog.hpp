// The signed content catalog `catalog-v1.json`: the server-made list of the character and speech-model
// packages this program may install, with its sequence number, expiry and minimum application version.
// Only JSON types, widths and version texts are checked here; the signature, the catalog rules and the
// validity rules belong to the catalog verification (features/content/catalog_verification.hpp). Texts are
// kept as given.
//
// Threading: plain values and a stateless reader; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/package_kind.hpp"
#include "content/semver.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::content {

struct CatalogPackage {
  std::string package_id;
  PackageKind package_kind = PackageKind::character;
  SemVer version;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  SemVer min_app_version;
  bool required = false;

  friend bool operator==(const CatalogPackage&, const CatalogPackage&) = default;
};

struct Catalog {
  std::uint32_t schema_version = 0;
  std::uint64_t catalog_sequence = 0;
  std::string generated_at;
  std::string expires_at;
  SemVer min_app_version;
  std::string signature_key_id;
  std::vector<CatalogPackage> packages;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Reads the whole catalog text; unknown keys are skipped, a key given twice fails.
Result<Catalog> read_catalog(std::string_view text);

}  // namespace nuvel::content

namespace nuvel::json {

template <>
struct RecordDef<content::CatalogPackage> {
  using R = content::CatalogPackage;
  static constexpr std::string_view name = "CatalogPackage";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("package_id", &R::package_id), required("package_kind", &R::package_kind),
                      required("version", &R::version), required("url", &R::url), required("size", &R::size),
                      required("sha256", &R::sha256), required("min_app_version", &R::min_app_version),
                      defaulted("required", &R::required, [] { return false; }));
};

template <>
struct RecordDef<content::Catalog> {
  using R = content::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("schema_version", &R::schema_version), required("catalog_sequence", &R::catalog_sequence),
      required("generated_at", &R::generated_at), required("expires_at", &R::expires_at),
      required("min_app_version", &R::min_app_version), required("signature_key_id", &R::signature_key_id),
      required("packages", &R::packages));
};

}  // namespace nuvel::json
