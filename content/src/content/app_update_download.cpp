/*
 * Converts the installer's resume record from and to JSON text, both directions through the
 * header's one RecordDef.
 */
#include "content/app_update_download.hpp"

namespace nuvel::content::app_update {

Result<DownloadMetadata> read_download_metadata(std::string_view text) {
  return json::read<DownloadMetadata>(text);
}

std::string write_download_metadata(const DownloadMetadata& metadata) { return json::write_pretty(metadata); }

}  // namespace nuvel::content::app_update
