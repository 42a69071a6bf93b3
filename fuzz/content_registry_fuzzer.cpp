// The content registry `registry.json` on any file content, as the content store opens it. What the reader
// takes writes back and reads to the same registry; the store's loading takes exactly a registry of schema 1;
// opening the store never fails and loses nothing: a registry it cannot take is kept aside byte for byte
// and a new one begun, and a registry it takes keeps its active packages and catalog floor, with only the
// `previous` map emptied and saved. The folders of versions other than the active one go (each active
// package is given such a folder beside its active one), and what the store then tells about the installed
// packages is consistent with an empty disk. The content root is a private folder made once for the run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "content/registry.hpp"
#include "features/content/content_store.hpp"
#include "fuzz_support.hpp"
#include "support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace content = nuvel::content;

// A version no registry can hold beside the active one, unless it names exactly this one.
const content::SemVer kStaleVersion{0, 0, 1, {"stale"}, {}};

fs::path& content_root() {
  static fs::path root;
  return root;
}

// A key the store could find as a package folder's name; ".stage-" begins the names of its staging folders,
// which are never a package's.
bool is_folder_name(const std::string& key) {
  return !key.empty() && key.size() <= 100 && key != "." && key != ".." && !key.starts_with(".stage-") &&
         key.find('/') == std::string::npos && key.find('\0') == std::string::npos &&
         nuvel::util::is_valid_utf8(key);
}

const content::Catalog& test_catalog() {
  static const content::Catalog catalog = [] {
    content::Catalog made;
    made.schema_version = 1;
    made.catalog_sequence = 7;
    made.packages.push_back({"character.kessa",
                             content::PackageKind::character,
                             {1, 0, 0, {}, {}},
                             "https://example.invalid/kessa",
                             10,
                             std::string(64, 'a'),
                             {},
                             true});
    made.packages.push_back({"speech.parakeet-tdt-0.6b-v3-int8",
                             content::PackageKind::speech_model,
                             {2, 0, 0, {}, {}},
                             "https://example.invalid/speech",
                             std::numeric_limits<std::uint64_t>::max(),
                             std::string(64, 'b'),
                             {},
                             true});
    return made;
  }();
  return catalog;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  content_root() = nuvel::fuzz::private_run_folder("registry") / "content";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  const fs::path& root = content_root();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root);
  nuvel::fuzz::write_file(root / "registry.json", text);

  auto read = content::read_registry(text);
  if (read) {
    nuvel::fuzz::expect_round_trip(text, *read);
    auto again = content::read_registry(content::write_registry(*read));
    NUVEL_FUZZ_EXPECT(again && *again == *read);
  } else {
    NUVEL_FUZZ_EXPECT(!read.error().message.empty());
  }
  auto loaded = content::load_registry(root);
  NUVEL_FUZZ_EXPECT(bool(loaded) == (read && read->schema_version == 1));
  if (loaded) NUVEL_FUZZ_EXPECT(*loaded == *read);

  std::vector<fs::path> stale;
  std::vector<fs::path> kept;
  if (loaded) {
    for (const auto& [key, entry] : loaded->active) {
      if (!is_folder_name(key) || entry.version.to_string().size() > 100) continue;
      kept.push_back(root / "packages" / key / entry.version.to_string());
      fs::create_directories(kept.back());
      if (entry.version == kStaleVersion) continue;
      stale.push_back(root / "packages" / key / kStaleVersion.to_string());
      fs::create_directories(stale.back());
    }
  }

  const content::ContentStore store = content::open_store_at(root);
  const content::Registry& opened = store.state().registry;
  NUVEL_FUZZ_EXPECT(opened.previous.empty());
  if (loaded) {
    NUVEL_FUZZ_EXPECT(opened.active == loaded->active && opened.catalog_sequence == loaded->catalog_sequence);
    const std::string now = nuvel::fuzz::read_file(root / "registry.json");
    if (loaded->previous.empty()) {
      NUVEL_FUZZ_EXPECT(now == text);
    } else {
      auto saved = content::read_registry(now);
      NUVEL_FUZZ_EXPECT(saved && *saved == opened);
    }
    for (const fs::path& folder : kept) NUVEL_FUZZ_EXPECT(fs::is_directory(folder));
    for (const fs::path& folder : stale) NUVEL_FUZZ_EXPECT(!fs::exists(folder));
  } else {
    NUVEL_FUZZ_EXPECT(opened == content::new_registry());
    NUVEL_FUZZ_EXPECT(!fs::exists(root / "registry.json"));
    std::size_t aside = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
      if (!entry.path().filename().string().starts_with("registry.json.unreadable-")) continue;
      ++aside;
      NUVEL_FUZZ_EXPECT(nuvel::fuzz::read_file(entry.path()) == text);
    }
    NUVEL_FUZZ_EXPECT(aside == 1);
  }

  // No package's files are on the disk: a catalog package needs installing unless a newer version is
  // active, the bytes to download saturate, and nothing is installed.
  const content::ContentStatus status = content::content_status(test_catalog(), opened, root);
  std::uint64_t required = 0;
  for (const content::CatalogPackage& entry : test_catalog().packages) {
    const auto active = opened.active.find(entry.package_id);
    if (active == opened.active.end() ||
        content::compare_versions(active->second.version, entry.version) <= 0)
      ++required;
  }
  NUVEL_FUZZ_EXPECT(status.required_count == required && status.ready == (required == 0));
  NUVEL_FUZZ_EXPECT(status.catalog_sequence == test_catalog().catalog_sequence);
  NUVEL_FUZZ_EXPECT(!content::installed_character_entrypoint(root, "kessa"));
  if (auto speech = content::locate_speech_model(root)) NUVEL_FUZZ_EXPECT(!speech->has_value());
  return 0;
}
