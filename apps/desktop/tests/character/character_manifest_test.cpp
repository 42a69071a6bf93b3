// The asset checks of an approved character: the manifest document, the safe relative paths, and every
// refusal of validateApprovedCharacter on copies of the generated fixture package, with the exact texts the
// item shows.
#include "character/character_manifest.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "character_test_support.hpp"
#include "desktop_records/character_records.hpp"
#include "fixture_character.hpp"
#include "support/digest.hpp"

namespace nuvel::desktop::character {
namespace {

namespace fs = std::filesystem;
namespace fixture = nuvel::cubism::fixture;
using testing::copy_fixture_package;
using testing::manifest_document;
using testing::manifest_entry;
using testing::model_file_of;
using testing::read_bytes;
using testing::write_bytes;

// Each path is judged segment by segment as text, without touching the disk. An empty segment is
// refused, which covers "folder//model.moc3" and the trailing slash of "folder/". "." and ".." are
// refused only as whole segments, so "..." passes as an ordinary name. A backslash or a drive
// prefix such as "C:" is refused whatever platform the test runs on.
TEST(CharacterManifestTest, SafeRelativePaths) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"Tamsel.moc3", true},
      {"Tamsel.2048/texture_00.png", true},
      {"motions/idle/Idle.motion3.json", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\share\\model.moc3", false},
      {"C:model.moc3", false},
      {"folder\\model.moc3", false},
      {"folder//model.moc3", false},
      {"folder/", false},
      {"./model.moc3", false},
      {"folder/./model.moc3", false},
      {"../model.moc3", false},
      {"folder/../model.moc3", false},
      {"..", false},
      {"...", true},
  };
  // The path is streamed into the failure message so that a failing row can be told from the
  // others; for the empty path the message ends blank.
  for (const auto& c : cases) EXPECT_EQ(isSafeRelativePath(QString::fromUtf8(c.path)), c.safe) << c.path;
}

TEST(CharacterManifestTest, DocumentsThatAreNotAVersionOneManifestGiveAnEmptyTable) {
  // The last three are valid JSON objects that fail only on the version: absent, 2, and the string
  // "1" in place of the number 1. The parser reports none of these as an error; the caller just
  // gets a table with no entries.
  for (const char* document :
       {"", "not json", "[]", "{\"characters\":[]}", "{\"schemaVersion\":2,\"characters\":[]}",
        "{\"schemaVersion\":\"1\",\"characters\":[]}"}) {
    EXPECT_TRUE(parseCharacterManifest(document).isEmpty()) << document;
  }
}

TEST(CharacterManifestTest, EntriesWithoutANativeBlockAreLeftOutAndTheRestKeptInFileOrder) {
  // Four entries go in and two come out. An absent native block and an empty one are both dropped,
  // but a single reference is enough to keep an entry, as "second" shows with only its idle
  // motion. Parsing therefore does not prove an entry complete; the count and dimension checks
  // belong to validateApprovedCharacter.
  const CharacterManifest table = parseCharacterManifest(R"({"schemaVersion":1,"characters":[
    {"id":"first","native":{"model":{"path":"a.model3.json","sha256":"aa"},"moc":{"path":"a.moc3"},
      "expressions":[{"path":"e.exp3.json","sha256":"ee","emotion":"anger"}],
      "textures":[{"path":"t/texture_00.png","sha256":"tt"}],"uploadDimension":2048}},
    {"id":"catalogue-only","name":"No renderer"},
    {"id":"empty","native":{}},
    {"id":"second","native":{"idle":{"path":"i.motion3.json","sha256":"ii"}}}]})");
  // Fatal on purpose: the lines below index the table, and a shorter one would be read past its
  // end.
  ASSERT_EQ(table.size(), 2);
  EXPECT_EQ(table[0].id, u"first");
  EXPECT_EQ(table[0].model.path, "a.model3.json");
  EXPECT_EQ(table[0].model.sha256, "aa");
  EXPECT_EQ(table[0].moc.path, "a.moc3");
  // A reference without a sha256 is kept with an empty digest instead of causing the entry to be
  // dropped.
  EXPECT_TRUE(table[0].moc.sha256.isEmpty());
  ASSERT_EQ(table[0].expressions.size(), 1);
  EXPECT_EQ(table[0].expressions[0].path, "e.exp3.json");
  ASSERT_EQ(table[0].textures.size(), 1);
  EXPECT_EQ(table[0].textures[0].sha256, "tt");
  EXPECT_EQ(table[0].uploadDimension, 2048);
  EXPECT_EQ(table[1].id, u"second");
  EXPECT_EQ(table[1].idle.path, "i.motion3.json");
  // An absent uploadDimension reads as 0, the value that the "upload dimension absent" case below
  // expects validation to refuse.
  EXPECT_EQ(table[1].uploadDimension, 0);
}

TEST(CharacterManifestTest, TheBuiltInManifestIsCompiledInAndReadsAsTheCharacterList) {
  QFile resource(QString::fromLatin1(kCharacterManifestResource));
  ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
  const QByteArray document = resource.readAll();
  // The view borrows the bytes of document, so document has to stay alive for the length of the
  // call. This goes through the records reader, not parseCharacterManifest, so the built-in
  // resource has to satisfy that reader too.
  auto list = records::read_character_manifest(std::string_view(document.constData(), document.size()));
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->schema_version, 1u);
  std::vector<std::string> ids;
  for (const auto& character : list->characters) ids.push_back(character.id);
  // The comparison covers the order as well as the names, so adding, removing or moving a
  // character in the built-in manifest needs the same change here.
  EXPECT_EQ(ids, (std::vector<std::string>{"kessa", "lorin", "tamsel", "ozhena", "corvel"}));
}

// Gives each test its own copy of the fixture package in a temporary folder, so a test may damage
// files without affecting the next one. Tests build a manifest entry from that copy with
// manifest_entry and pass it to validate, or call validateApprovedCharacter directly when they
// need another model file or their own cancel flag.
class ApprovedCharacterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = nuvel::testing::TempDir::create("nuvel-character");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with package_
    // and model_path_ unset.
    ASSERT_TRUE(dir) << dir.error().message;
    // The folder is held by pointer because it is only known once create has succeeded, after the
    // members were constructed. The other two members are paths inside it and rely on dir_ keeping
    // it.
    dir_ = std::make_unique<nuvel::testing::TempDir>(std::move(*dir));
    package_ = copy_fixture_package(dir_->path(), "pkg");
    model_path_ = model_file_of(package_);
  }

  // The entry is written out as JSON text and parsed again, so each validation also passes through
  // the real parser instead of a hand-built table.
  CharacterManifest manifest_with(const json::Value& entry) const {
    return parseCharacterManifest(manifest_document({entry}));
  }

  // Runs the whole check with a cancel flag that stays false, so a result without a bundle here
  // means a refusal and not a cancelled job.
  LoadResult validate(const json::Value& entry, const QString& id = QStringLiteral("nuvel_fixture"),
                      const AssetStepObserver& observer = {}) const {
    return validateApprovedCharacter(manifest_with(entry), id, model_path_,
                                     std::make_shared<std::atomic<bool>>(false), observer);
  }

  std::unique_ptr<nuvel::testing::TempDir> dir_;
  fs::path package_;
  QString model_path_;
};

TEST_F(ApprovedCharacterTest, TheFixtureLoadsIntoABundleWhateverTheCaseOfItsId) {
  const json::Value entry = manifest_entry("nuvel_fixture", package_);
  // The id asked for differs from the manifest's only in case. The bundle is expected to carry the
  // manifest's spelling, not the caller's.
  const LoadResult result = validate(entry, QStringLiteral("NUVEL_Fixture"));
  ASSERT_TRUE(result.bundle) << result.errorMessage.toStdString();
  EXPECT_TRUE(result.errorMessage.isEmpty());
  const AssetBundle& bundle = *result.bundle;
  EXPECT_EQ(bundle.entry.id, u"nuvel_fixture");
  EXPECT_EQ(bundle.model.toStdString(), read_bytes(package_ / fixture::kModelDocument));
  EXPECT_EQ(bundle.moc.toStdString(), read_bytes(package_ / fixture::kModelFile));
  EXPECT_EQ(bundle.physics, "{}");
  EXPECT_EQ(bundle.idle.toStdString(), read_bytes(package_ / fixture::kIdleMotion));
  // Slots count from 1 and both arrays from 0, hence slot - 1: slot 6 is read from index 5.
  for (int slot = 1; slot <= 6; ++slot) {
    EXPECT_EQ(bundle.expressions[slot - 1].toStdString(),
              read_bytes(package_ /
                         (std::string("expressions/") + fixture::kExpressionNames[slot - 1] + ".exp3.json")));
  }
  ASSERT_EQ(bundle.textures.size(), 1);
  const QImage& texture = bundle.textures[0];
  EXPECT_EQ(texture.size(), QSize(2048, 2048));
  EXPECT_EQ(texture.format(), QImage::Format_RGBA8888_Premultiplied);
  // Rows have to be packed without padding: 2048 pixels of 4 bytes make 8192 bytes a row.
  EXPECT_EQ(texture.bytesPerLine(), 2048 * 4);
  // Pixel (100, 100) starts 100 * 4 = 400 bytes into row 100. Its alpha is 255, so premultiplying
  // leaves the colour at 240, 200, 170, and the comparison also fixes the channel order as red,
  // green, blue, alpha.
  const uchar* skin = texture.constScanLine(100) + 100 * 4;
  EXPECT_EQ((std::vector<int>{skin[0], skin[1], skin[2], skin[3]}), (std::vector<int>{240, 200, 170, 255}));
}

// What the render service's cache keeps once a model took the pixels: the verified files, from which the
// same pixels are decoded again, and a file that does not decode gives the check's own text.
TEST_F(ApprovedCharacterTest, ABundleWithoutItsPixelsDecodesTheSamePixelsFromItsVerifiedFiles) {
  const LoadResult result = validate(manifest_entry("nuvel_fixture", package_));
  ASSERT_TRUE(result.bundle) << result.errorMessage.toStdString();
  ASSERT_EQ(result.bundle->textureFiles.size(), 1);
  EXPECT_EQ(result.bundle->textureFiles[0].toStdString(), read_bytes(package_ / fixture::kTexture));

  // Only the decoded images are dropped. The texture files, the moc and the entry have to survive,
  // since decodeBundleTextures works from the kept files alone.
  const AssetBundle kept = withoutPixels(*result.bundle);
  EXPECT_TRUE(kept.textures.isEmpty());
  EXPECT_EQ(kept.textureFiles, result.bundle->textureFiles);
  EXPECT_EQ(kept.moc, result.bundle->moc);
  EXPECT_EQ(kept.entry.id, u"nuvel_fixture");

  QList<QImage> decoded;
  QString error;
  ASSERT_TRUE(decodeBundleTextures(kept, decoded, error)) << error.toStdString();
  ASSERT_EQ(decoded.size(), 1);
  EXPECT_EQ(decoded[0].format(), QImage::Format_RGBA8888_Premultiplied);
  // QImage compares by content, so this holds the second decoding to the same pixels as the first,
  // not merely to the same size and format.
  EXPECT_EQ(decoded[0], result.bundle->textures[0]);

  struct Case {
    QByteArray file;
    const char* error;
  };
  // The two rows fail at different steps. The text has no readable picture size, so the dimension
  // check refuses it; half of the real file still has its header, so its size is accepted and only
  // decoding the pixels fails.
  const Case cases[] = {
      // No size can be read from it, as the asset check finds for such a file.
      {QByteArray("not a picture"), "An approved character texture has unexpected dimensions."},
      {kept.textureFiles[0].left(kept.textureFiles[0].size() / 2),
       "An approved character texture could not be decoded."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps the damage out of kept, from which the second row took its
    // bytes.
    AssetBundle broken = kept;
    broken.textureFiles[0] = c.file;
    EXPECT_FALSE(decodeBundleTextures(broken, decoded, error));
    // On the first row decoded still holds the good picture from the call above, so this shows
    // that a failure clears the output list and leaves no stale pixels behind.
    EXPECT_TRUE(decoded.isEmpty());
    EXPECT_EQ(error.toStdString(), c.error);
  }
}

TEST_F(ApprovedCharacterTest, ExpressionsListedInAnotherOrderLoadAtThePositionsTheManifestGives) {
  json::Value entry = manifest_entry("nuvel_fixture", package_);
  // A reference into entry, so the reversal changes the entry that is validated below.
  json::Array& expressions = entry.as_object().at("native").as_object().at("expressions").as_array();
  std::reverse(expressions.begin(), expressions.end());
  const LoadResult result = validate(entry);
  ASSERT_TRUE(result.bundle) << result.errorMessage.toStdString();
  // After the reversal the manifest's first expression is the fixture's sixth, index 5. Its
  // emotion label moved along with it, yet it lands at position 0: the position in the list
  // decides, not the emotion.
  EXPECT_EQ(
      result.bundle->expressions[0].toStdString(),
      read_bytes(package_ / (std::string("expressions/") + fixture::kExpressionNames[5] + ".exp3.json")));
}

// Changes made to the package before its manifest entry is built, to the entry, and to the package after it.
struct Refusal {
  // Shown as the trace of a failing case, and also compared with one fixed text below to choose
  // the id that is asked for.
  const char* name;
  // Runs before the digests are taken, so the entry matches the changed file and the integrity
  // check passes. Damage that a later check has to find, such as invalid JSON, belongs here.
  std::function<void(const fs::path& package)> before;
  // Gets the entry's native block, not the whole entry, after its digests have been computed.
  std::function<void(json::Value& native)> entry;
  // Runs once the digests are fixed, so the entry describes a file that has since changed or gone.
  // Use it for the integrity, size and missing-file refusals.
  std::function<void(const fs::path& package)> after;
  const char* expected;
};

// Rewrites the package's model document with one change applied. The ASSERT leaves only this
// helper: on a parse failure the document stays as it was and the calling case goes on with it.
void set_model_document(const fs::path& package, const std::function<void(json::Value&)>& change) {
  auto document = json::parse(read_bytes(package / fixture::kModelDocument));
  ASSERT_TRUE(document);
  change(*document);
  write_bytes(package / fixture::kModelDocument, json::to_pretty(*document));
}

// Returns a reference into document, so a set on the result changes the document itself. It is
// valid only as long as document is.
json::Value& file_references(json::Value& document) { return document.as_object().at("FileReferences"); }

// Changes the path alone and leaves the sha256 of the file it named before. The physics case
// relies on this: path and digest no longer belong together, yet the expected text is about the
// model's references, so those are compared before that digest could matter.
void set_path(json::Value& native, const char* key, const std::string& path) {
  native.as_object().at(key).set("path", path);
}

// Writes a valid square PNG over path. With side 1024 the file decodes well, so the only thing
// wrong with it is that the entry declares an upload dimension of 2048.
void png_of_side(const fs::path& path, int side) {
  QImage image(side, side, QImage::Format_RGBA8888);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
}

TEST_F(ApprovedCharacterTest, EachRefusalHasItsOwnText) {
  const std::string texture = fixture::kTexture;
  // An empty pair of braces makes an empty std::function, which run skips. The expected texts also
  // pin the order of the checks, since a case may break more than one rule and has to report the
  // first one reached.
  const std::vector<Refusal> cases = {
      {"an id the manifest does not know",
       {},
       {},
       {},
       "This character is not in the approved native renderer manifest."},
      {"five expressions",
       {},
       [](json::Value& n) { n.as_object().at("expressions").as_array().pop_back(); },
       {},
       "The approved native renderer manifest is internally invalid."},
      {"no texture",
       {},
       [](json::Value& n) { n.set("textures", json::Array{}); },
       {},
       "The approved native renderer manifest is internally invalid."},
      {"seven textures",
       {},
       [](json::Value& n) {
         // The fixture has one texture, so this adds six copies of it. The copies are valid
         // references, which leaves the count as the only fault.
         json::Array& textures = n.as_object().at("textures").as_array();
         while (textures.size() < 7) textures.push_back(textures.front());
       },
       {},
       "The approved native renderer manifest is internally invalid."},
      {"upload dimension 4097",
       {},
       [](json::Value& n) { n.set("uploadDimension", 4097); },
       {},
       "The approved native renderer manifest is internally invalid."},
      {"upload dimension absent",
       {},
       [](json::Value& n) { n.as_object().erase("uploadDimension"); },
       {},
       "The approved native renderer manifest is internally invalid."},
      {"model file missing",
       {},
       {},
       [](const fs::path& p) { fs::remove(p / fixture::kModelDocument); },
       "The approved character model could not be resolved."},
      {"model3.json not JSON",
       [](const fs::path& p) { write_bytes(p / fixture::kModelDocument, "{\"Version\":"); },
       {},
       {},
       "The approved character model JSON is invalid."},
      {"model3.json Version 2",
       [](const fs::path& p) { set_model_document(p, [](json::Value& d) { d.set("Version", 2); }); },
       {},
       {},
       "The character model references do not match the approved manifest."},
      {"Moc written with ./",
       [](const fs::path& p) {
         // "./" in front still names the same file on disk, but the references are compared as
         // written, so another spelling of the path counts as a mismatch.
         set_model_document(p, [](json::Value& d) {
           file_references(d).set("Moc", std::string("./") + fixture::kModelFile);
         });
       },
       {},
       {},
       "The character model references do not match the approved manifest."},
      {"one texture more in the model",
       [texture](const fs::path& p) {
         // The model now lists two textures where the manifest approves one. The extra one is the
         // same approved file, so the number of references is what differs.
         set_model_document(p, [texture](json::Value& d) {
           file_references(d).set("Textures", json::Array{json::Value(texture), json::Value(texture)});
         });
       },
       {},
       {},
       "The character model references do not match the approved manifest."},
      {"physics differs from the model's",
       {},
       [](json::Value& n) { set_path(n, "physics", fixture::kIdleMotion); },
       {},
       "The character model references do not match the approved manifest."},
      {"flipped texture byte",
       {},
       {},
       [texture](const fs::path& p) {
         std::string bytes = read_bytes(p / texture);
         // Flipping the lowest bit of the middle byte keeps the file's length, so the size check
         // passes and only the digest can notice the change.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         write_bytes(p / texture, bytes);
       },
       "An approved character asset failed its integrity check: nuvel_fixture.2048/texture_00.png"},
      {"moc emptied",
       {},
       {},
       [](const fs::path& p) { write_bytes(p / fixture::kModelFile, ""); },
       "An approved character asset has an invalid size: nuvel_fixture.moc3"},
      {"idle motion missing",
       {},
       {},
       [](const fs::path& p) { fs::remove(p / fixture::kIdleMotion); },
       "An approved character asset is missing or outside its package directory: motions/idle.motion3.json"},
      {"idle motion a folder",
       {},
       {},
       [](const fs::path& p) {
         // The file has to go first because a directory cannot be created under a name already in
         // use. This happens after the entry is built, since its digest needs a readable file.
         fs::remove(p / fixture::kIdleMotion);
         fs::create_directory(p / fixture::kIdleMotion);
       },
       "An approved character asset is missing or outside its package directory: motions/idle.motion3.json"},
      {"idle motion a link out of the package",
       [](const fs::path& p) {
         // The content is copied out before the original is removed, and the link then takes the
         // original's name. The digest is taken through the link and therefore matches, so the
         // refusal rests on where the link leads and not on what it holds.
         fs::copy_file(p / fixture::kIdleMotion, p.parent_path() / "outside.motion3.json");
         fs::remove(p / fixture::kIdleMotion);
         fs::create_symlink(p.parent_path() / "outside.motion3.json", p / fixture::kIdleMotion);
       },
       {},
       {},
       "An approved character asset is missing or outside its package directory: motions/idle.motion3.json"},
      {"motions in a sibling folder that differs only in case",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "PKG");
         fs::rename(p / "motions", p.parent_path() / "PKG" / "motions");
         fs::create_directory_symlink(p.parent_path() / "PKG" / "motions", p / "motions");
       },
       {},
       {},
       "An approved character asset is missing or outside its package directory: motions/idle.motion3.json"},
      {"physics not an object",
       [](const fs::path& p) { write_bytes(p / fixture::kPhysics, "[]"); },
       {},
       {},
       "The approved character physics JSON is invalid."},
      {"idle motion not an object",
       [](const fs::path& p) { write_bytes(p / fixture::kIdleMotion, "[1]"); },
       {},
       {},
       "The approved character idle motion JSON is invalid."},
      {"fourth expression not an object",
       [](const fs::path& p) {
         // Index 3 is the fourth slot. "null" is valid JSON, so what fails is the demand for an
         // object, not the parsing.
         write_bytes(p / (std::string("expressions/") + fixture::kExpressionNames[3] + ".exp3.json"), "null");
       },
       {},
       {},
       "An approved character expression JSON is invalid."},
      {"texture of 1024 pixels",
       [texture](const fs::path& p) { png_of_side(p / texture, 1024); },
       {},
       {},
       "An approved character texture has unexpected dimensions."},
      {"texture cut off after its header",
       [texture](const fs::path& p) { write_bytes(p / texture, read_bytes(p / texture).substr(0, 4096)); },
       {},
       {},
       "An approved character texture could not be decoded."},
  };
  // Each of these replaces the model's path in an otherwise valid entry. They are refused for
  // their spelling, whether or not a file could be found under them.
  const std::vector<const char*> unsafe = {"folder\\moc.moc3",
                                           "C:moc.moc3",
                                           "/moc.moc3",
                                           "a//moc.moc3",
                                           "./nuvel_fixture.model3.json",
                                           "../pkg/nuvel_fixture.model3.json"};
  // Counts across both loops below, so that the cases get the folders case0, case1 and so on, and
  // none starts from files another has changed.
  std::size_t index = 0;
  // Plays one case through in a fixed order: copy the package, change it, take the digests, edit
  // the entry, change the package again, validate. Moving manifest_entry to another place would
  // alter which check refuses most file cases.
  auto run = [&](const Refusal& c, const QString& id) {
    SCOPED_TRACE(c.name);
    const fs::path package = copy_fixture_package(dir_->path(), "case" + std::to_string(index++));
    if (c.before) c.before(package);
    json::Value entry = manifest_entry("nuvel_fixture", package);
    if (c.entry) c.entry(entry.as_object().at("native"));
    if (c.after) c.after(package);
    const LoadResult result = validateApprovedCharacter(manifest_with(entry), id, model_file_of(package),
                                                        std::make_shared<std::atomic<bool>>(false));
    EXPECT_FALSE(result.bundle);
    EXPECT_EQ(result.errorMessage.toStdString(), c.expected);
  };
  // Only the first row asks for "kessa", while the manifest holds nuvel_fixture alone. The name is
  // turned into a std::string because comparing two const char pointers would compare addresses.
  // Renaming that row means changing this text too.
  for (const Refusal& c : cases)
    run(c, std::string(c.name) == "an id the manifest does not know" ? QStringLiteral("kessa")
                                                                     : QStringLiteral("nuvel_fixture"));
  for (const char* path : unsafe) {
    // The path serves as the case's name as well, so a failure shows which spelling got through.
    run({path,
         {},
         [path](json::Value& n) { set_path(n, "model", path); },
         {},
         "The approved character manifest contains an unsafe path."},
        QStringLiteral("nuvel_fixture"));
  }
}

TEST_F(ApprovedCharacterTest, AnotherModelFileOfTheSameFolderIsNotTheApprovedOne) {
  // The copy has the same bytes as the approved document, so a check by content would accept it.
  // The refusal has to come from the file's path.
  fs::copy_file(package_ / fixture::kModelDocument, package_ / "other.model3.json");
  const LoadResult result = validateApprovedCharacter(
      manifest_with(manifest_entry("nuvel_fixture", package_)), QStringLiteral("nuvel_fixture"),
      QString::fromStdString((package_ / "other.model3.json").string()),
      std::make_shared<std::atomic<bool>>(false));
  EXPECT_FALSE(result.bundle);
  EXPECT_EQ(result.errorMessage, u"The selected model does not match the approved character manifest.");
}

TEST_F(ApprovedCharacterTest, AMocOfExactlyItsLimitIsAcceptedAndOneByteMoreIsNot) {
  // The file is filled with the letter m and is no real moc. It is accepted all the same, because
  // this stage checks the size and the digest and does not interpret the moc. It is written before
  // the entry is built so that the digest matches.
  write_bytes(package_ / fixture::kModelFile, std::string(static_cast<std::size_t>(kMaxMocBytes), 'm'));
  const json::Value entry = manifest_entry("nuvel_fixture", package_);
  const LoadResult atLimit = validate(entry);
  ASSERT_TRUE(atLimit.bundle) << atLimit.errorMessage.toStdString();
  EXPECT_EQ(atLimit.bundle->moc.size(), kMaxMocBytes);

  // The entry keeps the digest of the file at its limit: the size is refused before any digest is taken,
  // so the text says so rather than that the integrity check failed.
  std::ofstream(package_ / fixture::kModelFile, std::ios::binary | std::ios::app) << 'm';
  const LoadResult over = validate(entry);
  EXPECT_FALSE(over.bundle);
  EXPECT_EQ(over.errorMessage, u"An approved character asset has an invalid size: nuvel_fixture.moc3");
}

TEST_F(ApprovedCharacterTest, ReadingAnAssetHonoursItsLimitToTheByte) {
  write_bytes(package_ / "sized.bin", std::string(100, 'x'));
  // The digest is computed from the same 100 bytes, so the limit passed to each call is the only
  // thing that separates the two reads.
  AssetReference reference{"sized.bin", QByteArray::fromStdString(util::sha256_hex(std::string(100, 'x')))};
  const QString folder = QString::fromStdString(package_.string());
  QString error;
  const ApprovedAsset atLimit = readApprovedAsset(folder, reference, 100, error);
  EXPECT_TRUE(atLimit.ok) << error.toStdString();
  EXPECT_EQ(atLimit.bytes.size(), 100);
  // Compared with the canonical form because the temporary folder may itself be reached through a
  // link, in which case the plain path would differ.
  EXPECT_EQ(atLimit.canonicalPath, QString::fromStdString(fs::canonical(package_ / "sized.bin").string()));
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail a limit of 99.
  const ApprovedAsset over = readApprovedAsset(folder, reference, 99, error);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(error, u"An approved character asset has an invalid size: sized.bin");
}

TEST_F(ApprovedCharacterTest, ACancelWhileTheFourthExpressionIsReadEndsTheJobWithNeitherBundleNorText) {
  const json::Value entry = manifest_entry("nuvel_fixture", package_);
  // The observer gets the path as the manifest writes it, relative to the package, so the
  // comparison uses that form and not a full path.
  const QByteArray fourth = QByteArray("expressions/") + fixture::kExpressionNames[3] + ".exp3.json";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<QByteArray> read;
  const LoadResult result = validateApprovedCharacter(manifest_with(entry), QStringLiteral("nuvel_fixture"),
                                                      model_path_, cancel, [&](const QByteArray& path) {
                                                        read.push_back(path);
                                                        // The flag is raised from inside the job's own
                                                        // callback, which makes the moment of cancelling
                                                        // exact without a second thread or any waiting.
                                                        if (path == fourth) cancel->store(true);
                                                      });
  EXPECT_FALSE(result.bundle);
  // Neither bundle nor text is how a caller tells a cancelled job from a refused one, which does
  // carry a text.
  EXPECT_TRUE(result.errorMessage.isEmpty());
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.back(), fourth) << "nothing is read after the flag is seen";
}

TEST_F(ApprovedCharacterTest, TheProcessTableCanBeReplacedByATestManifest) {
  // Replaces the table that the overload without a manifest argument looks in. The other
  // validation tests here pass their own table, so they do not depend on what this one leaves in
  // place.
  replaceCharacterManifestForTesting(manifest_document({manifest_entry("nuvel_fixture", package_)}));
  ASSERT_EQ(loadCharacterManifest()->size(), 1);
  const LoadResult result = validateApprovedCharacter(QStringLiteral("nuvel_fixture"), model_path_,
                                                      std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(result.bundle) << result.errorMessage.toStdString();
  // The flag is set before the job starts. The same id and model were accepted just above, so the
  // missing bundle can only come from the flag.
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  const LoadResult stopped =
      validateApprovedCharacter(QStringLiteral("nuvel_fixture"), model_path_, cancelled);
  EXPECT_FALSE(stopped.bundle);
  EXPECT_TRUE(stopped.errorMessage.isEmpty());
}

}  // namespace
}  // namespace nuvel::desktop::character
