// The active-character file `active-character.json` on any content, read as the desktop reads it against
// the built-in characters. Reading never fails and never changes the file: the choice is the file's
// character when the file is a record of schema 1 naming one of the built-in characters, else the default;
// the character records show exactly that one as active. Selecting the character read writes a file that
// reads back to the same choice. The file lives in a private folder made once for the run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop_records/character_records.hpp"
#include "features/characters/characters.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace characters = nuvel::characters;
namespace records = nuvel::records;

characters::Sources& sources() {
  static characters::Sources shared;
  return shared;
}

bool in_manifest(std::string_view id) {
  for (const records::CharacterDefinition& entry : sources().manifest)
    if (entry.id == id) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  characters::Sources& made = sources();
  made.manifest = characters::shared_manifest();
  made.active_path =
      nuvel::fuzz::private_run_folder("active-character") / "characters" / "active-character.json";
  made.installed_entrypoint = [](std::string_view id) -> nuvel::Result<fs::path> {
    return nuvel::fail("character." + std::string(id) + " is not installed");
  };
  fs::create_directories(made.active_path->parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  const characters::Sources& from = sources();
  const fs::path& file = *from.active_path;
  nuvel::fuzz::write_file(file, text);

  auto read = records::read_active_character_file(text);
  if (read) nuvel::fuzz::expect_round_trip(text, *read);
  const bool names_one = read && read->schema_version == 1 && in_manifest(read->character_id);
  const std::string active = characters::active_character_id(from);
  NUVEL_FUZZ_EXPECT(active ==
                    (names_one ? read->character_id : std::string(characters::kDefaultCharacterId)));

  std::size_t shown_active = 0;
  for (const records::CharacterEntry& view : characters::character_views(from)) {
    if (view.status == "active") {
      ++shown_active;
      NUVEL_FUZZ_EXPECT(view.id == active);
    }
  }
  NUVEL_FUZZ_EXPECT(shown_active == (in_manifest(active) ? 1u : 0u));
  NUVEL_FUZZ_EXPECT(characters::active_character(from).id == active);
  NUVEL_FUZZ_EXPECT(nuvel::fuzz::read_file(file) == text);

  if (names_one && !characters::selection_error(from, active)) {
    auto selected = characters::select_character(from, active);
    NUVEL_FUZZ_EXPECT(selected && selected->character.id == active && selected->character.status == "active");
    auto written = records::read_active_character_file(nuvel::fuzz::read_file(file));
    NUVEL_FUZZ_EXPECT(written && written->schema_version == 1 && written->character_id == active);
    NUVEL_FUZZ_EXPECT(characters::active_character_id(from) == active);
  }
  return 0;
}
