/*
 * Reads the manifest's JSON through the record definition in its header.
 */
#include "agent/transport/web_search/web_search_manifest.hpp"

namespace nuvel::runtime::web_search {

Result<Manifest> read_manifest(std::string_view text) { return json::read<Manifest>(text); }

}  // namespace nuvel::runtime::web_search
