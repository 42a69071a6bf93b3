/*
 * Keeps a map of character names together with the backend address they came from, and answers a
 * lookup only while that address is the one in use. The map is filled from two inputs, the cache
 * file on first use and a fetched reply, and both pass through build_directory before they reach
 * the shared state. fetch merges its reply into that state and writes the merged result back to
 * the cache. One mutex guards the directory, and load_once has to run before it is taken.
 */
#include "features/characters/character_names.hpp"

#include <algorithm>
#include <utility>

#include "features/identity/backend_clients.hpp"
#include "features/identity/backend_url.hpp"
#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"

namespace nuvel::characters {
namespace {

constexpr std::string_view kInvalid = "Invalid character directory";
constexpr std::string_view kTooLarge = "Character directory is too large";
// Error bodies are not read; a short one is let through so that the status is what is reported.
constexpr std::uint64_t kMaxErrorBodyBytes = 64 * 1024;

bool allowed_id(std::string_view id) {
  return std::find(kAllowedIds.begin(), kAllowedIds.end(), id) != kAllowedIds.end();
}

// The size text is kept for a successful reply: too_large with status 200 gives it, while
// too_large with status 500 keeps the client's own message.
std::string request_failure_text(const http::Failure& failure) {
  if (failure.kind == http::FailureKind::too_large && http::is_success_status(failure.status))
    return std::string(kTooLarge);
  return failure.message;
}

}  // namespace

Result<std::map<std::string, std::string>> build_directory(
    const std::vector<records::character_names::Entry>& entries) {
  std::map<std::string, std::string> names;
  for (const records::character_names::Entry& entry : entries) {
    // The id is judged first, so a bad name under an unknown id is skipped, while a bad name under
    // an allowed id fails the whole directory.
    if (!allowed_id(entry.id)) continue;
    std::string name = util::trimmed_string(entry.name);
    // Length is measured after trimming: 80 characters with a space at each end pass, 81 without
    // spaces do not. A repeated id is refused rather than letting one entry win.
    if (name.empty() || util::count_chars(name) > kMaxNameChars || util::contains_control_char(name) ||
        names.contains(entry.id)) {
      return fail(std::string(kInvalid));
    }
    names.emplace(entry.id, std::move(name));
  }
  if (names.empty()) return fail("Empty character directory");
  return names;
}

std::optional<std::filesystem::path> cache_path() {
  auto folder = util::roaming_data_dir();
  if (!folder) return std::nullopt;
  return *folder / kCacheFileName;
}

std::string encode_directory(const records::Directory& directory) { return directory.write_compact(); }

NameDirectory::NameDirectory(Sources sources) : sources_(std::move(sources)) {}

// Every early return still completes the call_once, so a missing or unreadable cache is not tried
// again and the directory stays empty. It locks mutex_ itself, which is not recursive, so a caller
// must not already hold it.
void NameDirectory::load_once() {
  std::call_once(loaded_, [this] {
    records::Directory loaded;
    const std::optional<std::filesystem::path> path = sources_.cache_path();
    if (!path) return;
    auto text = util::read_file_capped(*path, kMaxCacheBytes);
    if (!text) return;
    auto read = records::read_directory(*text);
    if (!read) return;
    // The cache is outside input too: its names pass the same rules as the backend's.
    std::vector<records::character_names::Entry> entries;
    for (const auto& [id, name] : read->names) entries.push_back({id, name});
    // A cache without a single allowed name fails here too, and its backend address is then
    // dropped along with it.
    auto names = build_directory(entries);
    if (!names) return;
    loaded.backend = std::move(read->backend);
    loaded.names = std::move(*names);
    std::lock_guard lock(mutex_);
    directory_ = std::move(loaded);
  });
}

// Returns a copy taken under the lock, so a later fetch does not change what the caller holds.
records::Directory NameDirectory::current() {
  load_once();
  std::lock_guard lock(mutex_);
  return directory_;
}

std::string NameDirectory::display_name(std::string_view character_id, std::string_view fallback) {
  load_once();
  const Result<std::string> backend = sources_.backend_base_url();
  std::lock_guard lock(mutex_);
  // An address that cannot be resolved counts as a mismatch and gives the fallback.
  if (!backend || *backend != directory_.backend) return std::string(fallback);
  const auto found = directory_.names.find(std::string(character_id));
  return found != directory_.names.end() ? found->second : std::string(fallback);
}

boost::asio::awaitable<Result<void>> NameDirectory::fetch() {
  // The address is read once and used for both the request and the merge, so names are filed under
  // the backend that was asked, even if the setting changes during the wait.
  NUVEL_CO_TRY(backend, sources_.backend_base_url());
  NUVEL_CO_TRY(client, sources_.client());
  NUVEL_CO_TRY(url, identity::api_url(backend, kDirectoryPath));

  http::Request request;
  request.url = std::move(url);
  request.set_header(identity::kClientVersionHeaderName, identity::kClientVersionHeaderValue);
  request.connect_timeout = kRequestTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_body_bytes = kMaxReplyBytes;
  request.max_error_body_bytes = kMaxErrorBodyBytes;
  // An empty std::function throws when called, hence the test.
  if (sources_.adjust_request) sources_.adjust_request(request);
  http::HttpResult<http::Response> reply = co_await client->send(std::move(request));
  if (!reply) co_return fail(request_failure_text(reply.error()));
  if (reply->status >= 400 && reply->status <= 599)
    co_return fail("HTTP status " + http::status_text(reply->status));

  NUVEL_CO_TRY(payload, records::read_character_names_payload(reply->body));
  NUVEL_CO_TRY(names, build_directory(payload.characters));

  // The cache must be loaded before the merge. Otherwise the first later lookup would load it over
  // the fetched names, and the merge would miss the names cached earlier.
  load_once();
  std::lock_guard lock(mutex_);
  // With kessa and lorin held, a reply naming only lorin leaves kessa in place when the backend is
  // the same, and removes it when the backend differs.
  if (directory_.backend != backend) directory_.names.clear();
  directory_.backend = backend;
  for (auto& [id, name] : names) directory_.names.insert_or_assign(id, std::move(name));

  const std::optional<std::filesystem::path> path = sources_.cache_path();
  // Having no cache location counts as success, since the names are already merged in memory. For
  // the same reason, an error from the folder or the write below leaves the new names in use for
  // this run.
  if (!path) co_return Result<void>();
  if (auto created = private_file::create_private_dir(path->parent_path()); !created)
    co_return created.error();
  co_return private_file::write_atomic(*path, encode_directory(directory_), "character names");
}

// The sources are functions called at each use, so a changed backend address is noticed by the
// next lookup. The local static is initialised once even when several threads arrive together.
NameDirectory& process_directory() {
  // Never destroyed: display names may be asked for while static objects are being torn down.
  static NameDirectory* const directory = new NameDirectory(NameDirectory::Sources{
      .cache_path = [] { return cache_path(); },
      .backend_base_url = [] { return identity::backend_base_url(); },
      .client = [] { return identity::http_client(); },
  });
  return *directory;
}

records::Directory current_directory() { return process_directory().current(); }

std::string display_name(std::string_view character_id, std::string_view fallback) {
  return process_directory().display_name(character_id, fallback);
}

boost::asio::awaitable<Result<void>> fetch_directory() { return process_directory().fetch(); }

}  // namespace nuvel::characters
