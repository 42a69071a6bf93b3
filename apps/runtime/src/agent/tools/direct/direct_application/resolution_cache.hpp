// The application resolution cache: what a name resolved to, kept across runs in
// "app-resolution-v1.json" in the "cache" folder of the local application folder, so that a name asked
// for again skips the resolution. One compact JSON object whose keys are the normalised names
// (direct_tools::normalize_match_text: "Visual Studio Code" and "visual-studio code" share an entry) and
// whose values hold the plan's launch_method, launch_target, working_directory, target_executable,
// registered_target, identity_process_names and activation_candidates as resolved.
//
// The file is a private file: read under a size cap, written owner-only, whole, through a temporary file
// and a rename, with a lock held over each read-modify-write (a lock file beside it, so two runtimes
// cannot interleave). At most 256 entries: a store into a full cache drops the entry with the smallest
// key. A file that cannot be read as a cache (torn, too large, not an object) is kept aside as
// "app-resolution-v1.json.damaged" before a store starts afresh, so nothing is emptied silently. The lock
// file is opened without following a link at its name; when it cannot be held, the cache is not used.
// Every operation is best effort: no failure reaches the tool.
//
// Threading: any thread; the operations block on the file system and run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_application {

inline constexpr std::size_t kMaxCacheEntries = 256;
inline constexpr std::size_t kMaxCacheFileBytes = 1024 * 1024;
inline constexpr std::string_view kCacheFileName = "app-resolution-v1.json";

// The normalised name under which a name is kept.
std::string resolution_cache_key(std::string_view name);
// <local application folder>/cache/app-resolution-v1.json, or the folder's error.
Result<std::filesystem::path> resolution_cache_path();

// The kept entry of the name, only when its launch target passes the launch target check and is an
// address, a "shell:" target or an existing file; nothing otherwise (the entry stays in the file).
std::optional<json::Value> cached_resolution(std::string_view name);
// Keeps the plan's seven keys under the name.
void store_resolution(std::string_view name, const json::Value& resolution);
// Drops the name's entry.
void forget_resolution(std::string_view name);
// Removes the temporary file a write killed midway left beside the cache (under the lock, so never one
// being written); called once at start. Creates nothing when the cache folder does not exist.
void remove_stale_cache_temporary();

}  // namespace nuvel::runtime::direct_application
