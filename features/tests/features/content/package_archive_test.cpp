/*
 * Checks which package archives are accepted, with the exact refusal for each broken one, and what
 * staging writes to disk. The cases start from a valid fixture package and change its entries,
 * then write a zip and open it through open_validated_archive. An archive that passes is what
 * stage_package and extract_entry work on. Smaller tests cover the path rule, the reading of PNG
 * dimensions and file digests.
 */
#include "features/content/package_archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "features/content/package_staging.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/fixture_files.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::without_position;
using testing::ZipEntry;

// The character package with one entry changed by `change`.
std::vector<ZipEntry> character_with(const std::function<void(std::vector<ZipEntry>&)>& change) {
  // The fixture is built anew on each call, so one case's change cannot leak into the next.
  std::vector<ZipEntry> entries = testing::character_package("kessa");
  change(entries);
  return entries;
}

// Returns a reference into the vector, which adding or erasing entries can invalidate. If no name
// matches, the first entry is returned, so the list must not be empty.
ZipEntry& entry_named(std::vector<ZipEntry>& entries, std::string_view name) {
  for (ZipEntry& entry : entries)
    if (entry.name == name) return entry;
  return entries.front();
}

// Replaces the first match only, and leaves the text alone when there is none. A case must
// therefore quote the fixture's JSON exactly, spacing included.
void replace_in(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

TEST(PackageArchive, ManifestAndFileSetRules) {
  auto dir = testing::TempDir::create("nuvel-package-archive").value();
  // Edits the manifest, which is entry 0. The views are captured by value but still point to the
  // caller's text; that holds because character_with runs the change before it returns, while even
  // a temporary argument is alive.
  const auto manifest_edit = [](std::string_view from, std::string_view to) {
    return character_with([=](std::vector<ZipEntry>& entries) { replace_in(entries[0].bytes, from, to); });
  };
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string expected;
  };
  std::vector<ZipEntry> speech_extra = testing::speech_package();
  speech_extra.push_back({"notes.txt", "x", false, std::nullopt});
  std::vector<ZipEntry> speech_wrong_hash = testing::speech_package();
  // Entry 4 is vocab.txt. The manifest keeps the digest of the old content, so the mismatch shows
  // up in the file and not in the manifest.
  speech_wrong_hash[4].bytes = "changed";
  std::vector<ZipEntry> speech_upper = testing::speech_package();
  // The searched text is 9 characters long, so this overwrites the first digit of the first
  // digest. "A" is a valid hex digit, which leaves the capital letter as the reason for the
  // refusal.
  speech_upper[0].bytes.replace(speech_upper[0].bytes.find("sha256\":\"") + 9, 1, "A");
  std::vector<ZipEntry> speech_sixth = testing::speech_package();
  // The first "]}" closes the file list, so the new item lands at its end. Its 64 letters form a
  // well-formed digest, so the digest rule is not what refuses it.
  replace_in(speech_sixth[0].bytes, "]}",
             R"(,{"path":"extra.bin","sha256":")" + std::string(64, 'a') + R"("}]})");
  std::vector<ZipEntry> reordered = testing::speech_package();
  {
    // Only the manifest is rewritten from the reversed list; the archive entries stay where they
    // were. The two orders now differ, and the package must still be accepted.
    std::vector<ZipEntry> files(reordered.begin() + 1, reordered.end());
    std::reverse(files.begin(), files.end());
    reordered[0].bytes = testing::speech_manifest(files);
  }
  std::vector<ZipEntry> many_textures = character_with([](std::vector<ZipEntry>& entries) {
    // None of the six names is in the archive, yet the expected error is about the model's
    // references, so that check comes before the files are compared.
    replace_in(entry_named(entries, "model/kessa.model3.json").bytes, R"(["model/texture_00.png"])",
               R"(["a.png","b.png","c.png","d.png","e.png","f.png"])");
  });
  const Case cases[] = {
      {"speech package", testing::speech_package(), "<ok>"},
      {"speech files in another order", reordered, "<ok>"},
      {"character package", testing::character_package("kessa"), "<ok>"},
      {"speech archive with an extra entry", speech_extra, "speech package contains undeclared files"},
      {"speech file changed", speech_wrong_hash, "speech hash mismatch for vocab.txt"},
      {"speech digest in capitals", speech_upper, "invalid SHA-256 for encoder-model.int8.onnx"},
      {"speech manifest with a sixth file", speech_sixth, "invalid speech package manifest"},
      {"format not zip-v1", manifest_edit("zip-v1", "zip-v2"), "unsupported package schema or format"},
      {"character ID with a dot", manifest_edit(R"("character_id":"kessa")", R"("character_id":"kes.sa")"),
       "invalid content ID \"kes.sa\""},
      {"package ID of another character",
       manifest_edit(R"("package_id":"character.kessa")", R"("package_id":"character.other")"),
       "character package ID mismatch"},
      {"expression codes 0 to 5", manifest_edit(R"("emotion":6)", R"("emotion":0)"),
       "invalid character package manifest"},
      {"model without Physics", character_with([](std::vector<ZipEntry>& entries) {
         // The physics file stays in the archive; the missing field is reported before the file
         // set is compared.
         replace_in(entry_named(entries, "model/kessa.model3.json").bytes,
                    R"(,"Physics":"model/kessa.physics3.json")", "");
       }),
       "invalid model3 JSON: missing field `Physics`"},
      {"six textures", many_textures, "unsupported Live2D model references"},
      {"a file the model does not name", character_with([](std::vector<ZipEntry>& entries) {
         entries.push_back({"model/kessa.pose3.json", "{}", false, std::nullopt});
       }),
       "character package files do not match its manifest"},
      {"texture of 2048 by 1024", character_with([](std::vector<ZipEntry>& entries) {
         // The head is a readable PNG one, so the refusal is about the dimensions, 2048 by 1024
         // not being square.
         entry_named(entries, "model/texture_00.png").bytes = testing::png_head(2048, 1024);
       }),
       "invalid character texture model/texture_00.png"},
      // The manifest is written anew when the package is staged, so it can be none of the files the
      // manifest or the model names.
      {"entrypoint naming the manifest", character_with([](std::vector<ZipEntry>& entries) {
         // A copy, because the entry it comes from is erased below.
         const std::string model = entry_named(entries, "model/kessa.model3.json").bytes;
         replace_in(entries[0].bytes, R"("entrypoint":"model/kessa.model3.json")",
                    R"("entrypoint":"package.json")");
         // Merges the model into the manifest so that package.json could serve as both: a model
         // {"a":1} and a manifest {"b":2} become {"a":1,"b":2}. That leaves the path itself as the
         // reason for the refusal.
         replace_in(entries[0].bytes, "{", model.substr(0, model.size() - 1) + ",");
         std::erase_if(entries,
                       [](const ZipEntry& entry) { return entry.name == "model/kessa.model3.json"; });
       }),
       "invalid character package manifest"},
      {"idle motion naming the manifest", character_with([](std::vector<ZipEntry>& entries) {
         replace_in(entries[0].bytes, "motions/idle.motion3.json", "package.json");
         // The old motion file goes too, otherwise it would be an undeclared file and break a
         // second rule.
         std::erase_if(entries,
                       [](const ZipEntry& entry) { return entry.name == "motions/idle.motion3.json"; });
       }),
       "invalid character package manifest"},
      {"model naming the manifest as its moc", character_with([](std::vector<ZipEntry>& entries) {
         // The moc is named by the model and not by the manifest, so this refusal comes from the
         // check of the model's references.
         replace_in(entry_named(entries, "model/kessa.model3.json").bytes, "model/kessa.moc3",
                    "package.json");
         std::erase_if(entries, [](const ZipEntry& entry) { return entry.name == "model/kessa.moc3"; });
       }),
       "unsupported Live2D model references"},
      {"a file that is the folder of another", character_with([](std::vector<ZipEntry>& entries) {
         // Manifest and archive entry are renamed together, so the names still agree. The clash is
         // on disk, where "expressions" cannot be a file and a folder at once.
         replace_in(entries[0].bytes, "motions/idle.motion3.json", "expressions");
         entry_named(entries, "motions/idle.motion3.json").name = "expressions";
       }),
       "unsafe package entry expressions"},
      {"manifest over 65,536 bytes",
       manifest_edit(R"("character_id")",
                     std::string(R"("pad":")") + std::string(70000, ' ') + R"(","character_id")"),
       "package manifest is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir.path() / "package.zip";
    ASSERT_TRUE(testing::write_zip(archive, c.entries));
    // The whole message is compared, so a package refused for a different reason than the intended
    // one fails the test.
    EXPECT_EQ(without_position(outcome(open_validated_archive(archive))), c.expected);
  }
}

TEST(PackageArchive, PathRuleAndPngHead) {
  struct Case {
    std::string path;
    bool ok;
  };
  // A path may be 240 characters long, with "/" between parts that are not empty, "." or "..".
  // Backslash, colon and NUL are refused anywhere; the NUL case passes its length of 3, as the
  // string would otherwise end after "a".
  const Case cases[] = {
      {"a/b/c.txt", true},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"/a", false},
      {"a\\b", false},
      {"c:a", false},
      {std::string("a\0b", 3), false},
      {"a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(validate_package_path(c.path)), c.ok) << c.path;
  EXPECT_EQ(outcome(validate_package_path("x/../y")), "unsafe package path \"x/../y\"");
  EXPECT_EQ(png_dimensions(testing::png_head(2048, 2048)),
            (std::pair<std::uint32_t, std::uint32_t>{2048, 2048}));
  // At 44 bytes the input is not merely short; it lacks the PNG signature, and the result is empty
  // rather than a pair of made-up numbers.
  EXPECT_EQ(png_dimensions(std::string("\xff\xd8\xff\xe0", 4) + std::string(40, '\0')), std::nullopt);
}

TEST(PackageStaging, FreshFolderOnlyAndTheManifestWrittenAnew) {
  auto dir = testing::TempDir::create("nuvel-package-staging").value();
  const fs::path archive = dir.path() / "package.zip";
  std::vector<ZipEntry> entries = testing::character_package("kessa");
  // The validator accepts an unknown key. It serves as a marker that would show up in the staged
  // manifest if the original text were copied.
  replace_in(entries[0].bytes, R"("schema_version":1,)", R"("schema_version":1,"unknown_key":true,)");
  ASSERT_TRUE(testing::write_zip(archive, entries));
  auto validated = open_validated_archive(archive);
  ASSERT_TRUE(validated) << validated.error().message;
  fs::create_directories(dir.path() / "taken");
  // An existing folder is refused even when empty, and nothing is written into it.
  EXPECT_EQ(outcome(stage_package(*validated, dir.path() / "taken")),
            "package staging directory already exists");
  EXPECT_TRUE(fs::is_empty(dir.path() / "taken"));
  ASSERT_EQ(outcome(stage_package(*validated, dir.path() / "stage")), "<ok>");
  const std::string manifest = testing::file_bytes(dir.path() / "stage/package.json");
  EXPECT_EQ(manifest.find("unknown_key"), std::string::npos);
  // The space after the colon is another sign of newly written text, as the fixture's JSON has
  // none there.
  EXPECT_NE(manifest.find("\"runtime_profile\": null"), std::string::npos);
  EXPECT_EQ(testing::file_bytes(dir.path() / "stage/model/kessa.moc3"),
            entry_named(entries, "model/kessa.moc3").bytes);
  EXPECT_EQ(outcome(extract_entry(*validated, "../x")), "unsafe package path \"../x\"");
  // The file exists from staging, so the write must fail and leave its content alone. The error
  // text is left open.
  EXPECT_NE(outcome(write_new_file(dir.path() / "stage/package.json", "x")), "<ok>");
  EXPECT_EQ(testing::file_bytes(dir.path() / "stage/package.json"), manifest);

  testing::put_file(dir.path() / "empty", "");
  EXPECT_EQ(sha256_file(dir.path() / "empty").value().sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length is odd, so a reader working in blocks of an even size ends on a partial one. The
  // digest must equal that of the same bytes hashed in memory.
  const std::string bytes = testing::noise_bytes(600'001);
  testing::put_file(dir.path() / "noise", bytes);
  const FileDigest digest = sha256_file(dir.path() / "noise").value();
  EXPECT_EQ(digest.size, bytes.size());
  EXPECT_EQ(digest.sha256, util::sha256_hex(bytes));
}

}  // namespace
}  // namespace nuvel::content
