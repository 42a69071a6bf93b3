// The built-in characters and the active character: the built-in manifest (compiled into the program), the
// user's choice kept in %APPDATA%\Nuvel\characters\active-character.json, the character records the pages
// show (with the name directory's display names), which characters may be selected, and what the launcher
// needs to show one: the Live2D model (from an installed character package, or for a "bundled" character
// from the resource folder) and the portrait artwork.
//
// Reading never fails: a missing, unreadable or foreign active-character file, or one naming a character
// this build does not have, gives the default character "tamsel" and is left as it is until the next
// selection replaces it. Nothing is cached: every call reads the manifest and the file anew.
//
// The functions with a Sources argument work on the sources given (tests use their own manifest, file and
// package answers); those without use program_sources(). The settings store calls active_character and the
// runtime supervisor active_character_id.
//
// Threading: no state of its own; any thread, several at once. A selection replaces the file atomically, so
// a reader sees the old choice or the new one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/character_records.hpp"
#include "desktop_records/model_forms.hpp"
#include "support/result.hpp"

namespace nuvel::characters {

inline constexpr std::string_view kDefaultCharacterId = "tamsel";
inline constexpr std::size_t kMaxCharacterIdBytes = 64;
// The file is a few dozen bytes; one far larger is no choice of ours.
inline constexpr std::size_t kMaxActiveFileBytes = 64 * 1024;

// The installed character package's model for a character id (an absolute path), or the content store's
// error text.
using InstalledEntrypoint = std::function<Result<std::filesystem::path>(std::string_view character_id)>;

struct Sources {
  std::vector<records::CharacterDefinition> manifest;
  std::optional<std::filesystem::path> active_path;
  InstalledEntrypoint installed_entrypoint;
  // The display name of a character, or the fallback (the name directory).
  std::function<std::string(std::string_view id, std::string_view fallback)> display_name;
};

// The built-in manifest, the active-character file of this user, the installed packages and the name
// directory.
Sources program_sources();

// The built-in manifest's characters, in its order. The manifest is part of the program: one that does not
// read, or is not of schema 1, stops the program ("shared character manifest must be valid JSON",
// "unsupported character manifest").
std::vector<records::CharacterDefinition> shared_manifest();

// %APPDATA%\Nuvel\characters\active-character.json; none when the application data folder is unknown.
std::optional<std::filesystem::path> active_character_path();

std::string active_character_id(const Sources& sources);
std::string active_character_id();

// The record of one manifest entry judged against `active_id`; its name from the name directory.
records::CharacterEntry character_view(const Sources& sources, const records::CharacterDefinition& definition,
                                       std::string_view active_id);
records::CharacterEntry character_view(const records::CharacterDefinition& definition,
                                       std::string_view active_id);

// One record per manifest entry, in manifest order, against one reading of the active id.
std::vector<records::CharacterEntry> character_views(const Sources& sources);
std::vector<records::CharacterEntry> character_views();

// The active character's record (the first entry's when the active id is in no entry).
records::CharacterEntry active_character(const Sources& sources);
records::CharacterEntry active_character();

// Errors: "Character id is invalid." (not 1 to 64 bytes of ASCII letters, digits, "_" and "-"),
// "Character is not available in this build", "Only installed characters can be selected in this build."
Result<records::CharacterDefinition> find_selectable_character(const Sources& sources, std::string_view id);
Result<records::CharacterDefinition> find_selectable_character(std::string_view id);
std::optional<std::string> selection_error(const Sources& sources, std::string_view id);
std::optional<std::string> selection_error(std::string_view id);

struct Selection {
  records::CharacterEntry character;  // status "active"
  std::string outcome = "applied";
};

// Writes the choice. Errors: those of find_selectable_character, "Could not resolve active character path",
// "Could not create character settings directory: " + why, "Could not encode active character: " + why,
// and the private-file writer's texts (label "active character"). A failure leaves the old file.
Result<Selection> select_character(const Sources& sources, std::string_view id);
Result<Selection> select_character(std::string_view id);

// The launcher's model and artwork of one character, looked for in `resource_folders` in order. Errors:
// "Character id is invalid.", "Character is not available in this build", "Only installed characters have
// launcher model assets in this build.", the content store's text (a character that is not "bundled"),
// "Character does not have a bundled launcher model.", "Character model path is not a trusted bundled
// asset.", "Could not find bundled launcher model at " + the manifest's modelPath + ".", "Could not find
// bundled launcher artwork."
Result<records::CharacterAssets> resolve_launcher_assets(
    const Sources& sources, const std::vector<std::filesystem::path>& resource_folders, std::string_view id);
Result<records::CharacterAssets> resolve_launcher_assets(
    const std::vector<std::filesystem::path>& resource_folders, std::string_view id);

// The assets of every selectable character whose assets resolve, in manifest order.
std::vector<records::CharacterAssets> launcher_assets(
    const Sources& sources, const std::vector<std::filesystem::path>& resource_folders);
std::vector<records::CharacterAssets> launcher_assets(
    const std::vector<std::filesystem::path>& resource_folders);

// The path as text (bytes that are no UTF-8 as U+FFFD) with every backslash turned into "/".
std::string normalize_separators(const std::filesystem::path& path);

}  // namespace nuvel::characters
