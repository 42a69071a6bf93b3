/*
 * Builds character records from the built-in manifest and the saved choice, stores a new choice,
 * and resolves the model and artwork paths the launcher shows. Ids handed in for selecting or for
 * asset lookup pass one shared check of form, presence and status, while a saved id read back is
 * only looked up in the manifest. Functions taking a Sources depend on what it holds, and the
 * overloads at the end build a new one per call and forward to them. Failures travel as Result
 * texts, except that an unusable built-in manifest aborts the process.
 */
#include "features/characters/characters.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "features/characters/character_manifest_text.hpp"
#include "features/characters/character_names.hpp"
#include "features/content/content_store.hpp"
#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"
#include "support/utf8.hpp"

namespace nuvel::characters {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidId = "Character id is invalid.";
constexpr std::string_view kNotInBuild = "Character is not available in this build";
constexpr std::string_view kModelPrefix = "assets/";
constexpr std::string_view kModelSuffix = ".model3.json";
constexpr std::string_view kAuthLogo = "nuvel-auth-logo.png";

// The ranges are spelled out, so the answer does not depend on the locale. "/", "\" and "." are
// refused, which matters because resolve_launcher_assets puts the id into file names. "tamsel"
// passes; "a.b", an empty id and one of 65 bytes do not.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxCharacterIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// An exact, case-sensitive search in which the first of two equal ids wins. The pointer refers
// into sources.manifest, so it holds only while that vector lives unchanged.
const records::CharacterDefinition* find_entry(const Sources& sources, std::string_view id) {
  for (const records::CharacterDefinition& entry : sources.manifest) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The order of the checks decides which text the user sees: form first, then presence, then
// status. Only the owned status is refused, with the caller's own wording. The pointer is borrowed
// from `sources`, as in find_entry.
Result<const records::CharacterDefinition*> find_listed(const Sources& sources, std::string_view id,
                                                        std::string_view owned_error) {
  if (!valid_id(id)) return fail(std::string(kInvalidId));
  const records::CharacterDefinition* entry = find_entry(sources, id);
  if (entry == nullptr) return fail(std::string(kNotInBuild));
  if (entry->status == records::CharacterStatus::owned) return fail(std::string(owned_error));
  return entry;
}

// The components of a bundled model path written with backslashes, when it names a model3 file under
// "assets" without climbing out of it; none otherwise.
std::optional<std::vector<std::string>> trusted_model_components(std::string_view model_path) {
  std::string path(model_path);
  // This must come before the tests below. Left as it is, "assets/..\x.model3.json" would split
  // into "assets" and "..\x.model3.json", and the ".." test would miss the climb.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.starts_with(kModelPrefix) || !path.ends_with(kModelSuffix)) return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  // Cuts at each slash: "assets\tamsel\a.model3.json" gives "assets", "tamsel" and
  // "a.model3.json". The last piece has no slash after it, so it is checked and stored before the
  // loop ends.
  for (;;) {
    const std::size_t slash = path.find('/', start);
    std::string component =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty piece comes from a doubled slash. One bad piece refuses the whole path; nothing is
    // normalised away.
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    components.push_back(std::move(component));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components;
}

// The path is judged before the disk is touched, then the folders are tried in order and the first
// one holding the file wins.
Result<fs::path> bundled_model(const records::CharacterDefinition& entry,
                               const std::vector<fs::path>& folders) {
  if (!entry.model_path) return fail("Character does not have a bundled launcher model.");
  const auto components = trusted_model_components(*entry.model_path);
  if (!components) return fail("Character model path is not a trusted bundled asset.");
  for (const fs::path& folder : folders) {
    fs::path joined = folder;
    for (const std::string& component : *components) joined /= component;
    std::error_code error;
    // With the error_code overload, a folder that is missing or cannot be read does not throw; it
    // counts as "not here" and the search goes on.
    if (!fs::is_regular_file(joined, error)) continue;
    fs::path canonical = fs::canonical(joined, error);
    // The file was found already, so a failure to canonicalise it costs only the resolved form of
    // the path, not the result.
    return error ? joined : canonical;
  }
  return fail("Could not find bundled launcher model at " + *entry.model_path + ".");
}

// A folder counts only when it also holds the auth logo, so an incomplete artwork folder is passed
// over for the next one. The portraits of single characters are not checked here.
Result<fs::path> artwork_folder(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / "assets" / "portraits";
    std::error_code error;
    if (fs::is_directory(candidate, error) && fs::is_regular_file(candidate / kAuthLogo, error))
      return candidate;
  }
  return fail("Could not find bundled launcher artwork.");
}

}  // namespace

std::vector<records::CharacterDefinition> shared_manifest() {
  auto manifest = records::read_character_manifest(kBuiltInManifestText);
  if (!manifest) {
    std::fprintf(stderr, "shared character manifest must be valid JSON: %s\n",
                 manifest.error().message.c_str());
    std::abort();
  }
  if (manifest->schema_version != 1) {
    std::fprintf(stderr, "unsupported character manifest\n");
    std::abort();
  }
  // Moved out because the local Result is about to go away; the schema version is not passed on
  // once it has been checked.
  return std::move(manifest->characters);
}

// Only computes the path and creates nothing. Without a path, active_character_id gives the
// default while select_character fails.
std::optional<fs::path> active_character_path() {
  auto folder = util::roaming_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "characters" / "active-character.json";
}

// Parses the manifest on each call. The lambdas capture nothing, so the returned Sources can be
// copied and kept freely.
Sources program_sources() {
  return Sources{
      .manifest = shared_manifest(),
      .active_path = active_character_path(),
      .installed_entrypoint = [](std::string_view id) -> Result<fs::path> {
        // The content root is asked for at each lookup, not when the Sources is built, so a
        // failure here is the error of that one lookup.
        NUVEL_TRY(root, content::content_root());
        return content::installed_character_entrypoint(root, id);
      },
      .display_name = [](std::string_view id,
                         std::string_view fallback) { return characters::display_name(id, fallback); },
  };
}

// Each step that fails ends in the default id. That id is not itself looked up, so with a manifest
// lacking it the result names no entry; active_character deals with that case.
std::string active_character_id(const Sources& sources) {
  const std::string fallback(kDefaultCharacterId);
  if (!sources.active_path) return fallback;
  auto text = util::read_file_capped(*sources.active_path, kMaxActiveFileBytes);
  if (!text) return fallback;
  auto file = records::read_active_character_file(*text);
  // The order matters: the record may be dereferenced only once it is known to have been read.
  if (!file || file->schema_version != 1) return fallback;
  // Status is not looked at: an entry the user may no longer select still shows as the choice made.
  return find_entry(sources, file->character_id) != nullptr ? file->character_id : fallback;
}

records::CharacterEntry character_view(const Sources& sources, const records::CharacterDefinition& definition,
                                       std::string_view active_id) {
  records::CharacterEntry entry;
  entry.id = definition.id;
  // Calling an empty std::function would throw, so a Sources without a name lookup gets the
  // manifest's name.
  entry.name = sources.display_name ? sources.display_name(definition.id, definition.name) : definition.name;
  entry.subtitle = definition.subtitle;
  entry.description = definition.description;
  entry.tags = definition.tags;
  // Being active outranks the manifest's status, so an owned entry that was chosen earlier shows
  // "active" and not "owned". Any other status than owned shows as "installed".
  if (definition.id == active_id) {
    entry.status = "active";
  } else {
    entry.status = definition.status == records::CharacterStatus::owned ? "owned" : "installed";
  }
  entry.version = definition.version;
  entry.size_bytes = definition.size_bytes;
  entry.model_path = definition.model_path;
  entry.source = definition.source;
  return entry;
}

std::vector<records::CharacterEntry> character_views(const Sources& sources) {
  // Read once before the loop, so that a selection made meanwhile cannot leave the list with two
  // active characters or none.
  const std::string active = active_character_id(sources);
  std::vector<records::CharacterEntry> views;
  views.reserve(sources.manifest.size());
  for (const records::CharacterDefinition& definition : sources.manifest)
    views.push_back(character_view(sources, definition, active));
  return views;
}

// When the first entry stands in for a missing id, it is still judged against that id, so its
// status reads "owned" or "installed", not "active". An empty manifest gives a default-constructed
// record.
records::CharacterEntry active_character(const Sources& sources) {
  const std::string active = active_character_id(sources);
  const records::CharacterDefinition* entry = find_entry(sources, active);
  if (entry == nullptr && !sources.manifest.empty()) entry = &sources.manifest.front();
  if (entry == nullptr) return {};
  return character_view(sources, *entry, active);
}

Result<records::CharacterDefinition> find_selectable_character(const Sources& sources, std::string_view id) {
  NUVEL_TRY(entry, find_listed(sources, id, "Only installed characters can be selected in this build."));
  // Returns a copy, not the borrowed pointer: the overload without a Sources passes a temporary,
  // whose manifest is gone once the call is over.
  return *entry;
}

// No value means the id may be selected. Sharing the check with select_character keeps the two
// answers and their texts the same.
std::optional<std::string> selection_error(const Sources& sources, std::string_view id) {
  auto found = find_selectable_character(sources, id);
  if (found) return std::nullopt;
  return found.error().message;
}

// The id and the path are settled before anything is created on disk, so a refused id leaves no
// folder behind.
Result<Selection> select_character(const Sources& sources, std::string_view id) {
  NUVEL_TRY(definition, find_selectable_character(sources, id));
  if (!sources.active_path) return fail("Could not resolve active character path");
  std::error_code error;
  // A folder that already exists is no error here.
  fs::create_directories(sources.active_path->parent_path(), error);
  if (error) return fail("Could not create character settings directory: " + error.message());
  records::ActiveCharacterFile file;
  // The schema version stays at the record's default; active_character_id accepts the file only
  // when it reads back as 1.
  file.character_id = definition.id;
  file.updated_at_ms = util::now_unix_ms();
  if (auto written = private_file::write_atomic(
          *sources.active_path, records::write_active_character_file(file), "active character");
      !written) {
    return written.error();
  }
  // Judged against its own id, the record is "active" without the file being read again.
  return Selection{character_view(sources, definition, definition.id), "applied"};
}

// An installed package's model comes before the bundled one. The artwork is taken from the
// resource folders in both cases, so a character with an installed model still fails without them.
Result<records::CharacterAssets> resolve_launcher_assets(const Sources& sources,
                                                         const std::vector<fs::path>& folders,
                                                         std::string_view id) {
  NUVEL_TRY(entry,
            find_listed(sources, id, "Only installed characters have launcher model assets in this build."));
  fs::path model;
  // A Sources without a package lookup is treated as having no package, so it takes the same
  // fallback as a failed lookup.
  Result<fs::path> installed =
      sources.installed_entrypoint
          ? sources.installed_entrypoint(id)
          : Result<fs::path>(fail("character." + std::string(id) + " is not installed"));
  if (installed) {
    model = std::move(*installed);
  } else {
    // Any lookup error lets a "bundled" character fall back to the resource folders; for other
    // sources that error is the answer.
    if (entry->source != "bundled") return installed.error();
    NUVEL_TRY(bundled, bundled_model(*entry, folders));
    model = std::move(bundled);
  }
  NUVEL_TRY(artwork, artwork_folder(folders));
  records::CharacterAssets assets;
  assets.character_id = entry->id;
  assets.model_file_path = normalize_separators(model);
  // These paths are composed, not looked up: "tamsel" gives "tamsel.png", "tamsel-card.png" and
  // "tamsel-banner.png" whether or not the files exist.
  assets.portrait_file_path = normalize_separators(artwork / (entry->id + ".png"));
  assets.card_portrait_file_path = normalize_separators(artwork / (entry->id + "-card.png"));
  assets.banner_portrait_file_path = normalize_separators(artwork / (entry->id + "-banner.png"));
  assets.auth_logo_file_path = normalize_separators(artwork / kAuthLogo);
  return assets;
}

std::vector<records::CharacterAssets> launcher_assets(const Sources& sources,
                                                      const std::vector<fs::path>& folders) {
  std::vector<records::CharacterAssets> all;
  for (const records::CharacterDefinition& entry : sources.manifest) {
    // Owned entries would be refused by find_listed anyway; skipping them saves the call.
    if (entry.status == records::CharacterStatus::owned) continue;
    // A character that fails to resolve is left out and its error dropped, so one missing model
    // does not cost the others.
    if (auto assets = resolve_launcher_assets(sources, folders, entry.id)) all.push_back(std::move(*assets));
  }
  return all;
}

std::string normalize_separators(const fs::path& path) {
  std::string text = util::replace_invalid_utf8(path.string());
  // Replacing single bytes is sound in UTF-8, where a backslash byte cannot be part of a longer
  // character.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Here and below, the temporary Sources lives until the call returns, and the results are values
// that do not point into it.
std::string active_character_id() { return active_character_id(program_sources()); }
records::CharacterEntry character_view(const records::CharacterDefinition& definition,
                                       std::string_view active_id) {
  return character_view(program_sources(), definition, active_id);
}
std::vector<records::CharacterEntry> character_views() { return character_views(program_sources()); }
records::CharacterEntry active_character() { return active_character(program_sources()); }
Result<records::CharacterDefinition> find_selectable_character(std::string_view id) {
  return find_selectable_character(program_sources(), id);
}
std::optional<std::string> selection_error(std::string_view id) {
  return selection_error(program_sources(), id);
}
Result<Selection> select_character(std::string_view id) { return select_character(program_sources(), id); }
Result<records::CharacterAssets> resolve_launcher_assets(const std::vector<fs::path>& folders,
                                                         std::string_view id) {
  return resolve_launcher_assets(program_sources(), folders, id);
}
std::vector<records::CharacterAssets> launcher_assets(const std::vector<fs::path>& folders) {
  return launcher_assets(program_sources(), folders);
}

}  // namespace nuvel::characters
