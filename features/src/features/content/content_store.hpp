// The content store: the desktop's home for downloaded content packages (characters and the local speech
// model). It owns the content root and its layout, the registry `registry.json` of the installed version
// of each package and of the highest catalog sequence this PC has accepted, and the one mutex that guards
// the registry in memory together with the last verified catalog. It installs a verified archive into its
// version folder by a staged swap that puts the earlier copy back when the registry cannot be saved,
// removes packages, tells which catalog packages still need installing, and where an installed
// character's model file and the installed speech model lie.
//
// Layout of the content root (<pid> is this process's ID):
//   registry.json, catalog-cache.json, catalog-cache.json.sig
//   downloads/<package_id>-<version>.part and .json     a download and its resume record
//   packages/<package_id>/<version>/                      an installed version, with package.json and the
//                                                         archive it came from, package.nuvelpak
//   packages/.stage-<package_id>-<version>-<pid>/         an install being staged
//   packages/<package_id>/<V>replaced-<pid>/, <V>removed-<pid>/   the earlier copy of a version, moved aside
//                                                         (<V>: the version folder's name up to its last ".")
//
// Ownership and threading: the controller opens one store for the life of the process; copies of a
// ContentStore share its state. The state's mutex is held only for short registry and catalog updates,
// never across hashing, staging, renames or a network wait; a lock left by a failed holder is taken over.
// Installs are not guarded against each other: the controller runs one content operation at a time.
// Everything else blocks on the disk and may run on any worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/catalog.hpp"
#include "content/registry.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace nuvel::content {

inline constexpr std::string_view kContentRootVariable = "NUVEL_CONTENT_ROOT";
inline constexpr std::string_view kSpeechModelPackageId = "speech.parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kPackageArchiveName = "package.nuvelpak";
// The description of the registry and the resume records in the private-file writer's messages.
inline constexpr std::string_view kContentMetadataLabel = "content metadata";

struct ContentStatus {
  std::uint64_t catalog_sequence = 0;
  std::uint64_t required_count = 0;
  std::uint64_t required_bytes = 0;  // saturates at the largest 64-bit value
  bool ready = false;

  friend bool operator==(const ContentStatus&, const ContentStatus&) = default;
};

Result<void> save_registry(const std::filesystem::path& root, const Registry& registry);

struct ContentStoreState {
  util::PoisonMutex mutex;
  std::optional<Catalog> catalog;  // the last verified catalog; guarded by mutex
  Registry registry;               // guarded by mutex
  // How an install or a removal writes registry.json: save_registry, or a writer that fails in tests of
  // the rollback. Set before the store is shared.
  std::function<Result<void>(const std::filesystem::path& root, const Registry& registry)> write_registry =
      save_registry;
};

class ContentStore {
 public:
  // A store on `root`, or on no root when `root_error` says why none could be found: every operation that
  // needs the folder then fails with that text.
  ContentStore(std::filesystem::path root, std::optional<std::string> root_error, Registry registry);

  const std::filesystem::path& root() const { return root_; }
  // The root, or the error that kept it from being found.
  Result<std::filesystem::path> checked_root() const;
  ContentStoreState& state() const { return *state_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> root_error_;
  std::shared_ptr<ContentStoreState> state_;
};

// NUVEL_CONTENT_ROOT when set and not empty (the root itself), else the "content" folder of %APPDATA%\Nuvel,
// else of %LOCALAPPDATA%\Nuvel (never a shared temporary folder). Errors: the application folders' text.
Result<std::filesystem::path> content_root();

// Opens the store: the registry loaded (one that cannot be read is moved aside beside it as
// "registry.json.unreadable-<ms>" and reported in the log, and the new registry keeps the sequence of the
// verified cached catalog so that the replay floor is not lowered), stale version folders reconciled away,
// what killed installs left removed (staging folders whose process is gone, or whose pid a process that
// started after the folder's last change has taken; `.part` files that no resume record claims, or whose
// record names a version already installed, or an older one, with that record), the `previous` map
// emptied. Never fails.
ContentStore open_store();
// The same on a given root, for tests.
ContentStore open_store_at(const std::filesystem::path& root);

Registry new_registry();
std::filesystem::path package_dir(const std::filesystem::path& root, std::string_view package_id,
                                  const SemVer& version);
// The folder next to `version_dir` whose name is that folder's up to its last "." followed by `tag` +
// "-<pid>".
std::filesystem::path side_folder(const std::filesystem::path& version_dir, std::string_view tag);

// Errors: "read content registry: " + reason, "invalid content registry: " + reason,
// "unsupported content registry schema". A missing file gives a new registry.
Result<Registry> load_registry(const std::filesystem::path& root);
Result<void> write_cache_file(const std::filesystem::path& path, std::string_view bytes);
// Creates `folder` with missing parents and makes it owner-only. Error: "Could not create <folder>: " +
// reason.
Result<void> create_private_folder(const std::filesystem::path& folder);

// Removes the version folders of active packages other than their active version. Never fails.
void reconcile_packages(const std::filesystem::path& root, const Registry& registry);

bool package_needs_install(const CatalogPackage& entry, const Registry& registry,
                           const std::filesystem::path& root);
std::vector<CatalogPackage> required_packages(const Catalog& catalog, const Registry& registry,
                                              const std::filesystem::path& root);
ContentStatus content_status(const Catalog& catalog, const Registry& registry,
                             const std::filesystem::path& root);

// Installs the downloaded archive at `archive` for the catalog entry: digest and size against the entry,
// the archive checks, staging, the swap into packages/, the registry saved (the earlier copy put back when
// that fails). On success the archive has become the version's package.nuvelpak and `resume_record` is gone.
Result<void> install_package(const ContentStore& store, const CatalogPackage& entry,
                             const std::filesystem::path& archive,
                             const std::filesystem::path& resume_record);

// Removes the package from registry.json (read from the disk) and from the open store's registry, and its
// version folder. A package that is not installed is a success.
Result<void> remove_package(const ContentStore& store, std::string_view package_id);

// The canonical path of the installed character's model file. Errors: "invalid character ID",
// "<package ID> is not installed", and the manifest and file checks' texts.
Result<std::filesystem::path> installed_character_entrypoint(const std::filesystem::path& root,
                                                             std::string_view character_id);

// The installed speech model's version folder after its manifest checks (ID, version, rules), its files
// not yet looked at; none when no speech package is active.
Result<std::optional<std::filesystem::path>> locate_speech_model(const std::filesystem::path& root);
// The same, and every declared file present ("installed speech model is incomplete" otherwise).
Result<std::optional<std::filesystem::path>> installed_speech_model(const std::filesystem::path& root);

}  // namespace nuvel::content
