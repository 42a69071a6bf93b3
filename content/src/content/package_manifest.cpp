/*
 * Reads and writes the manifest through the same RecordDefs, so both directions share one key
 * list.
 */
#include "content/package_manifest.hpp"

namespace nuvel::content {

Result<PackageManifest> read_package_manifest(std::string_view text) {
  return json::read<PackageManifest>(text);
}

std::string write_package_manifest(const PackageManifest& manifest) { return json::write_pretty(manifest); }

}  // namespace nuvel::content
