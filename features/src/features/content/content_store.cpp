/*
 * Keeps the package folders on disk and the registry that names each package's active version in
 * step. Opening a store loads the registry first, because both cleanups after it judge folders and
 * downloads by its active entries. An install checks the archive against its catalog entry, builds
 * a stage, renames it into place and only then saves the registry; a removal moves the folder
 * aside, saves, then deletes. In both, a failed save triggers an attempt to rename the set-aside
 * files back. The lookups for characters and the speech model read registry.json from the disk,
 * not the registry in memory.
 */
#include "features/content/content_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "content/package_download.hpp"
#include "features/content/catalog_verification.hpp"
#include "features/content/package_archive.hpp"
#include "features/content/package_staging.hpp"
#include "features/content/signature.hpp"
#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"
#include "support/utf8.hpp"

namespace nuvel::content {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvel_desktop::content_store";
constexpr std::string_view kRegistryFile = "registry.json";
// registry.json and package.json are small; the caps only keep a runaway file from being read whole.
constexpr std::size_t kMaxRegistryBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxInstalledManifestBytes = 64 * 1024 * 1024;
// Comes to 1,049,600 bytes, one KiB over a MiB, and applies to the cached catalog read after a
// registry is lost.
constexpr std::size_t kMaxCacheBytes = 1'048'576 + 1024;
constexpr std::size_t kMaxResumeRecordBytes = 64 * 1024;
// install_package spells the same prefix out when it names its stage. The two must agree, or
// remove_leftovers would no longer find the stages of killed installs.
constexpr std::string_view kStagePrefix = ".stage-";
constexpr std::string_view kPartSuffix = ".part";

// Ends the names of stages and set-aside folders. trailing_pid reads it back from a stage name, so
// it has to stay plain decimal digits at the very end.
std::string pid_text() { return std::to_string(static_cast<long long>(::getpid())); }

// is_directory follows links, so a link to a folder would pass it. The second test keeps
// reconcile_packages from walking through such a link and deleting folders that lie elsewhere.
bool is_folder_not_link(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_directory(error) && !entry.is_symlink(error);
}

// Looks at the name itself, so a link whose target is gone still counts as existing and gets moved
// or removed like anything else in the way. A lookup that fails counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A path that does not exist is a success here, and links inside the tree are removed without
// touching what they point to.
Result<void> remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return fail(error.message());
  return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return fail(error.message());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

// The registry of a store whose registry.json could not be read: new, but with the sequence of the
// verified cached catalog, the highest one this PC had accepted when the cache was written.
Registry registry_after_loss(const fs::path& root) {
  // Starts from sequence 0 with no packages and raises the sequence only when both cache files can
  // be read and the signature still verifies: a cached catalog with sequence 41 gives 41. The
  // active map stays empty, so every catalog package then counts as needing an install, while
  // reconcile_packages leaves the existing folders alone because it skips packages the registry
  // does not name.
  Registry registry = new_registry();
  auto bytes = util::read_file_capped(root / "catalog-cache.json", kMaxCacheBytes);
  auto signature = util::read_file_capped(root / "catalog-cache.json.sig", 1024);
  if (!bytes || !signature) return registry;
  auto cached = content::verify_and_parse_catalog(*bytes, *signature, content::catalog_public_key());
  if (cached) registry.catalog_sequence = cached->catalog_sequence;
  return registry;
}

// A missing registry.json does not come this way, since load_registry answers it with a new
// registry. An unreadable one is renamed before anything is saved, because the next save would
// replace it. The millisecond time in the name keeps files set aside earlier from being
// overwritten. If the rename fails, the store still opens with the new registry.
Registry load_at_open(const fs::path& root) {
  auto loaded = load_registry(root);
  if (loaded) return std::move(*loaded);
  const fs::path file = root / kRegistryFile;
  const fs::path aside = root / (std::string(kRegistryFile) + ".unreadable-" +
                                 std::to_string(util::saturate_u64(util::now_unix_ms())));
  const Result<void> moved = rename_path(file, aside);
  logging::log_warn(kLogTarget,
                    "content registry could not be read (" + loaded.error().message + "); " +
                        (moved ? "kept as " + aside.filename().string() + ", starting a new registry"
                               : "could not be moved aside: " + moved.error().message));
  return registry_after_loss(root);
}

// The pid at the end of a name "<anything>-<pid>", or none.
std::optional<pid_t> trailing_pid(std::string_view name) {
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(dash + 1);
  // Nine digits reach at most 999,999,999, which fits a 32-bit pid_t, so the loop below cannot
  // overflow. A name ending in "-4711" gives 4711; one ending in "-47x1" or in a bare dash gives
  // none.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    pid = pid * 10 + (digit - '0');
  }
  // Zero is refused because kill() takes pid 0 as the caller's whole process group, which would
  // make may_be_in_use find a live process.
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// When process `pid` started, in whole seconds since 1970 (rounded down), from its start in clock ticks
// after the boot (/proc/<pid>/stat, the 22nd field) and the boot time (/proc/stat); none when unknown.
std::optional<long long> process_start_seconds(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_text;
  if (!std::getline(stat_file, stat_text)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own; the fields after it do not.
  const std::size_t name_end = stat_text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // The text after the closing parenthesis begins with field 3, so the loop discards fields 3 to
  // 21 and leaves field 22, the start in ticks, as the next one to read.
  std::istringstream fields(stat_text.substr(name_end + 1));
  std::string field;
  for (int index = 3; index < 22 && fields >> field; ++index) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  std::ifstream boot_file("/proc/stat");
  long long boot = -1;
  for (std::string line; std::getline(boot_file, line);) {
    if (line.starts_with("btime ")) boot = std::atoll(line.c_str() + 6);
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks_per_second <= 0) return std::nullopt;
  // With a boot time of 1,700,000,000 and 12,345 ticks at 100 per second, the integer division
  // gives 123 and the result is 1,700,000,123.
  return boot + static_cast<long long>(ticks / static_cast<unsigned long long>(ticks_per_second));
}

// Whether what process `pid` named as its own, last changed at `changed` (seconds since 1970), may still
// be in use: the pid is a live process of this user that had started by then. A process that started
// later took over the pid of one that is gone.
bool may_be_in_use(pid_t pid, long long changed) {
  if (::kill(pid, 0) != 0) return false;  // gone, or another user's (EPERM)
  // An unknown start time counts as in use, so doubt keeps the folder. For a change at second
  // 1000, a process started at 1002 may still own it, while one started at 1003 is taken as a
  // later user of the same pid.
  const std::optional<long long> started = process_start_seconds(pid);
  // The boot time is whole seconds: a start within a second or two of the change still counts as before.
  return !started || *started <= changed + 2;
}

// Removes what installs that were killed left in the content root: staging folders of processes that no
// longer run, and partial downloads that no resume record claims or whose package is already installed
// at that version or a newer one (with the record that went with them). What a running install or a
// resumable download uses stays. Failures are ignored: what stays is tried at the next start.
void remove_leftovers(const fs::path& root, const Registry& registry) {
  // A missing packages folder sets the error and skips this loop only; constructing the iterator
  // of the second loop sets the error anew, so downloads are still looked at.
  std::error_code error;
  for (fs::directory_iterator it(root / "packages", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kStagePrefix)) continue;
    const std::optional<pid_t> pid = trailing_pid(name);
    struct stat info {};
    // lstat judges the entry itself, so a link named like a stage is passed over, as are plain
    // files, names without a pid and folders of another user.
    if (!pid || ::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    if (may_be_in_use(*pid, static_cast<long long>(info.st_mtim.tv_sec))) continue;
    (void)remove_tree(it->path());
  }
  for (fs::directory_iterator it(root / "downloads", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPartSuffix) || !is_plain_file(it->path())) continue;
    // "character.a-1.2.0.part" gives the stem "character.a-1.2.0" and the record
    // "character.a-1.2.0.json". The record claims the partial file only if the package ID and
    // version inside it spell the same stem; otherwise the partial file goes and the record is
    // left.
    const std::string stem = name.substr(0, name.size() - kPartSuffix.size());
    const fs::path record = it->path().parent_path() / (stem + ".json");
    std::optional<DownloadMetadata> claimed;
    if (auto text = util::read_file_capped(record, kMaxResumeRecordBytes)) {
      if (auto read = read_download_metadata(*text);
          read && read->package_id + "-" + read->version.to_string() == stem)
        claimed = std::move(*read);
    }
    // With 1.2.0 active, a claimed download of 1.1.0 is removed with its record and one of 1.3.0
    // stays. A download of 1.2.0 itself goes only if its digest equals the installed one, since a
    // different digest means the package still has to be replaced.
    if (claimed) {
      const auto active = registry.active.find(claimed->package_id);
      const bool installed =
          active != registry.active.end() &&
          (compare_versions(active->second.version, claimed->version) > 0 ||
           (active->second.version == claimed->version && active->second.sha256 == claimed->sha256));
      if (!installed) continue;
      remove_quietly(record);
    }
    remove_quietly(it->path());
  }
}

Result<PackageManifest> read_installed_manifest(const fs::path& version_dir, std::string_view what) {
  auto text = util::read_file_capped(version_dir / "package.json", kMaxInstalledManifestBytes);
  if (!text) return fail("read installed " + std::string(what) + " manifest: " + text.error().message);
  auto manifest = read_package_manifest(*text);
  if (!manifest)
    return fail("parse installed " + std::string(what) + " manifest: " + manifest.error().message);
  // The manifest rules are applied again at every read, so the lookups below use a path from an
  // installed package.json only after it has passed them.
  if (auto valid = content::validate_manifest(*manifest); !valid) return valid.error();
  return std::move(*manifest);
}

}  // namespace

ContentStore::ContentStore(fs::path root, std::optional<std::string> root_error, Registry registry)
    : root_(std::move(root)),
      root_error_(std::move(root_error)),
      state_(std::make_shared<ContentStoreState>()) {
  state_->registry = std::move(registry);
}

Result<fs::path> ContentStore::checked_root() const {
  if (root_error_) return fail(*root_error_);
  return root_;
}

Result<fs::path> content_root() {
  // The name is copied into a std::string because getenv needs a terminated string, which a
  // string_view does not promise. An empty variable counts as unset.
  if (const char* value = std::getenv(std::string(kContentRootVariable).c_str());
      value != nullptr && *value != '\0')
    return fs::path(value);
  auto roaming = util::roaming_data_dir();
  if (roaming) return *roaming / "content";
  auto local = util::local_data_dir();
  if (local) return *local / "content";
  return roaming.error();
}

// The leading 1 is the schema version, the only one load_registry accepts; changing one without
// the other would make saved registries unreadable at the next start.
Registry new_registry() { return Registry{1, 0, {}, {}}; }

ContentStore open_store_at(const fs::path& root) {
  Registry registry = load_at_open(root);
  reconcile_packages(root, registry);
  remove_leftovers(root, registry);
  if (!registry.previous.empty()) {
    registry.previous.clear();
    (void)save_registry(root, registry);  // the next save writes the emptied map anyway
  }
  return ContentStore(root, std::nullopt, std::move(registry));
}

ContentStore open_store() {
  auto root = content_root();
  if (!root) {
    logging::log_warn(kLogTarget, "content root unavailable: " + root.error().message);
    // The store opens even without a root, with an empty registry in memory. Operations that go
    // through checked_root then return this error text instead of working on an empty path.
    return ContentStore({}, root.error().message, new_registry());
  }
  return open_store_at(*root);
}

fs::path package_dir(const fs::path& root, std::string_view package_id, const SemVer& version) {
  return root / "packages" / fs::path(std::string(package_id)) / version.to_string();
}

// Version folder "1.2.3" with the tag "replaced" and pid 4711 gives "1.2.replaced-4711"; a name
// without a dot gives just "replaced-4711". Staying in the same parent folder makes moving a
// version aside a plain rename, with no copying.
fs::path side_folder(const fs::path& version_dir, std::string_view tag) {
  const std::string name = version_dir.filename().string();
  const auto dot = name.rfind('.');
  const std::string lead = dot == std::string::npos ? std::string() : name.substr(0, dot + 1);
  return version_dir.parent_path() / (lead + std::string(tag) + "-" + pid_text());
}

Result<Registry> load_registry(const fs::path& root) {
  const fs::path file = root / kRegistryFile;
  std::error_code error;
  // Only a name that is truly absent gives a new registry. A link whose target is gone, or a
  // failed lookup, goes on to the read and its error, so a registry that is merely out of reach is
  // not mistaken for a first start.
  if (fs::symlink_status(file, error).type() == fs::file_type::not_found) return new_registry();
  auto text = util::read_file_capped(file, kMaxRegistryBytes);
  if (!text) return fail("read content registry: " + text.error().message);
  auto registry = read_registry(*text);
  if (!registry) return fail("invalid content registry: " + registry.error().message);
  if (registry->schema_version != 1) return fail("unsupported content registry schema");
  return std::move(*registry);
}

Result<void> create_private_folder(const fs::path& folder) {
  std::error_code error;
  // An existing folder is no error here, so the protection below is applied on every call, not
  // just when the folder is created.
  fs::create_directories(folder, error);
  if (error) return fail("Could not create " + folder.string() + ": " + error.message());
  return private_file::secure_path(folder, true);
}

Result<void> save_registry(const fs::path& root, const Registry& registry) {
  if (auto made = create_private_folder(root); !made) return made;
  return private_file::write_atomic(root / kRegistryFile, write_registry(registry), kContentMetadataLabel);
}

Result<void> write_cache_file(const fs::path& path, std::string_view bytes) {
  return private_file::write_atomic(path, bytes, kContentMetadataLabel);
}

void reconcile_packages(const fs::path& root, const Registry& registry) {
  std::error_code error;
  fs::directory_iterator packages(root / "packages", error);
  if (error) return;
  for (const fs::directory_entry& package : packages) {
    if (!is_folder_not_link(package)) continue;
    const std::string name = package.path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    const auto active = registry.active.find(name);
    if (active == registry.active.end()) continue;
    std::error_code list_error;
    fs::directory_iterator versions(package.path(), list_error);
    if (list_error) continue;
    // The paths are collected first and deleted after the walk, because removing entries from a
    // folder while iterating over it makes what the iterator returns unpredictable.
    std::vector<fs::path> stale;
    for (const fs::directory_entry& version : versions) {
      if (!is_folder_not_link(version)) continue;
      const std::string folder = version.path().filename().string();
      if (!util::is_valid_utf8(folder)) continue;
      auto parsed = SemVer::parse(folder);
      if (!parsed || *parsed == active->second.version) continue;
      stale.push_back(version.path());
    }
    for (const fs::path& path : stale)
      (void)remove_tree(path);  // a folder that stays is tried at the next open
  }
}

// With 1.2.0 active, an entry for 1.3.0 needs installing and one for 1.1.0 does not, so a catalog
// never brings a package down. At equal versions a changed digest forces a reinstall. The last
// test looks only for the manifest and the archive on the disk and hashes nothing, which keeps it
// cheap enough for status queries.
bool package_needs_install(const CatalogPackage& entry, const Registry& registry, const fs::path& root) {
  const auto active = registry.active.find(entry.package_id);
  if (active == registry.active.end()) return true;
  const auto order = compare_versions(active->second.version, entry.version);
  if (order < 0) return true;
  if (order > 0) return false;
  if (active->second.sha256 != entry.sha256) return true;
  const fs::path folder = package_dir(root, entry.package_id, entry.version);
  return !(is_plain_file(folder / "package.json") && is_plain_file(folder / kPackageArchiveName));
}

std::vector<CatalogPackage> required_packages(const Catalog& catalog, const Registry& registry,
                                              const fs::path& root) {
  std::vector<CatalogPackage> required;
  for (const CatalogPackage& entry : catalog.packages)
    if (package_needs_install(entry, registry, root)) required.push_back(entry);
  return required;
}

ContentStatus content_status(const Catalog& catalog, const Registry& registry, const fs::path& root) {
  ContentStatus status;
  status.catalog_sequence = catalog.catalog_sequence;
  for (const CatalogPackage& entry : required_packages(catalog, registry, root)) {
    ++status.required_count;
    // The room left is compared before adding, because the unsigned sum would wrap round to a
    // small number. With 10 bytes of room, an entry of 25 sets the total to the maximum, where it
    // then stays.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - status.required_bytes;
    status.required_bytes =
        entry.size > room ? std::numeric_limits<std::uint64_t>::max() : status.required_bytes + entry.size;
  }
  status.ready = status.required_count == 0;
  return status;
}

Result<void> install_package(const ContentStore& store, const CatalogPackage& entry, const fs::path& archive,
                             const fs::path& resume_record) {
  NUVEL_TRY(root, store.checked_root());
  NUVEL_TRY(digest, content::sha256_file(archive));
  // Both files go, so that the next attempt starts a fresh download instead of resuming onto bytes
  // that already failed. The failures that follow leave the resume record in place.
  if (digest.size != entry.size || digest.sha256 != entry.sha256) {
    remove_quietly(archive);
    remove_quietly(resume_record);
    return fail("downloaded package failed signed size or SHA-256 verification");
  }
  NUVEL_TRY(validated, content::open_validated_archive(archive));
  const PackageManifest& manifest = validated.manifest;
  // The manifest comes from inside the archive and must agree with the entry on ID, kind and
  // version, since those decide the folder and the registry record. A minimum equal to the running
  // version passes: with 2.0.0 running, 2.0.0 is accepted and 2.0.1 is not.
  if (manifest.package_id != entry.package_id || manifest.package_kind != entry.package_kind ||
      manifest.version != entry.version || compare_versions(manifest.min_app_version, app_version()) > 0) {
    return fail("package manifest does not match the signed catalog");
  }
  const fs::path packages = root / "packages";
  if (auto made = create_private_folder(packages); !made) return made;
  // The stage lies inside packages/ so that activating it is a rename between neighbouring
  // folders, and its pid lets remove_leftovers tell whose it is.
  const fs::path stage =
      packages / (".stage-" + entry.package_id + "-" + entry.version.to_string() + "-" + pid_text());
  // The name holds this process's pid, so a stage already there can come from an earlier failed
  // attempt in the same run; it is cleared so that its files do not mix with the new ones.
  if (exists_no_follow(stage)) {
    if (auto removed = remove_tree(stage); !removed)
      return fail("reset package stage: " + removed.error().message);
  }
  if (auto staged = content::stage_package(validated, stage); !staged) return staged;
  // The archive joins the stage before the swap, so the version folder appears complete in one
  // step. package_needs_install later expects to find it there.
  if (auto kept = rename_path(archive, stage / kPackageArchiveName); !kept)
    return fail("retain verified package archive: " + kept.error().message);
  if (auto secured = private_file::secure_path(stage, true); !secured)
    return fail("protect package stage: " + secured.error().message);

  const fs::path target = package_dir(root, entry.package_id, entry.version);
  if (auto made = create_private_folder(target.parent_path()); !made) return made;
  const fs::path replaced = side_folder(target, "replaced");
  if (exists_no_follow(replaced)) {
    if (auto removed = remove_tree(replaced); !removed)
      return fail("remove stale package replacement: " + removed.error().message);
  }
  // A folder cannot be renamed onto one that is not empty, so an installed copy of the same
  // version has to be moved aside first. When 1.1.0 is upgraded to 1.2.0 there is usually no such
  // copy, and the 1.1.0 folder stays untouched until the reconcile at the end.
  if (exists_no_follow(target)) {
    if (auto moved = rename_path(target, replaced); !moved)
      return fail("stage existing package version: " + moved.error().message);
  }
  if (auto activated = rename_path(stage, target); !activated) {
    if (exists_no_follow(replaced)) (void)rename_path(replaced, target);  // best effort: the old copy back
    return fail("activate package files: " + activated.error().message);
  }

  Result<void> saved = {};
  {
    // The change and its save share one lock, so other holders of the mutex never see an entry
    // that the disk refused. The result is kept outside the block so that the file rollback runs
    // after the lock is released.
    auto lock = store.state().mutex.lock();
    Registry& registry = store.state().registry;
    const Registry before = registry;
    registry.active[entry.package_id] =
        RegistryPackage{entry.package_id, entry.package_kind, entry.version, entry.sha256, digest.size};
    registry.previous.erase(entry.package_id);
    saved = store.state().write_registry(root, registry);
    // The registry in memory keeps describing the files on the disk, which are the earlier ones again.
    if (!saved) registry = before;
  }
  if (!saved) {
    // The new copy must be removed before the rename, which would fail on a folder that still has
    // files in it.
    if (exists_no_follow(replaced)) {
      (void)remove_tree(target);            // best effort: the new copy goes
      (void)rename_path(replaced, target);  // and the earlier one comes back
    }
    return saved;
  }
  if (exists_no_follow(replaced)) (void)remove_tree(replaced);  // the earlier copy is no longer needed
  // A copy is taken under the lock so that the deletions in reconcile_packages do not hold the
  // mutex. They come after the save because only then does the registry on the disk name the new
  // version instead of the old one.
  Registry copy;
  {
    auto lock = store.state().mutex.lock();
    copy = store.state().registry;
  }
  reconcile_packages(root, copy);
  remove_quietly(resume_record);
  return {};
}

Result<void> remove_package(const ContentStore& store, std::string_view package_id) {
  NUVEL_TRY(root, store.checked_root());
  // Edits a copy read from the disk, so the registry in memory stays as it was if a step before
  // the save fails.
  NUVEL_TRY(registry, load_registry(root));
  const std::string id(package_id);
  const auto active = registry.active.find(id);
  if (active == registry.active.end()) return {};
  // Copied before the erase, which invalidates the iterator, because the folder path below still
  // needs it.
  const SemVer version = active->second.version;
  registry.active.erase(active);
  registry.previous.erase(id);
  const fs::path folder = package_dir(root, id, version);
  const fs::path removal = side_folder(folder, "removed");
  if (exists_no_follow(removal)) {
    if (auto removed = remove_tree(removal); !removed)
      return fail("remove stale package removal stage: " + removed.error().message);
  }
  // A version folder that is already gone is no error; the removal then only takes the entry out
  // of the registry.
  if (exists_no_follow(folder)) {
    if (auto moved = rename_path(folder, removal); !moved)
      return fail("stage package removal: " + moved.error().message);
  }
  if (auto saved = store.state().write_registry(root, registry); !saved) {
    if (exists_no_follow(removal)) (void)rename_path(removal, folder);  // best effort: the files back
    return saved;
  }
  {
    // Memory follows only after the disk has accepted the change. Just this package is erased, not
    // the whole registry replaced, so the rest of the registry in memory is left as it stands.
    auto lock = store.state().mutex.lock();
    store.state().registry.active.erase(id);
    store.state().registry.previous.erase(id);
  }
  if (exists_no_follow(removal)) {
    // The registry no longer names the package at this point, so an error here concerns only the
    // files set aside.
    if (auto removed = remove_tree(removal); !removed)
      return fail("remove package files: " + removed.error().message);
  }
  return {};
}

Result<fs::path> installed_character_entrypoint(const fs::path& root, std::string_view character_id) {
  // Neither dots nor slashes are allowed, so the ID stays a single part of a folder name: "mira-2"
  // becomes "character.mira-2", while "Mira" and an empty ID are refused before anything is read
  // from the disk.
  if (character_id.empty() || !std::all_of(character_id.begin(), character_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      })) {
    return fail("invalid character ID");
  }
  NUVEL_TRY(registry, load_registry(root));
  const std::string package_id = "character." + std::string(character_id);
  const auto active = registry.active.find(package_id);
  if (active == registry.active.end()) return fail(package_id + " is not installed");
  const fs::path folder = package_dir(root, package_id, active->second.version);
  NUVEL_TRY(manifest, read_installed_manifest(folder, "character"));
  if (manifest.package_id != package_id || manifest.version != active->second.version)
    return fail("installed character manifest does not match the registry");
  if (!manifest.entrypoint) return fail("character entrypoint is missing");
  const fs::path entrypoint = folder / fs::path(*manifest.entrypoint);
  if (!is_plain_file(entrypoint)) return fail("installed character entrypoint is missing");
  std::error_code error;
  // canonical needs an existing path, which is why the file is checked first and gets its own
  // message. The result is absolute, with links resolved.
  fs::path canonical = fs::canonical(entrypoint, error);
  if (error) return fail("resolve installed character entrypoint: " + error.message());
  return canonical;
}

Result<std::optional<fs::path>> locate_speech_model(const fs::path& root) {
  NUVEL_TRY(registry, load_registry(root));
  const std::string package_id(kSpeechModelPackageId);
  const auto active = registry.active.find(package_id);
  // An empty optional means that no speech package is active, which callers can tell apart from an
  // error about a damaged one.
  if (active == registry.active.end()) return std::optional<fs::path>();
  const fs::path folder = package_dir(root, package_id, active->second.version);
  NUVEL_TRY(manifest, read_installed_manifest(folder, "speech"));
  if (manifest.package_id != package_id || manifest.version != active->second.version)
    return fail("installed speech model is incomplete");
  return std::optional<fs::path>(folder);
}

Result<std::optional<fs::path>> installed_speech_model(const fs::path& root) {
  NUVEL_TRY(folder, locate_speech_model(root));
  // Passes the "none active" answer on unchanged, before the folder is used.
  if (!folder) return folder;
  NUVEL_TRY(manifest, read_installed_manifest(*folder, "speech"));
  // Checks that each declared file is present, not its size or digest; those were settled for the
  // whole archive at install.
  for (const PackageFile& file : manifest.files)
    if (!is_plain_file(*folder / fs::path(file.path))) return fail("installed speech model is incomplete");
  return folder;
}

}  // namespace nuvel::content
