// The character name directory: the display names the backend gives the built-in characters, kept in one
// process-wide directory tied to the backend base URL they came from and cached in
// %APPDATA%\Nuvel\character-names-v1.json. A name is shown only while the backend in use is the one it came
// from; otherwise the caller's fallback (the built-in manifest's name) is shown.
//
// The process-wide directory is loaded from the cache once, on its first use (a missing or invalid cache is
// silent and gives an empty directory), and changes only by a successful fetch, which rewrites the cache: a
// fetch from another backend replaces the names, one from the same backend adds and updates names and never
// removes any.
//
// Threading: display_name and current_directory may be called from any thread, the GUI thread included;
// they answer from memory after the first use. fetch_directory is awaited on a worker's runtime and holds
// the directory's lock from the merge through the cache write, never across the network wait. The
// NameDirectory class is the same directory with its sources given, for tests; the free functions use the
// process-wide one.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/http_client.hpp"
#include "desktop_records/character_records.hpp"
#include "support/result.hpp"

namespace nuvel::characters {

inline constexpr std::string_view kCacheFileName = "character-names-v1.json";
inline constexpr std::string_view kDirectoryPath = "/api/characters/";
inline constexpr std::uint64_t kMaxReplyBytes = 32'768;
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr auto kRequestTimeout = std::chrono::seconds(5);
// A cache far larger than six names is no cache of ours.
inline constexpr std::size_t kMaxCacheBytes = 1024 * 1024;
// The only characters a directory can name.
inline constexpr std::array<std::string_view, 6> kAllowedIds = {"kessa",  "lorin",  "corvel",
                                                                "ozhena", "tamsel", "pemrith"};

// The names map from the backend's entries, in their order: entries of other ids are skipped; each name is
// trimmed and must be 1 to 80 characters without control characters, and no id may come twice ("Invalid
// character directory"); an empty map is "Empty character directory".
Result<std::map<std::string, std::string>> build_directory(
    const std::vector<records::character_names::Entry>& entries);

// %APPDATA%\Nuvel\character-names-v1.json; none when the application data folder cannot be resolved.
std::optional<std::filesystem::path> cache_path();

// The cache file's bytes: compact JSON, names in ascending id order.
std::string encode_directory(const records::Directory& directory);

class NameDirectory {
 public:
  struct Sources {
    std::function<std::optional<std::filesystem::path>()> cache_path;
    std::function<Result<std::string>()> backend_base_url;
    // The client the fetch sends through; an error text when it cannot be had.
    std::function<Result<http::Client*>()> client;
    // Extra settings of the request, for tests (a CA to trust); none in the program.
    std::function<void(http::Request&)> adjust_request = {};
  };

  explicit NameDirectory(Sources sources);

  // The directory, loaded from the cache on first use.
  records::Directory current();
  // The directory's name for the id while the backend in use is the directory's; else the fallback.
  std::string display_name(std::string_view character_id, std::string_view fallback);
  // Fetches the names from the backend in use, merges them and rewrites the cache. Errors: those of the
  // base URL, the client and the address; the HTTP client's text for a failed request or a status of 400 to
  // 599; "Character directory is too large" past 32,768 bytes (refused while the body streams in); the JSON
  // reader's text; those of build_directory; those of creating the cache folder and writing the file.
  boost::asio::awaitable<Result<void>> fetch();

 private:
  void load_once();

  Sources sources_;
  std::once_flag loaded_;
  std::mutex mutex_;
  records::Directory directory_;
};

// The process-wide directory, over the backend base URL in use and the cache file.
NameDirectory& process_directory();

records::Directory current_directory();
std::string display_name(std::string_view character_id, std::string_view fallback);
boost::asio::awaitable<Result<void>> fetch_directory();

}  // namespace nuvel::characters
