/*
 * Reads catalog text through the header's RecordDefs, nested package entries included.
 */
#include "content/catalog.hpp"

namespace nuvel::content {

Result<Catalog> read_catalog(std::string_view text) { return json::read<Catalog>(text); }

}  // namespace nuvel::content
