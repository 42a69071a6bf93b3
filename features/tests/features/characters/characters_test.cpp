/*
 * Covers the list of characters, the stored choice of the active one, and the search for the files
 * the launcher draws. The functions under test take a Sources value with the manifest, the path of
 * the choice file and two callables, so each test changes a copy or the fixture's own value to set
 * up its situation. Selecting a character writes the choice file, and active_character_id reads it
 * back, falling back to the default when the file is not exactly as expected. Looking up one
 * character's assets reports an error, while the list of assets leaves out the characters whose
 * lookup fails.
 */
#include "features/characters/characters.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::characters {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Makes a manifest entry that is complete except for what the test varies. `source` is "bundled"
// for a model in the resource folder or "content" for one that comes from an installed package.
records::CharacterDefinition entry(std::string id, std::string source, std::optional<std::string> model_path,
                                   records::CharacterStatus status = records::CharacterStatus::installed) {
  records::CharacterDefinition definition;
  definition.id = id;
  definition.name = "Name of " + id;
  definition.subtitle = "Subtitle";
  definition.description = "Description";
  definition.tags = {"Tag"};
  definition.status = status;
  definition.version = "0.1.0";
  definition.model_path = std::move(model_path);
  definition.source = std::move(source);
  return definition;
}

class CharactersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = TempDir::create("nuvel-characters");
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    // The tests add entries to or replace this list in their own Sources, so each one starts again
    // from the built-in manifest.
    sources_.manifest = shared_manifest();
    sources_.active_path = *folder_ / "roaming" / "characters" / "active-character.json";
    // By default no package is installed, so a character of the content kind fails with this
    // message until a test replaces the callable.
    sources_.installed_entrypoint = [](std::string_view id) -> Result<fs::path> {
      return fail("character." + std::string(id) + " is not installed");
    };
    // Changes one name and passes the others through, so that a view can show both a name from the
    // backend and the manifest's own.
    sources_.display_name = [](std::string_view id, std::string_view fallback) {
      return id == "lorin" ? std::string("Lorin from the backend") : std::string(fallback);
    };
  }
  void write_active(const std::string& text) {
    // The folder does not exist after SetUp; opening the stream would fail without it.
    fs::create_directories(sources_.active_path->parent_path());
    std::ofstream(*sources_.active_path, std::ios::binary | std::ios::trunc) << text;
  }
  // A resource folder with the files that are asked for.
  fs::path resources(bool with_model, bool with_logo) {
    // The counter gives each call a fresh folder, so files of an earlier call cannot satisfy a
    // later lookup.
    const fs::path folder = *folder_ / ("resources-" + std::to_string(++folders_));
    fs::create_directories(folder / "assets" / "ozhena");
    fs::create_directories(folder / "assets" / "portraits");
    if (with_model) std::ofstream(folder / "assets" / "ozhena" / "Ozhena.safe.model3.json") << "{}";
    // The logo is the only picture created. The portrait files are left out on purpose of no
    // check: the lookup below still returns their paths.
    if (with_logo) std::ofstream(folder / "assets" / "portraits" / "nuvel-auth-logo.png") << "png";
    return folder;
  }

  std::optional<TempDir> folder_;
  Sources sources_;
  int folders_ = 0;
};

TEST_F(CharactersTest, TheBuiltInManifestListsTheFiveCharactersInItsOrder) {
  std::vector<std::string> ids;
  for (const auto& definition : shared_manifest()) {
    ids.push_back(definition.id);
    EXPECT_EQ(definition.status, records::CharacterStatus::installed);
    EXPECT_EQ(definition.version, "0.1.0");
  }
  // The order is compared too, since character_views keeps it and other tests pick views by index.
  EXPECT_EQ(ids, (std::vector<std::string>{"kessa", "lorin", "tamsel", "ozhena", "corvel"}));
}

// The file counts only when it holds exactly the three expected keys, once each, with schema 1 and
// an id spelled as in the manifest. Anything else gives the default, tamsel, without an error.
TEST_F(CharactersTest, TheActiveCharacterFileNamesTheChoiceOrTheDefaultStands) {
  const struct {
    const char* name;
    std::optional<std::string> text;
    const char* active;
  } cases[] = {
      {"no file", std::nullopt, "tamsel"},
      {"corvel", R"({"schemaVersion": 1, "characterId": "corvel", "updatedAtMs": 1700000000000})", "corvel"},
      {"schema 2", R"({"schemaVersion": 2, "characterId": "corvel", "updatedAtMs": 1})", "tamsel"},
      {"an extra key", R"({"schemaVersion": 1, "characterId": "corvel", "updatedAtMs": 1, "x": 0})",
       "tamsel"},
      {"a missing key", R"({"schemaVersion": 1, "characterId": "corvel"})", "tamsel"},
      {"a repeated key",
       R"({"schemaVersion": 1, "characterId": "corvel", "characterId": "kessa", "updatedAtMs": 1})",
       "tamsel"},
      {"an id not in the manifest", R"({"schemaVersion": 1, "characterId": "pemrith", "updatedAtMs": 1})",
       "tamsel"},
      {"the id in another case", R"({"schemaVersion": 1, "characterId": "Corvel", "updatedAtMs": 1})",
       "tamsel"},
      {"something after the object", R"({"schemaVersion": 1, "characterId": "corvel", "updatedAtMs": 1} x)",
       "tamsel"},
      {"not JSON", "corvel", "tamsel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, so that "no file" really has none; removing a file
    // that is not there is no error.
    fs::remove(*sources_.active_path);
    if (c.text) write_active(*c.text);
    EXPECT_EQ(active_character_id(sources_), c.active);
    if (c.text) {
      EXPECT_EQ(testing::read_file(*sources_.active_path), *c.text);  // a bad file stays as it is
    }
  }

  write_active(R"({"schemaVersion": 1, "characterId": "corvel", "updatedAtMs": 5})");
  const auto views = character_views(sources_);
  ASSERT_EQ(views.size(), 5u);
  // The stored choice shows up as a status of "active" in place of "installed", on one view only.
  for (const auto& view : views)
    EXPECT_EQ(view.status, view.id == "corvel" ? "active" : "installed") << view.id;
  EXPECT_EQ(views[1].name, "Lorin from the backend");
  // The id of this entry is corvel; its name in the manifest is Torvik, and it arrives here as the
  // fallback that display_name returns unchanged.
  EXPECT_EQ(views[4].name, "Torvik");
  EXPECT_EQ(active_character(sources_).id, "corvel");
  EXPECT_EQ(active_character(sources_).status, "active");
  // Without a path for the choice file, reading gives the default, whereas selecting a character
  // reports an error, as the next test shows.
  sources_.active_path.reset();
  EXPECT_EQ(active_character_id(sources_), "tamsel");
}

TEST_F(CharactersTest, SelectionChecksTheIdAndWritesTheChoiceAsAPrivateFile) {
  // The built-in entries are all installed, so refusing a character because of its status needs an
  // added one that is merely owned.
  sources_.manifest.push_back(entry("pemrith", "content", std::nullopt, records::CharacterStatus::owned));
  // The rows show the order of the checks: form of the id, presence in the manifest, then status.
  // 65 letters fail on the form, while 64 pass it and fail only because there is no such
  // character. "Kessa" is well formed but not found, so case counts.
  const struct {
    std::string id;
    std::optional<std::string> error;
  } cases[] = {
      {"", "Character id is invalid."},
      {std::string(65, 'a'), "Character id is invalid."},
      {"ke ssa", "Character id is invalid."},
      {"kessa/..", "Character id is invalid."},
      {std::string(64, 'a'), "Character is not available in this build"},
      {"Kessa", "Character is not available in this build"},
      {"pemrith", "Only installed characters can be selected in this build."},
      {"kessa", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(selection_error(sources_, c.id), c.error);
  }

  const auto views = character_views(sources_);
  // A status other than installed passes into the view unchanged; the added entry comes last
  // because views follow the manifest.
  EXPECT_EQ(views.back().status, "owned");

  const auto selected = select_character(sources_, "ozhena");
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ(selected->outcome, "applied");
  EXPECT_EQ(selected->character.id, "ozhena");
  EXPECT_EQ(selected->character.status, "active");
  // Kept to compare with the file after the refused selection further down.
  const std::string written = testing::read_file(*sources_.active_path);
  // Only the beginning is compared, because the time that follows differs on each run.
  EXPECT_TRUE(
      written.starts_with("{\n  \"schemaVersion\": 1,\n  \"characterId\": \"ozhena\",\n  \"updatedAtMs\": "))
      << written;
  EXPECT_EQ(testing::file_mode(*sources_.active_path), 0600u);
  EXPECT_EQ(active_character_id(sources_), "ozhena");

  // A refused selection leaves the file untouched.
  EXPECT_EQ(select_character(sources_, "pemrith").error().message,
            "Only installed characters can be selected in this build.");
  EXPECT_EQ(testing::read_file(*sources_.active_path), written);
  // A folder that cannot be made.
  Sources blocked = sources_;
  // A regular file stands where a folder is needed, so creating the directories below it must fail
  // whatever the user's rights are.
  std::ofstream(*folder_ / "plain-file") << "x";
  blocked.active_path = *folder_ / "plain-file" / "characters" / "active-character.json";
  const auto refused = select_character(blocked, "kessa");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Could not create character settings directory: "))
      << refused.error().message;
  blocked.active_path.reset();
  EXPECT_EQ(select_character(blocked, "kessa").error().message, "Could not resolve active character path");
}

// A model path has to start with assets\, use no empty, "." or ".." part, and end in .model3.json.
// The paths are checked as text with backslashes, and the message differs from that of a
// well-formed path whose file is missing, as in the last row.
TEST_F(CharactersTest, BundledModelPathsMustStayUnderTheAssetsFolder) {
  // The folder has both the model and the logo, so missing artwork cannot be the cause of a
  // refusal.
  const fs::path folder = resources(true, true);
  const struct {
    const char* model_path;
    const char* error;
  } cases[] = {
      {"assets\\..\\x.model3.json", "Character model path is not a trusted bundled asset."},
      {"assets\\a\\\\b.model3.json", "Character model path is not a trusted bundled asset."},
      {"assets\\.\\b.model3.json", "Character model path is not a trusted bundled asset."},
      {"resources\\a.model3.json", "Character model path is not a trusted bundled asset."},
      {"assets\\a.model3.json.txt", "Character model path is not a trusted bundled asset."},
      {"\\assets\\a.model3.json", "Character model path is not a trusted bundled asset."},
      {"assets\\nowhere\\N.model3.json",
       "Could not find bundled launcher model at assets\\nowhere\\N.model3.json."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_path);
    Sources sources = sources_;
    // Replaces the whole manifest, so the lookup of "ozhena" meets the path under test and not the
    // built-in one.
    sources.manifest = {entry("ozhena", "bundled", c.model_path)};
    const auto assets = resolve_launcher_assets(sources, {folder}, "ozhena");
    ASSERT_FALSE(assets);
    EXPECT_EQ(assets.error().message, c.error);
  }
  Sources no_model = sources_;
  no_model.manifest = {entry("ozhena", "bundled", std::nullopt)};
  EXPECT_EQ(resolve_launcher_assets(no_model, {folder}, "ozhena").error().message,
            "Character does not have a bundled launcher model.");
}

TEST_F(CharactersTest, LauncherAssetsComeFromAnInstalledPackageOrTheResourceFolder) {
  // No resource folder: the bundled model is not found, and the list is empty.
  EXPECT_EQ(resolve_launcher_assets(sources_, {}, "ozhena").error().message,
            "Could not find bundled launcher model at assets\\ozhena\\Ozhena.safe.model3.json.");
  // The same lookup failure that gives an error for one character only shortens the list here.
  EXPECT_TRUE(launcher_assets(sources_, {}).empty());
  // The model but no logo.
  EXPECT_EQ(resolve_launcher_assets(sources_, {resources(true, false)}, "ozhena").error().message,
            "Could not find bundled launcher artwork.");

  // The first folder lacks the model, the second has model and artwork.
  const fs::path empty = resources(false, false);
  // Passed as the second folder below, so the search has to go on after a folder without the
  // model.
  const fs::path full = resources(true, true);
  const auto ozhena = resolve_launcher_assets(sources_, {empty, full}, "ozhena");
  ASSERT_TRUE(ozhena) << ozhena.error().message;
  // The model's path is returned in canonical form, the picture paths simply joined to the folder
  // that held the model. Comparing with the plain path would fail if the temporary folder were
  // reached through a symbolic link.
  EXPECT_EQ(ozhena->model_file_path, fs::canonical(full / "assets/ozhena/Ozhena.safe.model3.json").string());
  // This file was never created, so portrait paths are returned without a check that they exist;
  // only the logo's absence was an error above.
  EXPECT_EQ(ozhena->portrait_file_path, (full / "assets/portraits/ozhena.png").string());
  EXPECT_EQ(ozhena->card_portrait_file_path, (full / "assets/portraits/ozhena-card.png").string());
  EXPECT_EQ(ozhena->banner_portrait_file_path, (full / "assets/portraits/ozhena-banner.png").string());
  EXPECT_EQ(ozhena->auth_logo_file_path, (full / "assets/portraits/nuvel-auth-logo.png").string());
  EXPECT_TRUE(ozhena->texture_overrides.empty());

  // A character of the content kind needs its package: the store's error, and it is left out of the list.
  EXPECT_EQ(resolve_launcher_assets(sources_, {full}, "tamsel").error().message,
            "character.tamsel is not installed");
  std::vector<std::string> listed;
  for (const auto& assets : launcher_assets(sources_, {full})) listed.push_back(assets.character_id);
  EXPECT_EQ(listed, std::vector<std::string>{"ozhena"});

  // Once installed, the package's model is drawn; an owned character never is.
  const fs::path package_model = *folder_ / "packages" / "tamsel" / "Tamsel.model3.json";
  // Captures package_model by reference, so the callable may be used only while this test body
  // runs.
  sources_.installed_entrypoint = [&](std::string_view id) -> Result<fs::path> {
    if (id == "tamsel") return package_model;
    return fail("character." + std::string(id) + " is not installed");
  };
  // The entry has a model path that would resolve, so the refusal below can come only from its
  // owned status.
  sources_.manifest.push_back(entry("pemrith", "bundled", "assets\\ozhena\\Ozhena.safe.model3.json",
                                    records::CharacterStatus::owned));
  EXPECT_EQ(resolve_launcher_assets(sources_, {full}, "tamsel")->model_file_path, package_model.string());
  EXPECT_EQ(resolve_launcher_assets(sources_, {full}, "pemrith").error().message,
            "Only installed characters have launcher model assets in this build.");
  listed.clear();
  for (const auto& assets : launcher_assets(sources_, {full})) listed.push_back(assets.character_id);
  // The order is that of the manifest, tamsel before ozhena, and the owned pemrith is left out
  // without an error.
  EXPECT_EQ(listed, (std::vector<std::string>{"tamsel", "ozhena"}));
}

TEST(CharacterPaths, SeparatorsAreForwardSlashes) {
  EXPECT_EQ(normalize_separators("C:\\a\\b"), "C:/a/b");
  EXPECT_EQ(normalize_separators("\\\\?\\C:\\x.model3.json"), "//?/C:/x.model3.json");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD, so the
  // result is valid text even when the path was not.
  EXPECT_EQ(normalize_separators(std::string("a\\\xff")), "a/\xef\xbf\xbd");
}

}  // namespace
}  // namespace nuvel::characters
