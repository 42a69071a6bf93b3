// The approved character manifest made from the catalogue document and the generated characters: each
// catalogue entry whose id names one of our designs gets its `native` object (every file with its SHA-256
// digest, texture count and size) and its `sizeBytes`, read back from the files as written.
#pragma once

#include <filesystem>
#include <string>

#include "character_design.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::cubism::characters {

// The `native` object of a character whose files are in `folder`.
Result<json::Value> native_entry(const std::filesystem::path& folder, const Design& design);
// The catalogue document with the characters' `native` objects; an entry without a design stays as it is.
Result<std::string> approved_manifest(const std::string& catalogue,
                                      const std::filesystem::path& characters_folder);
// Writes every design into <characters_folder>/<id> and the approved manifest to `manifest_path`.
Result<void> write_characters_and_manifest(const std::filesystem::path& characters_folder,
                                           const std::filesystem::path& catalogue_path,
                                           const std::filesystem::path& manifest_path);

}  // namespace nuvel::cubism::characters
