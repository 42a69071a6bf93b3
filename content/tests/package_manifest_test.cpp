/*
 * Exercises the readers of package manifests and model documents, and the manifest writer. Fixture
 * files fix the exact staged text, while small manifests built in code vary one detail at a time
 * for the error and acceptance tables. The tables compare whole messages, so rewording a reader
 * error breaks them. Manifest errors are mostly compared without their position, model document
 * errors with it.
 */
#include "content/package_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "content/model_document.hpp"
#include "testing/fixture_files.hpp"

namespace nuvel::content {
namespace {

using testing::fixture;
using testing::outcome;
using testing::without_position;

// The six required members, with `version` and `package_kind` left to the case.
std::string manifest(const std::string& version, const std::string& kind, const std::string& extra = "") {
  // Version and kind are pasted in as raw JSON, so the caller supplies the quotes: passing `1`
  // gives a number and `{"character":1}` an object. The extra text lands just before the closing
  // brace and has to start with its own comma.
  return R"({"schema_version":1,"package_format":"zip-v1","package_id":"character.sample","package_kind":)" +
         kind + R"(,"version":)" + version + R"(,"min_app_version":"2.0.0")" + extra + "}";
}

// Valid in all six required members, so an error in a case built with it comes from the extra text
// alone.
std::string manifest_with(const std::string& extra) { return manifest("\"1.0.0\"", "\"character\"", extra); }

// The input and the staged text are separate fixtures: the writer has its own layout and need not
// reproduce the file it was given. The second read shows that nothing is lost on the way.
TEST(PackageManifestFile, StagedSpeechModelIsWrittenWithEveryKeyAndReadsBackEqual) {
  auto read = read_package_manifest(fixture("content/tests/fixtures/speech-model-package.json"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->package_kind, PackageKind::speech_model);
  // Absent optional members read as nullopt and an absent list as an empty one, so a caller can
  // tell a missing text from an empty text but not a missing list from an empty list.
  EXPECT_EQ(read->character_id, std::nullopt);
  EXPECT_EQ(read->runtime_profile, std::nullopt);
  EXPECT_EQ(read->entrypoint, std::nullopt);
  EXPECT_EQ(read->idle_motion, std::nullopt);
  EXPECT_TRUE(read->expressions.empty());
  // Stops the test on a wrong count, since the index below would otherwise run past the end.
  ASSERT_EQ(read->files.size(), 2u);
  EXPECT_EQ(read->files[1].path, "model/tokens.txt");

  const std::string staged = write_package_manifest(*read);
  EXPECT_EQ(staged, fixture("content/tests/fixtures/speech-model-package.staged.json"));
  EXPECT_EQ(read_package_manifest(staged).value(), *read);
}

// Here the staged text is itself the input, so reading and writing again must give the same bytes.
// Any change to key order, indentation or number format shows up as a difference.
TEST(PackageManifestFile, StagedCharacterIsWrittenByteExactAndReadsBackEqual) {
  const std::string staged = fixture("content/tests/fixtures/character-package.staged.json");
  auto read = read_package_manifest(staged);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->character_id, std::optional<std::string>("sample"));
  // A minimum application version may itself be a pre-release.
  EXPECT_EQ(read->min_app_version.to_string(), "1.0.0-rc.2");
  ASSERT_EQ(read->expressions.size(), 2u);
  // List order is kept: the second expression of the file is still at index 1, with its emotion
  // number and path together.
  EXPECT_EQ(read->expressions[1], (CharacterExpression{4, "expressions/joy.exp3.json"}));
  EXPECT_EQ(write_package_manifest(*read), staged);
}

// The array form gives the members by position. After the six required elements the rest may be
// left off and take the same defaults as absent keys.
TEST(PackageManifestFile, ArrayFormNeedsTheSixRequiredElements) {
  auto six = read_package_manifest(R"([1, "zip-v1", "character.sample", "character", "1.0.0", "2.0.0"])");
  ASSERT_TRUE(six) << six.error().message;
  EXPECT_EQ(six->package_id, "character.sample");
  EXPECT_EQ(six->min_app_version.to_string(), "2.0.0");
  EXPECT_EQ(six->entrypoint, std::nullopt);
  EXPECT_TRUE(six->expressions.empty());
  EXPECT_TRUE(six->files.empty());

  // The message names the full twelve elements although six are enough. Column 55 is the closing
  // bracket, where the sixth element was expected.
  EXPECT_EQ(outcome(read_package_manifest(R"([1, "zip-v1", "character.sample", "character", "1.0.0"])")),
            "invalid length 5, expected struct PackageManifest with 12 elements at line 1 column 55");
  // All twelve positions are filled here: six required values, four nulls and two empty lists. The
  // thirteenth element, the `0` at column 66, is therefore reported as trailing text and not as a
  // wrong length.
  EXPECT_EQ(outcome(read_package_manifest(
                R"([1,"f","p","character","1.0.0","1.0.0",null,null,null,null,[],[],0])")),
            "trailing characters at line 1 column 66");
}

TEST(PackageManifestFile, ReaderErrors) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The reader stops at the first problem in text order. The schema number 4294967296, one above
  // the largest u32, is reported although the other required keys are missing too. Lists may be
  // absent but not null, and a null still counts as an occurrence of its key, so `character_id`
  // given first as null and then as a text is a duplicate. An emotion has to be an integer from 0
  // to 255: 256 and -1 are invalid values, while 1.0 is already the wrong type.
  const Case cases[] = {
      {"empty object names the first key", "{}", "missing field `schema_version`"},
      {"every key but min_app_version",
       R"({"schema_version":1,"package_format":"f","package_id":"p","package_kind":"character","version":"1.0.0"})",
       "missing field `min_app_version`"},
      {"expressions null", manifest_with(R"(,"expressions":null)"),
       "invalid type: null, expected a sequence"},
      {"files null", manifest_with(R"(,"files":null)"), "invalid type: null, expected a sequence"},
      {"character_id twice, first null", manifest_with(R"(,"character_id":null,"character_id":"x")"),
       "duplicate field `character_id`"},
      {"version with two numbers", manifest("\"1.2\"", "\"character\""),
       "invalid value: string \"1.2\", expected a semantic version string (it needs three numbers "
       "major.minor.patch, found 2)"},
      {"version with a leading v", manifest("\"v1.2.0\"", "\"character\""),
       "invalid value: string \"v1.2.0\", expected a semantic version string (a leading `v` is not part of a "
       "version)"},
      {"version as a number", manifest("1", "\"character\""),
       "invalid type: integer `1`, expected a semantic version string"},
      {"emotion above u8", manifest_with(R"(,"expressions":[{"emotion":256,"path":"e"}])"),
       "invalid value: integer `256`, expected u8"},
      {"emotion negative", manifest_with(R"(,"expressions":[{"emotion":-1,"path":"e"}])"),
       "invalid value: integer `-1`, expected u8"},
      {"emotion with a fraction", manifest_with(R"(,"expressions":[{"emotion":1.0,"path":"e"}])"),
       "invalid type: floating point `1.0`, expected u8"},
      {"expression without path", manifest_with(R"(,"expressions":[{"emotion":1}])"), "missing field `path`"},
      {"file without digest", manifest_with(R"(,"files":[{"path":"a"}])"), "missing field `sha256`"},
      {"file as a string", manifest_with(R"(,"files":["a"])"),
       "invalid type: string \"a\", expected struct PackageFile"},
      {"file array form too short", manifest_with(R"(,"files":[["a"]])"),
       "invalid length 1, expected struct PackageFile with 2 elements"},
      {"kind in capitals", manifest("\"1.0.0\"", "\"Character\""),
       "unknown variant `Character`, expected `character` or `speech-model`"},
      {"kind map form with a value", manifest("\"1.0.0\"", R"({"character":1})"),
       "invalid type: integer `1`, expected unit"},
      {"kind as a number", manifest("\"1.0.0\"", "1"), "expected value"},
      {"schema above u32", R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"string field null", R"({"schema_version":1,"package_format":null})",
       "invalid type: null, expected a string"},
      {"not an object", "\"package\"", "invalid type: string \"package\", expected struct PackageManifest"},
      {"text after the object", manifest_with("") + " x", "trailing characters"},
  };
  // Positions are left out of the comparison, so the shared manifest text can change length
  // without every expected message changing.
  for (const auto& c : cases)
    EXPECT_EQ(without_position(outcome(read_package_manifest(c.text))), c.expected) << c.name;
}

TEST(PackageManifestFile, AcceptsWhatTheFormAllows) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The counterparts of the refusals above: 255 is the largest emotion that fits, unknown keys are
  // skipped at the top level and inside an expression whatever they hold, and null stands for an
  // absent optional text. White space may follow the object, where any other character is an
  // error.
  const Case cases[] = {
      {"emotion 255", manifest_with(R"(,"expressions":[{"emotion":255,"path":"e","extra":[1]}])")},
      {"kind in the single-key map form", manifest("\"1.0.0\"", R"({"speech-model": null})")},
      {"unknown key holding an object with a list", manifest_with(R"(,"notes":{"a":[1,{"b":null}]})")},
      {"optional texts null", manifest_with(R"(,"character_id":null,"entrypoint":null)")},
      {"white space after the object", manifest_with("") + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_package_manifest(c.text)), "<ok>") << c.name;

  // The loop above shows only that this form is accepted; this read checks which kind it yields.
  auto map_kind = read_package_manifest(manifest("\"1.0.0\"", R"({"speech-model": null})"));
  EXPECT_EQ(map_kind->package_kind, PackageKind::speech_model);
  // The single-key map form is read but never written.
  EXPECT_NE(write_package_manifest(*map_kind).find(R"("package_kind": "speech-model")"), std::string::npos);
}

// The expected value holds the model file, the textures in file order and the physics file.
// Textures are compared as a list, so a changed order fails as well.
TEST(ModelDocumentFile, ReadsTheFileReferencesAndSkipsTheRest) {
  auto model = read_model_document(fixture("content/tests/fixtures/sample.model3.json"));
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->version, 3u);
  EXPECT_EQ(model->file_references, (ModelFiles{"sample.moc3",
                                                {"sample.2048/texture_00.png", "sample.2048/texture_01.png"},
                                                "sample.physics3.json"}));
}

TEST(ModelDocumentFile, ReaderErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // Keys are matched by exact case and unknown ones are skipped, so lower-case `version` is passed
  // over and the missing `Version` is noticed only at the final brace, column 70. Missing physics
  // is noticed at the brace that closes the inner object, column 58. The same three references may
  // come as an array, which is why an empty list is a wrong length and not a wrong type.
  const Case cases[] = {
      {"version in lower case is another key",
       R"({"version":3,"FileReferences":{"Moc":"m","Textures":[],"Physics":"p"}})",
       "missing field `Version` at line 1 column 70"},
      {"no physics", R"({"Version":3,"FileReferences":{"Moc":"m","Textures":["t"]}})",
       "missing field `Physics` at line 1 column 58"},
      {"textures as one string", R"({"Version":3,"FileReferences":{"Moc":"m","Textures":"t","Physics":"p"}})",
       "invalid type: string \"t\", expected a sequence at line 1 column 55"},
      {"references as a list", R"({"Version":3,"FileReferences":[]})",
       "invalid length 0, expected struct ModelFiles with 3 elements at line 1 column 32"},
      {"not an object", "3", "invalid type: integer `3`, expected struct ModelDocument at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_model_document(c.text)), c.expected) << c.name;
}

}  // namespace
}  // namespace nuvel::content
