/*
 * Turns registry text into a Registry and back, both through the header's RecordDefs.
 */
#include "content/registry.hpp"

namespace nuvel::content {

Result<Registry> read_registry(std::string_view text) { return json::read<Registry>(text); }

std::string write_registry(const Registry& registry) { return json::write_pretty(registry); }

}  // namespace nuvel::content
