// The character records: the built-in character list, the backend's character directory reply of
// "/api/characters/", the cached name directory `character-names-v1.json`, and the user's choice of
// character `active-character.json`. All but the last are open records (the choice refuses unknown keys); the
// built-in list's "native" model description of each character is read by the character item, not here.
// Only JSON types and widths are checked; model paths are kept as given.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/shared_enums.hpp"
#include "desktop_records/u128_field.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

struct CharacterDefinition {
  std::string id;
  std::string name;
  std::string subtitle;
  std::string description;
  std::vector<std::string> tags;
  CharacterStatus status = CharacterStatus::installed;
  std::string version;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> model_path;
  std::string source;

  friend bool operator==(const CharacterDefinition&, const CharacterDefinition&) = default;
};

// The built-in character list.
struct CharacterManifest {
  std::uint32_t schema_version = 0;
  std::vector<CharacterDefinition> characters;

  friend bool operator==(const CharacterManifest&, const CharacterManifest&) = default;
};

namespace character_names {

struct Entry {
  std::string id;
  std::string name;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Reply of "/api/characters/".
struct Payload {
  std::vector<Entry> characters;

  friend bool operator==(const Payload&, const Payload&) = default;
};

}  // namespace character_names

// The cached name directory: display names by character id, and the backend base URL they came from.
struct Directory {
  std::string backend;
  std::map<std::string, std::string> names;

  // {"backend":...,"names":{...}} with the ids in ascending byte order and no white space.
  std::string write_compact() const;

  friend bool operator==(const Directory&, const Directory&) = default;
};

// The selected character, as `active-character.json` keeps it.
struct ActiveCharacterFile {
  std::uint32_t schema_version = 1;
  std::string character_id;
  json::u128 updated_at_ms = 0;  // milliseconds since the Unix epoch when it was written

  friend bool operator==(const ActiveCharacterFile&, const ActiveCharacterFile&) = default;
};

Result<CharacterManifest> read_character_manifest(std::string_view text);
// All three keys required, no other key, nothing but white space after the object.
Result<ActiveCharacterFile> read_active_character_file(std::string_view text);
// Two-space indented, keys in the order schemaVersion, characterId, updatedAtMs.
std::string write_active_character_file(const ActiveCharacterFile& file);
Result<character_names::Payload> read_character_names_payload(std::string_view body);
// A key repeated in `names` keeps its later name.
Result<Directory> read_directory(std::string_view text);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::CharacterDefinition> {
  using R = records::CharacterDefinition;
  static constexpr std::string_view name = "CharacterDefinition";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("name", &R::name), required("subtitle", &R::subtitle),
      required("description", &R::description), required("tags", &R::tags), required("status", &R::status),
      required("version", &R::version), optional("sizeBytes", &R::size_bytes),
      optional("modelPath", &R::model_path), required("source", &R::source));
};

template <>
struct RecordDef<records::CharacterManifest> {
  using R = records::CharacterManifest;
  static constexpr std::string_view name = "CharacterManifest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &R::schema_version), required("characters", &R::characters));
};

template <>
struct RecordDef<records::ActiveCharacterFile> {
  using R = records::ActiveCharacterFile;
  static constexpr std::string_view name = "ActiveCharacterFile";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &R::schema_version),
                      required("characterId", &R::character_id), required("updatedAtMs", &R::updated_at_ms));
};

template <>
struct RecordDef<records::character_names::Entry> {
  using R = records::character_names::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("id", &R::id), required("name", &R::name));
};

template <>
struct RecordDef<records::character_names::Payload> {
  using R = records::character_names::Payload;
  static constexpr std::string_view name = "Payload";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("characters", &R::characters));
};

template <>
struct RecordDef<records::Directory> {
  using R = records::Directory;
  static constexpr std::string_view name = "Directory";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("backend", &R::backend), required("names", &R::names));
};

}  // namespace nuvel::json
