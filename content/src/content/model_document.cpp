/*
 * Reads model text through the header's two nested RecordDefs.
 */
#include "content/model_document.hpp"

namespace nuvel::content {

Result<ModelDocument> read_model_document(std::string_view text) { return json::read<ModelDocument>(text); }

}  // namespace nuvel::content
