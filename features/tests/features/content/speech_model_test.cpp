/*
 * These tests open a content store on a temporary folder and check what the speech model functions
 * say about it: whether the download is offered, which state the model is in, which folder is
 * handed out and what removal does. The package is a real zip, hashed and put in place by
 * install_package, and the corrupt and failed states come from changing its files on disk
 * afterwards. Only the catalog test writes the store's state directly, because the offer depends
 * on what is listed and not on what is installed.
 */
#include "features/content/speech_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/content/package_staging.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/fixture_files.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;
using records::SpeechModelState;

class SpeechModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ is only a path at this point. Each test opens its own store on it, and install makes
    // the downloads folder below it.
    dir_.emplace(testing::TempDir::create("nuvel-speech-model").value());
    root_ = dir_->path() / "content";
  }
  // Installs the speech package through the store, as a sync would.
  void install(const content::ContentStore& store) {
    const fs::path part = root_ / "downloads/speech.part";
    fs::create_directories(part.parent_path());
    ASSERT_TRUE(testing::write_zip(part, testing::speech_package()));
    // The entry's size and hash are taken from the zip just written, so they stay right when the
    // fixture's files change.
    const auto digest = content::sha256_file(part).value();
    const content::CatalogPackage entry{std::string(content::kSpeechModelPackageId),
                                        content::PackageKind::speech_model,
                                        content::SemVer::parse("1.0.0").value(),
                                        "https://h/s.zip",
                                        digest.size,
                                        digest.sha256,
                                        content::SemVer::parse("1.0.0").value(),
                                        true};
    // A failed ASSERT here leaves install only, and the calling test runs on, so later failures
    // may stem from this one.
    ASSERT_EQ(testing::outcome(content::install_package(store, entry, part, root_ / "downloads/speech.json")),
              "<ok>");
  }
  // The last folder is the version, so it has to match the 1.0.0 given to the catalog entry in
  // install.
  fs::path model_dir() const { return root_ / "packages" / content::kSpeechModelPackageId / "1.0.0"; }

  std::optional<testing::TempDir> dir_;
  fs::path root_;
};

// The settings page offers the model's download exactly when the verified catalog lists it.
TEST_F(SpeechModelTest, TheModelIsOfferedWhenTheVerifiedCatalogListsIt) {
  content::ContentStore store = content::open_store_at(root_);
  EXPECT_FALSE(offered_for_download(store)) << "no catalog verified yet";
  content::Catalog catalog;
  content::CatalogPackage character;
  character.package_id = "character.kessa";
  character.package_kind = content::PackageKind::character;
  catalog.packages.push_back(character);
  store.state().catalog = catalog;
  EXPECT_FALSE(offered_for_download(store)) << "a catalog of characters only";
  content::CatalogPackage speech;
  speech.package_id = std::string(content::kSpeechModelPackageId);
  speech.package_kind = content::PackageKind::speech_model;
  catalog.packages.push_back(speech);
  // The earlier assignment copied the catalog, so the speech package added since then reaches the
  // store only through this second one.
  store.state().catalog = catalog;
  EXPECT_TRUE(offered_for_download(store));
}

TEST_F(SpeechModelTest, TheFourStatesAndTheFolderHandedToTheRuntime) {
  content::ContentStore store = content::open_store_at(root_);
  records::SpeechModelStatus status = local_model_status(store);
  EXPECT_EQ(status.state, SpeechModelState::not_installed);
  EXPECT_EQ(status.message, "Local English speech model is not installed.");
  EXPECT_FALSE(status.installed_size_bytes);
  EXPECT_EQ(installed_model_dir(store), std::nullopt);

  install(store);
  status = local_model_status(store);
  EXPECT_EQ(status.state, SpeechModelState::ready);
  EXPECT_EQ(status.message, "Local English speech model is ready.");
  EXPECT_EQ(status.model_id, std::optional<std::string>("parakeet-tdt-0.6b-v3-int8"));
  // The expected size is the sum of the model's unpacked files, not the size of the zip that
  // carried them.
  std::uint64_t size = 0;
  for (const auto& file : testing::speech_model_files()) size += file.bytes.size();
  EXPECT_EQ(status.installed_size_bytes, std::optional<std::uint64_t>(size));
  EXPECT_TRUE(status.verified);
  // An absent revision must appear in the JSON as null; leaving the member out would fail here.
  EXPECT_EQ(json::to_compact(status.to_json_value().value()).find("\"revision\":null") != std::string::npos,
            true);
  EXPECT_EQ(installed_model_dir(store), std::optional<fs::path>(model_dir()));

  // One file deleted: corrupt, naming it, and no folder for the runtime.
  fs::remove(model_dir() / "silero_vad_v4.onnx");
  // Nothing tells the store about the deletion, so the status has to come from looking at the
  // files again.
  status = local_model_status(store);
  EXPECT_EQ(status.state, SpeechModelState::corrupt);
  EXPECT_EQ(status.message, "Speech model is missing: silero_vad_v4.onnx.");
  EXPECT_FALSE(status.verified);
  EXPECT_EQ(installed_model_dir(store), std::nullopt);

  // A manifest that no longer matches the registry: the lookup fails.
  testing::put_file(model_dir() / "package.json",
                    testing::speech_manifest(testing::speech_model_files(), "1.0.1"));
  // The deleted file is still missing here, yet the state is failed and not corrupt: the manifest
  // mismatch, 1.0.1 against the installed 1.0.0, is decided first.
  status = local_model_status(store);
  EXPECT_EQ(status.state, SpeechModelState::failed);
  EXPECT_EQ(status.message, "installed speech model is incomplete");
}

TEST_F(SpeechModelTest, RemovalIsRefusedWhileVoiceRuns) {
  content::ContentStore store = content::open_store_at(root_);
  install(store);
  // The second argument says whether voice is running. The refusal must come before anything is
  // deleted, hence the check that the model is still ready.
  EXPECT_EQ(testing::outcome(remove_local_model(store, true)), std::string(kVoiceRunningRefusal));
  EXPECT_EQ(local_model_status(store).state, SpeechModelState::ready);
  auto removed = remove_local_model(store, false);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->state, SpeechModelState::not_installed);
  EXPECT_EQ(removed->message, "Local speech model removed.");
  EXPECT_FALSE(fs::exists(model_dir()));
  // Removing a model that is already gone succeeds with the same message, so a repeated request is
  // no error.
  EXPECT_EQ(remove_local_model(store, false).value().message, "Local speech model removed.");
}

}  // namespace
}  // namespace nuvel::content
