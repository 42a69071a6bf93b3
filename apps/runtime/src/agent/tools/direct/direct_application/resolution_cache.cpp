/*
 * Each operation on the kept names is one short cycle on a JSON file: find its path, take the
 * lock, read the file into a `CacheFile`, use or change its entries and, after a change, write it
 * back whole. Nothing stays in memory between calls, so another process's last write is seen by
 * the next read. A missing path or lock ends an operation quietly. Lookups judge an entry again
 * before giving it out, because its target may have gone since it was stored.
 */
#include "agent/tools/direct/direct_application/resolution_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <system_error>

#include "agent/tools/direct/direct_application/launch.hpp"
#include "agent/tools/direct/direct_window/app_windows.hpp"
#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/private_file.hpp"
#include "support/unicode_case.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::runtime::direct_application {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::direct_tools";
// A store copies these keys alone; whatever else a resolution holds is dropped.
constexpr std::array<std::string_view, 7> kKeptKeys = {
    "activation_candidates", "identity_process_names", "launch_method",    "launch_target",
    "registered_target",     "target_executable",      "working_directory"};

// Threads of this process share one lock; the file lock keeps other processes out.
std::mutex& process_lock() {
  static std::mutex lock;
  return lock;
}

// Takes the process mutex first and the file lock second. Members are destroyed in reverse order,
// so the mutex is released last, after the unlock and the close. The mutex is not recursive: a
// function holding a `CacheLock` must not call another that takes one.
class CacheLock {
 public:
  explicit CacheLock(const fs::path& file) : guard_(process_lock()) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    // A link planted at the lock's name is not followed: the lock would create or hold the file it names.
    fd_.reset(::open((file.string() + ".lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat info {};
    // Only a regular file serves as the lock; a FIFO or device found under that name is closed
    // again and `held()` turns false.
    if (fd_ && (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode))) fd_.reset();
    if (fd_) {
      (void)::flock(fd_.get(), LOCK_EX);
    } else {
      logging::log_warn(std::string(kLogTarget),
                        "the app resolution cache's lock could not be opened; the cache is not used");
    }
  }
  // Whether the file lock is held: without it another process could be writing.
  bool held() const { return static_cast<bool>(fd_); }
  ~CacheLock() {
    if (fd_) (void)::flock(fd_.get(), LOCK_UN);
  }

 private:
  std::lock_guard<std::mutex> guard_;
  UniqueFd fd_;
};

// Missing and damaged both come with no entries, but only a damaged file has to be moved aside
// before a write.
enum class FileState { missing, read, damaged };

struct CacheFile {
  FileState state = FileState::missing;
  json::Value entries = json::Object{};
};

// `entries` is an object in all three states, which is why callers use `as_object()` without
// checking. Call it with the lock held.
CacheFile read_cache(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return CacheFile{};
  Result<std::string> bytes = util::read_file_capped(file, kMaxCacheFileBytes);
  if (!bytes) return CacheFile{FileState::damaged, json::Object{}};
  Result<json::Value> parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return CacheFile{FileState::damaged, json::Object{}};
  return CacheFile{FileState::read, std::move(*parsed)};
}

// The caller must still hold the lock under which it read `cache`; otherwise another writer's
// entries could be lost.
void write_cache(const fs::path& file, CacheFile cache) {
  if (cache.state == FileState::damaged) {
    std::error_code error;
    // The rename replaces an earlier ".damaged" file, so only the latest damaged copy is kept.
    fs::rename(file, fs::path(file.string() + ".damaged"), error);
    if (error) return;  // never overwritten while it cannot be kept aside
    logging::log_warn(std::string(kLogTarget), "the app resolution cache could not be read; kept aside");
  }
  (void)private_file::write_atomic(file, json::to_compact(cache.entries), "app resolution cache");
}

bool launchable_now(const json::Value& entry) {
  const json::Value* target = entry.find("launch_target");
  if (target == nullptr || !target->is_string()) return false;
  const std::string& text = target->as_string();
  // A value here is the refusal, so an entry altered on disk is checked again before use.
  if (validate_launch_target(text, "launch target")) return false;
  // Addresses and "shell:" targets have no file to look for, so they pass on their form alone;
  // "Shell:x" passes too, as the prefix is compared in lower case.
  if (text.find("://") != std::string::npos || util::to_lower_ascii(text).starts_with("shell:")) return true;
  std::error_code error;
  return fs::is_regular_file(fs::path(text), error);
}

}  // namespace

// Storing, looking up and forgetting all build their key here; a different normalisation in one of
// them would miss the others' entries.
std::string resolution_cache_key(std::string_view name) { return direct_window::normalize_match_text(name); }

Result<fs::path> resolution_cache_path() {
  Result<fs::path> local = util::local_data_dir();
  if (!local) return local.error();
  return *local / "cache" / std::string(kCacheFileName);
}

std::optional<json::Value> cached_resolution(std::string_view name) {
  Result<fs::path> file = resolution_cache_path();
  if (!file) return std::nullopt;
  CacheFile cache;
  {
    // The inner block frees the lock before the entry is judged, so other users of the cache don't
    // wait for that file check.
    CacheLock lock(*file);
    if (!lock.held()) return std::nullopt;
    cache = read_cache(*file);
  }
  const json::Value* entry = cache.entries.find(resolution_cache_key(name));
  if (entry == nullptr || !entry->is_object() || !launchable_now(*entry)) return std::nullopt;
  return *entry;
}

void store_resolution(std::string_view name, const json::Value& resolution) {
  Result<fs::path> file = resolution_cache_path();
  if (!file) return;
  CacheLock lock(*file);
  if (!lock.held()) return;
  CacheFile cache = read_cache(*file);
  const std::string key = resolution_cache_key(name);
  json::Object& entries = cache.entries.as_object();
  // Replacing a known name evicts nothing. A new name at 256 entries drops one and adds one,
  // leaving 256; a file that already held 300 would stay at 300.
  if (!entries.contains(key) && entries.size() >= kMaxCacheEntries) entries.erase(entries.begin());
  json::Value kept = json::Object{};
  for (std::string_view wanted : kKeptKeys)
    if (const json::Value* value = resolution.find(wanted)) kept.set(std::string(wanted), *value);
  // The new entry replaces the old one whole, so a key absent from this resolution does not
  // survive from an earlier one.
  entries[key] = std::move(kept);
  write_cache(*file, std::move(cache));
}

void remove_stale_cache_temporary() {
  Result<fs::path> file = resolution_cache_path();
  if (!file) return;
  std::error_code error;
  // This test must come before the lock, whose constructor creates the folder.
  if (!fs::exists(file->parent_path(), error)) return;
  CacheLock lock(*file);
  // Every writer holds the lock while its temporary file exists, so one found under it is a kill's.
  if (lock.held() && private_file::remove_stale_temporary(*file, std::chrono::seconds(0)))
    logging::log_info(std::string(kLogTarget),
                      "removed the app resolution cache's interrupted temporary file");
}

void forget_resolution(std::string_view name) {
  Result<fs::path> file = resolution_cache_path();
  if (!file) return;
  CacheLock lock(*file);
  if (!lock.held()) return;
  CacheFile cache = read_cache(*file);
  // The state is tested first, so a damaged file is left where it is for a later store to move
  // aside. When no entry was erased, the file is not rewritten.
  if (cache.state != FileState::read || cache.entries.as_object().erase(resolution_cache_key(name)) == 0)
    return;
  write_cache(*file, std::move(cache));
}

}  // namespace nuvel::runtime::direct_application
