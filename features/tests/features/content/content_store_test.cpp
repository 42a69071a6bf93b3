/*
 * Exercises the content store on real files: opening it, installing, replacing and removing
 * packages, and clearing up after interrupted installs. The fixture gives each test its own
 * temporary folder with a content root inside, and helpers that write an archive, its resume
 * record and a catalog entry matching the archive's bytes. An entry has to be made after the last
 * edit to its archive, or the size and digest check stops the install before the rule under test.
 * Tests then compare the outcome text, the files left on disk and the registry, both as saved and
 * as held in memory. Some open a second store on the same root, because clean-up happens at
 * opening.
 */
#include "features/content/content_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/content/package_staging.hpp"
#include "support/digest.hpp"
#include "testing/adopted_child.hpp"
#include "testing/content_fixtures.hpp"
#include "testing/fixture_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::ZipEntry;

// Names of staging folders and of copies set aside end in the process ID, so the tests need it to
// predict those paths.
std::string pid() { return std::to_string(::getpid()); }

// Every path under `folder`, relative to it, folders included.
std::set<std::string> tree(const fs::path& folder) {
  // The error code lets a folder that does not exist give an empty set instead of an exception.
  // Links to folders are listed but not entered, which is the iterator's default.
  std::set<std::string> paths;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       ++it)
    paths.insert(fs::relative(it->path(), folder).string());
  return paths;
}

// The content root lies one level below the temporary folder. A file that escapes the root by one
// parent step is therefore still inside a folder the tests can list.
class ContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(testing::TempDir::create("nuvel-content-store").value());
    root_ = dir_->path() / "content";
    downloads_ = root_ / "downloads";
    // The downloads folder is made here because the helpers write archives into it before any
    // install. The packages folder is left out, so its appearance can be put down to an install.
    fs::create_directories(downloads_);
  }

  // Writes the archive into downloads/ as a finished download, and the catalog entry that signs it.
  CatalogPackage download(const std::vector<ZipEntry>& entries, std::string_view id, std::string_view version,
                          PackageKind kind = PackageKind::speech_model) {
    const fs::path part = part_path(id, version);
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns an entry.
    EXPECT_TRUE(testing::write_zip(part, entries));
    return entry_for(part, id, version, kind);
  }
  // Takes size and digest from the file as it is now, so the entry agrees with the archive even
  // when the archive is hostile. It also writes a placeholder resume record, which lets tests see
  // whether the record is deleted. The entry always names 1.0.0 as its minimum app version.
  CatalogPackage entry_for(const fs::path& part, std::string_view id, std::string_view version,
                           PackageKind kind = PackageKind::speech_model) {
    const auto digest = content::sha256_file(part).value();
    testing::put_file(record_path(id, version), "{}");
    return CatalogPackage{std::string(id), kind,          SemVer::parse(version).value(), "https://h/p.zip",
                          digest.size,     digest.sha256, SemVer::parse("1.0.0").value(), true};
  }
  // The archive and its record share a stem and differ in the ending, such as
  // character.kessa-1.0.0.part and character.kessa-1.0.0.json. Opening the store pairs them by
  // that stem.
  fs::path part_path(std::string_view id, std::string_view version) const {
    return downloads_ / (std::string(id) + "-" + std::string(version) + ".part");
  }
  fs::path record_path(std::string_view id, std::string_view version) const {
    return downloads_ / (std::string(id) + "-" + std::string(version) + ".json");
  }

  // Optional because the folder is created in SetUp, by a call that can fail, and not when the
  // fixture is constructed.
  std::optional<testing::TempDir> dir_;
  fs::path root_;
  fs::path downloads_;
};

TEST_F(ContentStoreTest, InstallReinstallAndASaveFailurePutsTheEarlierCopyBack) {
  ContentStore store = open_store_at(root_);
  EXPECT_FALSE(fs::exists(root_ / "registry.json"));  // opening writes nothing
  // Nothing installed is a success with an empty value, not an error.
  EXPECT_EQ(installed_speech_model(root_).value(), std::nullopt);

  const std::string id(kSpeechModelPackageId);
  CatalogPackage entry = download(testing::speech_package("1.0.0"), id, "1.0.0");
  ASSERT_EQ(outcome(install_package(store, entry, part_path(id, "1.0.0"), record_path(id, "1.0.0"))), "<ok>");
  const fs::path version_dir = root_ / "packages" / id / "1.0.0";
  EXPECT_TRUE(fs::is_regular_file(version_dir / "package.nuvelpak"));
  EXPECT_TRUE(fs::is_regular_file(version_dir / "vocab.txt"));
  EXPECT_FALSE(fs::exists(part_path(id, "1.0.0")));    // the download became package.nuvelpak
  EXPECT_FALSE(fs::exists(record_path(id, "1.0.0")));  // and its resume record went
  EXPECT_EQ(installed_speech_model(root_).value(), version_dir);
  // The mask keeps the permission bits, and the result must be 0700: the owner may read, write and
  // enter, while group and others get nothing.
  EXPECT_EQ(fs::status(version_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string registry_after_first = testing::file_bytes(root_ / "registry.json");
  // The size saved in the registry is that of the signed archive, not of the unpacked files.
  EXPECT_NE(registry_after_first.find("\"size\": " + std::to_string(entry.size)), std::string::npos);

  // The same version again: the old copy goes aside while the new one moves in, and is then deleted.
  CatalogPackage again = download(testing::speech_package("1.0.0"), id, "1.0.0");
  ASSERT_EQ(outcome(install_package(store, again, part_path(id, "1.0.0"), record_path(id, "1.0.0"))), "<ok>");
  // The name of the copy set aside replaces the last dotted part of the version, so 1.0.0 becomes
  // 1.0.replaced- and the process ID. A look for 1.0.0.replaced- would find nothing even if the
  // copy had stayed.
  EXPECT_FALSE(fs::exists(root_ / "packages" / id / ("1.0.replaced-" + pid())));
  // Comparing the whole tree also proves that no staging folder and no extra file is left under
  // packages.
  EXPECT_EQ(tree(root_ / "packages"),
            (std::set<std::string>{id, id + "/1.0.0", id + "/1.0.0/package.json",
                                   id + "/1.0.0/package.nuvelpak", id + "/1.0.0/encoder-model.int8.onnx",
                                   id + "/1.0.0/decoder_joint-model.int8.onnx", id + "/1.0.0/nemo128.onnx",
                                   id + "/1.0.0/vocab.txt", id + "/1.0.0/silero_vad_v4.onnx"}));

  // A registry that cannot be saved: the earlier copy is put back, and the registry file and the one in
  // memory are as they were.
  testing::put_file(version_dir / "marker-of-the-earlier-copy", "x");
  std::vector<ZipEntry> changed = testing::speech_package("1.0.0");
  // The vocabulary is changed first, and the manifest in entry 0 is then rebuilt from the entries
  // after it. In the other order the manifest would describe the old bytes, and the install could
  // fail before it reaches the registry save.
  changed[4].bytes = "other vocabulary";
  changed[0].bytes = testing::speech_manifest({changed.begin() + 1, changed.end()});
  CatalogPackage third = download(changed, id, "1.0.0");
  const std::string registry_before = testing::file_bytes(root_ / "registry.json");
  // A copy, not a reference, so that a change made to the store's registry by the failing install
  // would show.
  const Registry in_memory_before = store.state().registry;
  // The store saves its registry through this replaceable function. Making it fail stops the
  // install at its last step, after the new files have taken the place of the old ones, which is
  // when putting back matters.
  store.state().write_registry = [](const fs::path&, const Registry&) -> Result<void> {
    return fail("Could not write temporary content metadata file: No space left on device");
  };
  EXPECT_EQ(outcome(install_package(store, third, part_path(id, "1.0.0"), record_path(id, "1.0.0"))),
            "Could not write temporary content metadata file: No space left on device");
  // The real function is restored so that the store can save again.
  store.state().write_registry = save_registry;
  EXPECT_EQ(testing::file_bytes(root_ / "registry.json"), registry_before);
  // The two registries are compared through their written form. The function called here is the
  // free one that takes a registry alone, not the store's replaceable field of the same name.
  EXPECT_EQ(write_registry(store.state().registry), write_registry(in_memory_before));
  EXPECT_TRUE(fs::exists(version_dir / "marker-of-the-earlier-copy"));
  // The old vocabulary shows that the contents were restored as well as the marker, and that no
  // file of the new package was mixed in.
  EXPECT_EQ(testing::file_bytes(version_dir / "vocab.txt"), "model bytes of vocab.txt");
  EXPECT_FALSE(fs::exists(root_ / "packages" / id / ("1.0.replaced-" + pid())));
  // The version equals the installed one but the digest differs, so the package is still due for
  // install after the failure.
  EXPECT_TRUE(package_needs_install(third, store.state().registry, root_));

  // A stray older version beside the active one goes at the next open; other folders stay.
  fs::create_directories(root_ / "packages" / id / "0.9.0");
  fs::create_directories(root_ / "packages" / id / "notes");
  // Process 1 is always running, and the folder was made just now, so it counts as the staging
  // folder of a live install.
  fs::create_directories(root_ / "packages" / ".stage-other-1.0.0-1");
  ContentStore reopened = open_store_at(root_);
  EXPECT_FALSE(fs::exists(root_ / "packages" / id / "0.9.0"));
  EXPECT_TRUE(fs::exists(root_ / "packages" / id / "notes"));
  EXPECT_TRUE(fs::exists(root_ / "packages" / ".stage-other-1.0.0-1"));
  EXPECT_TRUE(fs::exists(version_dir / "package.nuvelpak"));
}

TEST_F(ContentStoreTest, ADownloadThatFailsItsSignedDigestIsDeletedWithItsRecord) {
  ContentStore store = open_store_at(root_);
  const std::string id(kSpeechModelPackageId);
  CatalogPackage entry = download(testing::speech_package(), id, "1.0.0");
  // The digest still matches, so the size alone must be enough to refuse the download.
  entry.size += 1;  // the archive is one byte shorter than the catalog says
  EXPECT_EQ(outcome(install_package(store, entry, part_path(id, "1.0.0"), record_path(id, "1.0.0"))),
            "downloaded package failed signed size or SHA-256 verification");
  EXPECT_FALSE(fs::exists(part_path(id, "1.0.0")));
  EXPECT_FALSE(fs::exists(record_path(id, "1.0.0")));

  CatalogPackage newer_app = download(testing::speech_package(), id, "1.0.0");
  std::vector<ZipEntry> needs_newer = testing::speech_package();
  // The manifest now asks for app version 2.0.1, while the catalog entry made below says 1.0.0.
  // The archive matches its signed size and digest, so the refusal must come from comparing the
  // manifest with the entry.
  needs_newer[0].bytes =
      testing::speech_manifest({needs_newer.begin() + 1, needs_newer.end()}, "1.0.0", "2.0.1");
  newer_app = download(needs_newer, id, "1.0.0");
  EXPECT_EQ(outcome(install_package(store, newer_app, part_path(id, "1.0.0"), record_path(id, "1.0.0"))),
            "package manifest does not match the signed catalog");
  // Here the archive's manifest says 1.0.1 but the file name and entry say 1.0.0. The manifest is
  // what gives the mismatch away.
  CatalogPackage other_version = download(testing::speech_package("1.0.1"), id, "1.0.0");
  EXPECT_EQ(outcome(install_package(store, other_version, part_path(id, "1.0.0"), record_path(id, "1.0.0"))),
            "package manifest does not match the signed catalog");
}

// Each hostile archive is refused with its message, and nothing lands outside the staging folder.
TEST_F(ContentStoreTest, HostileArchivesAreRefusedAndWriteNothingOutsideTheStage) {
  const std::string character = "kessa";
  const std::string id = "character." + character;
  const auto base = [&] { return testing::character_package(character); };
  const std::string moc = "model/kessa.moc3";
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    // Edits the bytes of the finished archive, for headers that disagree with the content. Empty
    // means the archive is used as written.
    std::function<void(std::string&)> patch;
    std::string expected;
  };
  // Adds one bad entry to an otherwise good package, so the message can be tied to that entry.
  const auto with = [&](ZipEntry extra) {
    auto entries = base();
    entries.push_back(std::move(extra));
    return entries;
  };
  std::vector<ZipEntry> many;
  // None of the 65 entries is a manifest. The expected message is about the count, so the count is
  // checked before the manifest is looked for.
  for (int i = 0; i < 65; ++i) many.push_back({"f" + std::to_string(i), "x", false, std::nullopt});
  // The link case stores the Unix mode 0120777, in which 0120000 marks a symbolic link. In the
  // ratio case, 1 MiB at 200 to 1 would need about 5,243 compressed bytes, and deflate packs that
  // many zeros into far fewer, so the entry goes over the limit.
  std::vector<Case> cases = {
      {"parent segment",
       with({"../evil.txt", "x", false, std::nullopt}),
       {},
       "unsafe package path \"../evil.txt\""},
      {"absolute path",
       with({"/tmp/evil.txt", "x", false, std::nullopt}),
       {},
       "unsafe package path \"/tmp/evil.txt\""},
      {"backslash",
       with({"model\\evil.txt", "x", false, std::nullopt}),
       {},
       "unsafe package path \"model\\\\evil.txt\""},
      {"drive letter",
       with({"C:evil.txt", "x", false, std::nullopt}),
       {},
       "unsafe package path \"C:evil.txt\""},
      {"folder entry", with({"model/", "", false, std::nullopt}), {}, "unsafe package path \"model/\""},
      {"symbolic link",
       with({"link.txt", "/etc/passwd", false, 0120777u}),
       {},
       "unsafe package entry link.txt"},
      {"repeated name",
       [&] {
         // Two different names are written and the second is then patched to equal the first. Both
         // are ten characters long, so the new name fits where the old one was.
         auto entries = with({"zzz1.json", "x", false, std::nullopt});
         entries.push_back({"zzz2.json", "y", false, std::nullopt});
         return entries;
       }(),
       [](std::string& bytes) { testing::patch_zip_entry(bytes, "zzz2.json", {.new_name = "zzz1.json"}); },
       "unsafe package entry zzz1.json"},
      {"65 entries", many, {}, "package file count exceeds the safe limit"},
      {"compression ratio over 200",
       with({"zeros.bin", std::string(1 << 20, '\0'), true, std::nullopt}),
       {},
       "unsafe package entry zeros.bin"},
      {"declared sizes past 2 GiB", with({"big1.bin", "a", false, std::nullopt}),
       [](std::string& bytes) {
         // Each of the three entries declares 1 GiB. Two of them reach 2 GiB and the third goes
         // well past it, so the limit applies to the sum. The real data is tiny, so the refusal
         // rests on the declared sizes.
         for (const char* name : {"big1.bin", "motions/idle.motion3.json", "model/kessa.physics3.json"})
           testing::patch_zip_entry(bytes, name, {.compressed_size = 0, .uncompressed_size = 1u << 30});
       },
       "expanded package exceeds the safe limit"},
      {"entry inflating past its declared size", base(),
       [&](std::string& bytes) { testing::patch_zip_entry(bytes, moc, {.uncompressed_size = 2048}); },
       "package entry model/kessa.moc3 inflates past its declared size"},
      {"entry failing its CRC", base(),
       [&](std::string& bytes) { testing::patch_zip_entry(bytes, moc, {.crc = 0x12345678}); },
       "package entry model/kessa.moc3 failed its CRC check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty root with a new store, so nothing left by the case before
    // can explain a path found later.
    fs::remove_all(root_);
    fs::create_directories(downloads_);
    ContentStore store = open_store_at(root_);
    const fs::path part = part_path(id, "1.0.0");
    ASSERT_TRUE(testing::write_zip(part, c.entries));
    if (c.patch) {
      // The patch must come before entry_for below. With a digest taken from the unpatched file,
      // the install would stop at the signed size and digest check and never look inside the
      // archive.
      std::string bytes = testing::file_bytes(part);
      c.patch(bytes);
      testing::put_file(part, bytes);
    }
    const CatalogPackage entry = entry_for(part, id, "1.0.0", PackageKind::character);
    // Listed after the store is opened and the record is written, so what is new afterwards comes
    // from the install. The listing covers the whole temporary folder, not just the content root.
    const std::set<std::string> outside_before = tree(dir_->path());
    EXPECT_EQ(outcome(install_package(store, entry, part, record_path(id, "1.0.0"))), c.expected);
    std::set<std::string> added;
    for (const std::string& path : tree(dir_->path()))
      if (!outside_before.contains(path)) added.insert(path);
    // The prefix match accepts the staging folder itself and everything below it, with paths
    // relative to the temporary folder. The packages folder is also accepted, since staging has to
    // create it.
    const std::string stage = "content/packages/.stage-" + id + "-1.0.0-" + pid();
    for (const std::string& path : added) {
      const bool allowed = path == "content/packages" || path.starts_with(stage);
      EXPECT_TRUE(allowed) << path;
    }
    // A refused install must leave no registry behind, since none existed before.
    EXPECT_FALSE(fs::exists(root_ / "registry.json"));
  }
  // The untouched package installs, and its entry point is found.
  fs::remove_all(root_);
  fs::create_directories(downloads_);
  ContentStore store = open_store_at(root_);
  const CatalogPackage entry = download(base(), id, "1.0.0", PackageKind::character);
  ASSERT_EQ(outcome(install_package(store, entry, part_path(id, "1.0.0"), record_path(id, "1.0.0"))), "<ok>");
  auto entrypoint = installed_character_entrypoint(root_, character);
  ASSERT_TRUE(entrypoint) << entrypoint.error().message;
  // The entry point comes back with links resolved, so the expected path is made canonical too.
  // Otherwise a temporary folder reached through a link would fail the comparison.
  EXPECT_EQ(*entrypoint, fs::canonical(root_ / "packages" / id / "1.0.0/model/kessa.model3.json"));
  // Upper case and underscores make an ID invalid, whereas a well-formed ID with no package gets
  // the message that it is not installed.
  EXPECT_EQ(outcome(installed_character_entrypoint(root_, "Kessa")), "invalid character ID");
  EXPECT_EQ(outcome(installed_character_entrypoint(root_, "my_char")), "invalid character ID");
  EXPECT_EQ(outcome(installed_character_entrypoint(root_, "other")), "character.other is not installed");
}

// Kibibytes of a "Vm..." line of /proc/self/status.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow the name directly, so a name that merely begins the same way does not
    // match. For a line such as "VmRSS:    1234 kB", stoull skips the blanks and stops at the
    // unit, giving 1234. A field that is not found gives 0.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// An entry that declares 1 GiB over a stream of a few megabytes (within the compression-ratio limit) is
// refused when it is read, and reading it never takes more memory than the stream gives: the peak resident
// size (reset just before) grows by far less than the declared size.
TEST_F(ContentStoreTest, AnEntryDeclaringMoreThanItsStreamHoldsIsRefusedWithoutReservingTheDeclaredSize) {
  ContentStore store = open_store_at(root_);
  const std::string id = "character.kessa";
  const std::string moc = "model/kessa.moc3";
  std::vector<ZipEntry> entries = testing::character_package("kessa");
  for (ZipEntry& entry : entries) {
    if (entry.name == moc) {
      // Noise hardly compresses, so the stream stays near 5,500,000 bytes. Declaring 1 GiB over it
      // gives a ratio of about 195, just under the limit of 200; fewer than about 5,368,710 bytes
      // would be refused for the ratio before the entry is read.
      entry.bytes = testing::noise_bytes(5'500'000);
      entry.deflate = true;
    }
  }
  const fs::path part = part_path(id, "1.0.0");
  ASSERT_TRUE(testing::write_zip(part, entries));
  std::string bytes = testing::file_bytes(part);
  ASSERT_TRUE(testing::patch_zip_entry(bytes, moc, {.uncompressed_size = 1u << 30}));
  testing::put_file(part, bytes);
  // Made after the patch, so the digest covers the false size and the install gets as far as
  // reading the entry.
  const CatalogPackage entry = entry_for(part, id, "1.0.0", PackageKind::character);

  // The stream is a temporary, so it is closed and its text written at the end of this statement,
  // before the next line reads the memory figures.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again from here
  const std::uint64_t resident_before = status_kib("VmRSS");
  // The result is kept in a string and checked later, so that the test's own reporting does not
  // add to the measured peak.
  const std::string refused = outcome(install_package(store, entry, part, record_path(id, "1.0.0")));
  const std::uint64_t peak_growth = status_kib("VmHWM") - resident_before;
  EXPECT_EQ(refused, "package entry " + moc + " ends before its declared size");
  // The bound is 64 MiB, one sixteenth of the declared 1 GiB. That leaves room for the stream and
  // its buffers but not for reserving the declared size.
  EXPECT_LT(peak_growth, 64u * 1024) << "kibibytes more at the peak while reading the entry";
  EXPECT_FALSE(fs::exists(root_ / "registry.json"));
}

TEST_F(ContentStoreTest, NeedsInstallRules) {
  Registry registry = new_registry();
  const auto version = [](std::string_view text) { return SemVer::parse(text).value(); };
  // The registry says version 2.0.0 is installed, but no files exist yet. The first checks below
  // therefore run against a registry entry without a folder.
  registry.active["p"] =
      RegistryPackage{"p", PackageKind::character, version("2.0.0"), std::string(64, 'a'), 5};
  const auto needs = [&](std::string_view catalog_version, std::string digest = std::string(64, 'a')) {
    CatalogPackage entry{"p", PackageKind::character, version(catalog_version), "https://h/p",
                         5,   std::move(digest),      version("1.0.0"),         false};
    return package_needs_install(entry, registry, root_);
  };
  // The answer is no even though the installed files are absent, so a lower catalog version
  // settles the matter before the folder is looked at.
  EXPECT_FALSE(needs("1.9.0"));  // a newer installed version is kept
  EXPECT_TRUE(needs("2.1.0"));
  EXPECT_TRUE(needs("2.0.0+build.1"));  // build metadata counts
  EXPECT_TRUE(needs("2.0.0"));          // equal, but the folder has no package.nuvelpak
  const fs::path folder = root_ / "packages/p/2.0.0";
  testing::put_file(folder / "package.json", "{}");
  // Three bytes stand in for an archive registered with size 5, and the package still counts as
  // installed. Presence of the files is checked here, not their size or digest.
  testing::put_file(folder / "package.nuvelpak", "zip");
  EXPECT_FALSE(needs("2.0.0"));
  // The same version with a different digest is a different package and must be installed again.
  EXPECT_TRUE(needs("2.0.0", std::string(64, 'b')));
  CatalogPackage absent{"q", PackageKind::character, version("1.0.0"), "https://h/q",
                        5,   std::string(64, 'a'),   version("1.0.0"), false};
  EXPECT_TRUE(package_needs_install(absent, registry, root_));
}

TEST_F(ContentStoreTest, RegistryAtOpenAndRemoval) {
  // An unreadable registry is kept aside, not written over, and removal reports it.
  testing::put_file(root_ / "registry.json", R"({"schema_version":2})");
  ContentStore store = open_store_at(root_);
  EXPECT_FALSE(fs::exists(root_ / "registry.json"));
  bool kept_aside = false;
  // The rest of the name after the prefix is not fixed by this test, so the folder is searched
  // instead of asking for one path.
  for (const auto& file : fs::directory_iterator(root_))
    kept_aside = kept_aside || file.path().filename().string().starts_with("registry.json.unreadable-");
  EXPECT_TRUE(kept_aside);
  // Written again because opening moved the first one aside. Removal and lookup read the registry
  // from disk and pass on its error, instead of treating an unreadable registry as an empty one.
  testing::put_file(root_ / "registry.json", R"({"schema_version":2})");
  EXPECT_EQ(outcome(remove_package(store, kSpeechModelPackageId)), "unsupported content registry schema");
  EXPECT_EQ(outcome(installed_speech_model(root_)), "unsupported content registry schema");
  fs::remove(root_ / "registry.json");

  // `previous` is emptied at open and saved.
  testing::put_file(
      root_ / "registry.json",
      R"({"schema_version":1,"catalog_sequence":4,"previous":{"p":{"package_id":"p","package_kind":"character","version":"1.0.0","sha256":"x","size":1}}})");
  ContentStore cleaned = open_store_at(root_);
  // Loaded from disk and not from the store, which proves that the emptied list was saved. The
  // sequence number 4 must survive that save.
  EXPECT_EQ(load_registry(root_).value().previous.size(), 0u);
  EXPECT_EQ(load_registry(root_).value().catalog_sequence, 4u);

  // Removing what is not installed changes nothing; removing an installed package takes its files.
  EXPECT_EQ(outcome(remove_package(cleaned, "nothing")), "<ok>");
  const std::string id(kSpeechModelPackageId);
  CatalogPackage entry = download(testing::speech_package(), id, "1.0.0");
  ASSERT_EQ(outcome(install_package(cleaned, entry, part_path(id, "1.0.0"), record_path(id, "1.0.0"))),
            "<ok>");
  EXPECT_EQ(outcome(remove_package(cleaned, id)), "<ok>");
  EXPECT_FALSE(fs::exists(root_ / "packages" / id / "1.0.0"));
  EXPECT_EQ(load_registry(root_).value().active.count(id), 0u);
  {
    // The registry in memory is guarded by this mutex, so it is read under the lock. The inner
    // block releases the lock as soon as the check is done.
    auto lock = cleaned.state().mutex.lock();
    EXPECT_EQ(cleaned.state().registry.active.count(id), 0u);
  }
}

// At open, what killed installs left goes: staging folders of processes that are gone (or whose pid a
// later process took), partial downloads no resume record claims, and those of a version already
// installed, with their records. A live install's folder, a resumable download and what is not ours stay.
TEST_F(ContentStoreTest, OpeningRemovesWhatKilledInstallsLeft) {
  const std::string sha_a(64, 'a');
  const std::string sha_b(64, 'b');
  testing::put_file(root_ / "registry.json",
                    R"({"schema_version":1,"catalog_sequence":4,"active":{)"
                    R"("character.kessa":{"package_id":"character.kessa","package_kind":"character",)"
                    R"("version":"1.2.0","sha256":")" +
                        sha_a + R"(","size":1}}})");
  // Builds a resume record for a download of 4,096 bytes. The partial files written below hold 100
  // bytes, so they look like downloads that stopped early.
  const auto record = [](std::string_view id, std::string_view version, std::string_view sha) {
    return R"({"package_id":")" + std::string(id) + R"(","version":")" + std::string(version) +
           R"(","url":"https://h/p.zip","size":4096,"sha256":")" + std::string(sha) + R"("})";
  };
  // One partial download with its record and what should be left of each after opening. The two
  // flags differ where a record does not claim the file beside it: the file goes but the record
  // stays.
  struct Part {
    const char* name;
    std::string stem;
    std::optional<std::string> record;  // the resume record beside it, if any
    bool part_stays;
    bool record_stays;
  };
  // A record claims a file when its ID and version match the file's stem. A claimed file still
  // goes if the installed 1.2.0 makes it pointless, as for 1.1.0. The 1.2.0+rebuilt case stays,
  // being a different version with a different digest.
  const Part parts[] = {
      {"no record", "character.lorin-1.0.0", std::nullopt, false, false},
      {"a record of another download", "character.lorin-2.0.0", record("character.lorin", "1.0.0", sha_a),
       false, true},
      {"a record that cannot be read", "character.lorin-3.0.0", "{ not json", false, true},
      {"a package not installed", "character.tamsel-1.0.0", record("character.tamsel", "1.0.0", sha_a), true,
       true},
      {"the installed version", "character.kessa-1.2.0", record("character.kessa", "1.2.0", sha_a), false,
       false},
      {"an older version than the installed one", "character.kessa-1.1.0",
       record("character.kessa", "1.1.0", sha_a), false, false},
      {"the installed version with another digest", "character.kessa-1.2.0+rebuilt",
       record("character.kessa", "1.2.0+rebuilt", sha_b), true, true},
      {"a newer version", "character.kessa-1.3.0", record("character.kessa", "1.3.0", sha_a), true, true},
  };
  for (const Part& part : parts) {
    testing::put_file(downloads_ / (part.stem + ".part"), std::string(100, 'p'));
    if (part.record) testing::put_file(downloads_ / (part.stem + ".json"), *part.record);
  }
  testing::put_file(downloads_ / "character.mira-1.0.0.json", record("character.mira", "1.0.0", sha_a));

  const fs::path packages = root_ / "packages";
  const std::string ours = std::to_string(::getpid());
  const fs::path gone = packages / (".stage-character.lorin-1.0.0-" + std::to_string(testing::ended_pid()));
  // Carries this test's own process ID, which is running. Its age, set below, is what must give it
  // away as left by an earlier process.
  const fs::path reused = packages / (".stage-character.tamsel-1.0.0-" + ours);
  const fs::path live = packages / (".stage-character.mira-1.0.0-" + ours);
  // Ends in a letter instead of a process ID, so it cannot be tied to any process and must be left
  // alone.
  const fs::path unnumbered = packages / ".stage-character.mira-1.0.0-x";
  for (const fs::path& stage : {gone, reused, live, unnumbered})
    testing::put_file(stage / "package.json", "{}");
  // Set after the files are written, because creating a file in a folder renews the folder's time.
  // A year back is before this process started, so this process cannot have made it.
  fs::last_write_time(reused, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  const fs::path kept_elsewhere = dir_->path() / "elsewhere";
  testing::put_file(kept_elsewhere / "file", "x");
  const fs::path link = packages / (".stage-character.nova-1.0.0-" + std::to_string(testing::ended_pid()));
  // A link named like the staging folder of an ended process. Neither the link nor the folder it
  // points to may be removed, which is checked at the end through the file inside.
  fs::create_directory_symlink(kept_elsewhere, link);

  ContentStore store = open_store_at(root_);
  for (const Part& part : parts) {
    SCOPED_TRACE(part.name);
    EXPECT_EQ(fs::exists(downloads_ / (part.stem + ".part")), part.part_stays);
    // A record can be left only where one was written, so the flag is combined with whether the
    // case has a record.
    EXPECT_EQ(fs::exists(downloads_ / (part.stem + ".json")), part.record_stays && part.record.has_value());
  }
  EXPECT_TRUE(fs::exists(downloads_ / "character.mira-1.0.0.json")) << "a record before its first byte";
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(live / "package.json"));
  EXPECT_TRUE(fs::exists(unnumbered / "package.json"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(kept_elsewhere / "file"));
  // The registered package has no folder on disk here, yet its registry entry must outlast the
  // clean-up.
  EXPECT_EQ(load_registry(root_).value().active.size(), 1u);
}

TEST(ContentRoot, EnvironmentAndApplicationFolders) {
  testing::ScopedEnv env;
  // All three variables are set at once, so the first result shows which one wins. Taking them
  // away one by one then shows the order of the others.
  env.set("NUVEL_CONTENT_ROOT", "/somewhere/content-root")
      .set("APPDATA", "/roaming")
      .set("LOCALAPPDATA", "/local");
  EXPECT_EQ(content_root().value(), fs::path("/somewhere/content-root"));
  // An empty value counts as not set. The application folders get Nuvel/content added to them,
  // while NUVEL_CONTENT_ROOT is used as it stands.
  env.set("NUVEL_CONTENT_ROOT", "");
  EXPECT_EQ(content_root().value(), fs::path("/roaming/Nuvel/content"));
  env.unset("APPDATA");
  EXPECT_EQ(content_root().value(), fs::path("/local/Nuvel/content"));
  env.unset("LOCALAPPDATA");
  EXPECT_FALSE(content_root());
  // No folder at all: the store opens, and what needs the folder says why there is none.
  ContentStore store = open_store();
  // Comparing the two outcomes keeps the test free of the wording and shows that removal passes on
  // the reason unchanged.
  EXPECT_EQ(outcome(remove_package(store, "p")), outcome(content_root()));
}

}  // namespace
}  // namespace nuvel::content
