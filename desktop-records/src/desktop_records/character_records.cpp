/*
 * Binds the character records to the generic JSON reader and writer, which take keys and
 * strictness from each record's RecordDef.
 */
#include "desktop_records/character_records.hpp"

namespace nuvel::records {

// `names` is a std::map, so iteration already yields the ids in byte order and needs no sort.
std::string Directory::write_compact() const { return json::write_compact(*this); }

Result<CharacterManifest> read_character_manifest(std::string_view text) {
  return json::read<CharacterManifest>(text);
}

Result<character_names::Payload> read_character_names_payload(std::string_view body) {
  return json::read<character_names::Payload>(body);
}

Result<Directory> read_directory(std::string_view text) { return json::read<Directory>(text); }

Result<ActiveCharacterFile> read_active_character_file(std::string_view text) {
  return json::read<ActiveCharacterFile>(text);
}

std::string write_active_character_file(const ActiveCharacterFile& file) { return json::write_pretty(file); }

}  // namespace nuvel::records
