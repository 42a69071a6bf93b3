/*
 * Keeps the chat histories in one JSON file and reads, merges and deletes conversations in it. A
 * change is a full cycle: take the process-wide lock, read the whole file, edit the conversations
 * in memory and write the whole file back. A conversation is found by its scope (backend URL plus
 * account key) and its character, both normalised by open_history_scope, whose result also carries
 * the lock. read_history_cache and write_history_cache take no lock themselves, so the caller must
 * hold it across both, or a change made in between would be lost.
 */
#include "features/conversation/history_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "capabilities/web_url.hpp"
#include "features/identity/backend_url.hpp"
#include "support/app_dirs.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::conversation {
namespace {

constexpr std::string_view kLogTarget = "nuvel_core::features::conversation::history";

// The local static is created on first use, even when several threads arrive together, so every
// user gets the same mutex whatever the start-up order.
util::PoisonMutex& history_mutex() {
  static util::PoisonMutex mutex;
  return mutex;
}

// Absent values take two forms in the file: createdAt and id are written as null, while turnId and
// the two statuses are left out.
void write_optional_text(json::Writer& out, std::string_view key, const std::optional<std::string>& value,
                         bool write_null) {
  if (!value && !write_null) return;
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void write_entries(json::Writer& out, std::string_view key,
                   const std::vector<records::PcLiveHistoryEntry>& entries) {
  out.key(key);
  out.begin_array();
  for (const records::PcLiveHistoryEntry& entry : entries) {
    out.begin_object();
    out.key("text");
    out.string(entry.text);
    write_optional_text(out, "createdAt", entry.created_at, true);
    write_optional_text(out, "id", entry.id, true);
    write_optional_text(out, "turnId", entry.turn_id, false);
    write_optional_text(out, "completionStatus", entry.completion_status, false);
    write_optional_text(out, "goalStatus", entry.goal_status, false);
    out.end_object();
  }
  out.end_array();
}

records::PcLiveHistoryCacheFile empty_cache() { return records::PcLiveHistoryCacheFile{1, {}}; }

// A file that cannot be the cache is kept beside it for the user to look at, and the cache starts afresh,
// since every operation would otherwise fail on it until someone removed it by hand.
Result<records::PcLiveHistoryCacheFile> set_aside(const std::filesystem::path& file, const std::string& why) {
  std::filesystem::path aside = file;
  // The time in the name tells this copy from earlier ones. It is saturated to 64 bits, a width
  // that std::to_string accepts.
  aside += ".corrupt-" + std::to_string(util::saturate_u64(util::now_unix_ms()));
  std::error_code error;
  std::filesystem::rename(file, aside, error);
  // Failing here, instead of starting afresh, keeps a following write from replacing the only copy
  // of the file.
  if (error)
    return fail("Could not read local history cache: " + why +
                " (and it could not be moved aside: " + error.message() + ")");
  logging::log_warn(kLogTarget, "The local history cache could not be read (" + why + "); it was kept as " +
                                    aside.filename().string() + " and a new one is started");
  return empty_cache();
}

std::vector<records::PcLiveHistoryEntry> last_entries(const std::vector<records::PcLiveHistoryEntry>& entries,
                                                      std::size_t count) {
  // With 50 entries and a count of 40 the copy starts at index 10. Comparing first keeps the
  // unsigned subtraction from wrapping when the list is shorter than the count.
  const std::size_t start = entries.size() > count ? entries.size() - count : 0;
  return {entries.begin() + static_cast<std::ptrdiff_t>(start), entries.end()};
}

// The cleaned backend list, the last kMaxEntriesPerSide of it.
std::vector<records::PcLiveHistoryEntry> cleaned(std::vector<records::PcLiveHistoryEntry> entries) {
  std::vector<records::PcLiveHistoryEntry> out;
  for (records::PcLiveHistoryEntry& entry : entries) {
    if (auto normal = normalize_history_entry(std::move(entry))) out.push_back(std::move(*normal));
  }
  // Cut only after blank entries are gone, so that they do not take places from real messages.
  keep_last_entries(out);
  return out;
}

// The backend's list with the turn id and statuses of the cached entry of the same id.
std::vector<records::PcLiveHistoryEntry> carried_over(
    std::vector<records::PcLiveHistoryEntry> remote, const std::vector<records::PcLiveHistoryEntry>& cached) {
  // The cached values win on a match, even when they are empty. An entry without an id is left as
  // the backend sent it, since two missing ids would otherwise compare equal.
  for (records::PcLiveHistoryEntry& entry : remote) {
    if (!entry.id) continue;
    const auto same = std::find_if(cached.begin(), cached.end(), [&](const records::PcLiveHistoryEntry& old) {
      return old.id == entry.id;
    });
    if (same == cached.end()) continue;
    entry.turn_id = same->turn_id;
    entry.completion_status = same->completion_status;
    entry.goal_status = same->goal_status;
  }
  return remote;
}

}  // namespace

// The reason for an unresolved folder is dropped here; callers report their own text or give up
// quietly.
std::optional<std::filesystem::path> history_cache_path() {
  Result<std::filesystem::path> folder = util::local_data_dir();
  if (!folder) return std::nullopt;
  return *folder / std::string(kHistoryCacheFileName);
}

bool remove_stale_history_temporary() {
  const std::optional<std::filesystem::path> file = history_cache_path();
  if (!file) return false;
  // Held during the removal so that it cannot run in the middle of a cache write by another
  // thread. Poisoning is not checked, because no cached conversation is read or changed here.
  const util::PoisonMutex::Guard guard = history_mutex().lock();
  return private_file::remove_stale_temporary(*file, kStaleHistoryTemporaryAge);
}

Result<util::PoisonMutex::Guard> lock_history_cache() {
  util::PoisonMutex::Guard guard = history_mutex().lock();
  // A poisoned lock refuses the operation. Returning destroys the local guard, so the mutex is not
  // left held.
  if (guard.was_poisoned()) return fail(std::string(kHistoryLockPoisoned));
  return Result<util::PoisonMutex::Guard>(std::move(guard));
}

// Builds the text that separates one account on one backend from another. The query, the fragment
// and trailing slashes are removed so that spellings of the same base URL share a scope. The
// account key is trimmed and its ASCII letters lowered: " Ann " ends the scope with "|ann", and a
// blank key ends it with "|anonymous". Changing this form would leave the stored conversations
// unfound, since they are matched by exact text.
Result<std::string> history_scope_key(std::string_view backend_base_url, std::string_view account_key) {
  auto parsed = web_url::parse_absolute(util::trim_unicode_whitespace(backend_base_url));
  if (!parsed) return fail("Backend URL is invalid for local history cache: " + parsed.error().message);
  boost::urls::url url = std::move(*parsed);
  // Refused because the URL becomes part of the scope, which is written to the cache file as plain
  // text.
  if (!url.user().empty() || !url.password().empty())
    return fail("Backend URL for local history cache must not include credentials.");
  url.remove_query();
  url.remove_fragment();
  std::string url_text = identity::written_back_url(std::move(url));
  while (url_text.ends_with('/')) url_text.pop_back();

  const std::string key = util::to_lower_ascii(util::trim_unicode_whitespace(account_key));
  if (util::count_chars(key) > kMaxAccountKeyChars || util::contains_control_char(key))
    return fail("Account key is invalid.");
  return url_text + "|" + (key.empty() ? std::string("anonymous") : key);
}

Result<HistoryScope> open_history_scope(std::string_view character, std::string_view backend_base_url,
                                        std::string_view account_key) {
  // The lock comes first and moves into the result, so it lasts as long as the caller keeps the
  // HistoryScope. When a later check fails, the local guard releases it on return.
  Result<util::PoisonMutex::Guard> lock = lock_history_cache();
  if (!lock) return lock.error();
  Result<std::string> id = validate_character_id(character);
  if (!id) return id.error();
  Result<std::string> scope = history_scope_key(backend_base_url, account_key);
  if (!scope) return scope.error();
  return HistoryScope{std::move(*lock), std::move(*id), std::move(*scope)};
}

// Yields the whole cache in the form the other functions count on: lists cut to their cap, newest
// conversation first. The caller must hold the cache lock. Content that cannot be a cache is set
// aside and an empty one returned, whereas a folder, permission or read error is a failure and
// leaves the file in place.
Result<records::PcLiveHistoryCacheFile> read_history_cache() {
  const std::optional<std::filesystem::path> file = history_cache_path();
  if (!file) return fail("Could not resolve local history cache path.");
  std::error_code error;
  // Done even when there is no file yet. write_history_cache does not create the folder itself,
  // and its callers here all read first.
  std::filesystem::create_directories(file->parent_path(), error);
  if (error) return fail("Could not create local history cache directory: " + error.message());
  if (auto secured = private_file::secure_path(file->parent_path(), true); !secured)
    return fail("Could not secure local history cache directory: " + secured.error().message);
  if (!std::filesystem::exists(*file, error) || error) return empty_cache();
  if (auto secured = private_file::secure_path(*file, false); !secured)
    return fail("Could not secure local history cache file: " + secured.error().message);

  // The size is checked first so that an oversized file is set aside without being loaded. If the
  // size cannot be told, the capped read below still bounds the memory used.
  const std::uintmax_t size = std::filesystem::file_size(*file, error);
  if (!error && size > kMaxHistoryCacheBytes)
    return set_aside(*file, "it is larger than " + std::to_string(kMaxHistoryCacheBytes) + " bytes");
  Result<std::string> text = util::read_file_capped(*file, kMaxHistoryCacheBytes);
  if (!text) return fail("Could not read local history cache: " + text.error().message);
  if (!util::is_valid_utf8(*text)) return set_aside(*file, "it is not UTF-8 text");
  Result<records::PcLiveHistoryCacheFile> cache = records::read_history_cache(*text);
  if (!cache) return set_aside(*file, cache.error().message);
  // Another version's conversations are not understood; the next write replaces them.
  if (cache->schema_version != 1) return empty_cache();
  // The file may hold longer lists than this code writes, so the caps are applied again on
  // reading.
  for (records::PcLiveHistoryCacheConversation& conversation : cache->conversations) {
    keep_last_entries(conversation.user);
    keep_last_entries(conversation.companion);
  }
  order_conversations(cache->conversations);
  return cache;
}

std::string history_cache_text(const records::PcLiveHistoryCacheFile& cache) {
  json::Writer out(json::Writer::Style::pretty);
  out.begin_object();
  out.key("schemaVersion");
  out.u64(cache.schema_version);
  out.key("conversations");
  out.begin_array();
  for (const records::PcLiveHistoryCacheConversation& conversation : cache.conversations) {
    out.begin_object();
    out.key("scope");
    out.string(conversation.scope);
    out.key("character");
    out.string(conversation.character);
    out.key("updatedAtMs");
    // The time is wider than 64 bits in memory, so its decimal digits are written directly as a
    // JSON integer.
    out.integer_digits(json::u128_decimal(conversation.updated_at_ms));
    write_entries(out, "user", conversation.user);
    write_entries(out, "companion", conversation.companion);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

Result<void> write_history_cache(const Conversations& conversations) {
  const std::optional<std::filesystem::path> file = history_cache_path();
  if (!file) return fail("Could not resolve local history cache path.");
  // Trimming and ordering work on a copy: the caller's list is not cut along with the file.
  // Callers that must know whether a conversation was kept order their own list before looking for
  // it.
  records::PcLiveHistoryCacheFile cache{1, conversations};
  for (records::PcLiveHistoryCacheConversation& conversation : cache.conversations) {
    keep_last_entries(conversation.user);
    keep_last_entries(conversation.companion);
  }
  order_conversations(cache.conversations);
  return private_file::write_atomic(*file, history_cache_text(cache), kHistoryCacheLabel);
}

Result<HistoryLists> cached_history(std::string_view character, std::string_view backend_base_url,
                                    std::string_view account_key, std::optional<std::uint32_t> limit) {
  Result<HistoryScope> scope = open_history_scope(character, backend_base_url, account_key);
  if (!scope) return scope.error();
  Result<records::PcLiveHistoryCacheFile> cache = read_history_cache();
  if (!cache) return cache.error();
  // The limit applies to each side separately: absent gives 40, 0 gives 1 and 250 gives 100, so up
  // to 200 entries can come back.
  const std::size_t count = history_limit(limit);
  const records::PcLiveHistoryCacheConversation* conversation =
      find_conversation(cache->conversations, scope->scope, scope->character);
  // A conversation never recorded is an empty history, not an error.
  if (conversation == nullptr) return HistoryLists{};
  return HistoryLists{last_entries(conversation->user, count), last_entries(conversation->companion, count)};
}

Result<void> clear_cached_history(std::string_view character, std::string_view backend_base_url,
                                  std::string_view account_key) {
  Result<HistoryScope> scope = open_history_scope(character, backend_base_url, account_key);
  if (!scope) return scope.error();
  Result<records::PcLiveHistoryCacheFile> cache = read_history_cache();
  if (!cache) return cache.error();
  // Both parts must match, so the same character under another account or backend stays.
  std::erase_if(cache->conversations, [&](const records::PcLiveHistoryCacheConversation& conversation) {
    return conversation.scope == scope->scope && conversation.character == scope->character;
  });
  return write_history_cache(cache->conversations);
}

Result<void> remove_account_history(std::string_view backend_base_url,
                                    const std::vector<std::string>& account_keys) {
  Result<util::PoisonMutex::Guard> lock = lock_history_cache();
  if (!lock) return lock.error();
  std::vector<std::string> scopes;
  for (const std::string& key : account_keys) {
    // A blank key would turn into the anonymous scope, so it is skipped here; otherwise removing a
    // named account could also delete the anonymous history.
    if (util::is_blank(key)) continue;
    Result<std::string> scope = history_scope_key(backend_base_url, key);
    // All scopes are built before the file is read, so one invalid key fails the call with nothing
    // removed.
    if (!scope) return scope.error();
    scopes.push_back(std::move(*scope));
  }
  // With no usable key at all, the history to remove is the one kept under the anonymous scope.
  // For keys {"", "ann"} only ann's conversations go; for {""} or an empty list the anonymous ones
  // go.
  if (scopes.empty()) {
    Result<std::string> anonymous = history_scope_key(backend_base_url, "");
    if (!anonymous) return anonymous.error();
    scopes.push_back(std::move(*anonymous));
  }
  Result<records::PcLiveHistoryCacheFile> cache = read_history_cache();
  if (!cache) return cache.error();
  const std::size_t removed =
      std::erase_if(cache->conversations, [&](const records::PcLiveHistoryCacheConversation& conversation) {
        return std::find(scopes.begin(), scopes.end(), conversation.scope) != scopes.end();
      });
  // Nothing matched, so the file is not rewritten.
  if (removed == 0) return {};
  return write_history_cache(cache->conversations);
}

// Makes the backend's lists the cached ones. The old entries serve only to supply turn ids and
// statuses by matching id; a cached entry whose id the backend did not return is dropped, and an
// empty remote list empties that side. The merge counts as an update, which moves the conversation
// ahead of older ones when the file is cut to its limit.
Result<HistoryLists> merge_remote_history(std::string_view character, std::string_view backend_base_url,
                                          std::string_view account_key, HistoryLists remote) {
  Result<HistoryScope> scope = open_history_scope(character, backend_base_url, account_key);
  if (!scope) return scope.error();
  std::vector<records::PcLiveHistoryEntry> user = cleaned(std::move(remote.user));
  std::vector<records::PcLiveHistoryEntry> companion = cleaned(std::move(remote.companion));
  Result<records::PcLiveHistoryCacheFile> cache = read_history_cache();
  if (!cache) return cache.error();
  const json::u128 now = util::now_unix_ms();

  if (records::PcLiveHistoryCacheConversation* conversation =
          find_conversation(cache->conversations, scope->scope, scope->character)) {
    conversation->updated_at_ms = now;
    // carried_over reads the old list and returns a new one before the assignment replaces the
    // old.
    conversation->user = carried_over(std::move(user), conversation->user);
    conversation->companion = carried_over(std::move(companion), conversation->companion);
  } else {
    cache->conversations.push_back(
        {scope->scope, scope->character, now, std::move(user), std::move(companion)});
  }
  // Ordered here as well as in the write, so that this list is cut to the same conversations as
  // the file and the search below tells whether this one was kept.
  order_conversations(cache->conversations);
  if (Result<void> written = write_history_cache(cache->conversations); !written) return written.error();
  const records::PcLiveHistoryCacheConversation* stored =
      find_conversation(cache->conversations, scope->scope, scope->character);
  if (stored == nullptr) return fail(std::string(kConversationNotKept));
  return HistoryLists{stored->user, stored->companion};
}

// Brings a backend entry into the stored form. Only blank text discards the entry; any other
// unusable field is just left empty.
std::optional<records::PcLiveHistoryEntry> normalize_history_entry(records::PcLiveHistoryEntry entry) {
  records::PcLiveHistoryEntry out;
  out.text = clip_text(entry.text, kMaxEntryChars);
  if (out.text.empty()) return std::nullopt;
  auto non_empty = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    std::string text = util::trimmed_string(*value);
    if (text.empty()) return std::nullopt;
    return text;
  };
  out.created_at = non_empty(entry.created_at);
  out.id = non_empty(entry.id);
  if (entry.turn_id) {
    std::string turn = util::trimmed_string(*entry.turn_id);
    // An overlong turn id is dropped, not shortened: turn ids are compared for equality, and two
    // cut ones could become the same.
    if (!turn.empty() && turn.size() <= kMaxTurnIdBytes) out.turn_id = std::move(turn);
  }
  if (entry.completion_status) out.completion_status = normalize_status(*entry.completion_status);
  if (entry.goal_status) out.goal_status = normalize_status(*entry.goal_status);
  return out;
}

// Accepts lower-case letters, digits and underscores after trimming and lowering: " Provider_Error
// " becomes "provider_error", while "timed-out" is refused for its hyphen. Nothing is returned for
// an empty or overlong status, and callers decide whether that is an error or an absent value.
std::optional<std::string> normalize_status(std::string_view text) {
  const std::string status = util::to_lower_ascii(util::trim_unicode_whitespace(text));
  if (status.empty() || status.size() > kMaxStatusBytes) return std::nullopt;
  for (char c : status) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return status;
}

// Newest first, then cut to the limit, so the conversations updated longest ago are the ones lost.
// Equal times keep their order, which puts a just-appended conversation behind others of the same
// millisecond. Pointers and references into the vector must be looked up again afterwards.
void order_conversations(Conversations& conversations) {
  std::stable_sort(conversations.begin(), conversations.end(),
                   [](const auto& a, const auto& b) { return a.updated_at_ms > b.updated_at_ms; });
  if (conversations.size() > kMaxConversations) conversations.resize(kMaxConversations);
}

// Compares exactly, so both values must be in the normalised form that open_history_scope gives.
// The pointer holds until the vector is next changed.
records::PcLiveHistoryCacheConversation* find_conversation(Conversations& conversations,
                                                           std::string_view scope,
                                                           std::string_view character) {
  for (records::PcLiveHistoryCacheConversation& conversation : conversations) {
    if (conversation.scope == scope && conversation.character == character) return &conversation;
  }
  return nullptr;
}

void keep_last_entries(std::vector<records::PcLiveHistoryEntry>& entries) {
  if (entries.size() <= kMaxEntriesPerSide) return;
  // Lists run oldest first, so the surplus is taken from the front: three entries over the cap
  // remove the first three. The early return keeps the end iterator from being moved back past the
  // beginning.
  entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxEntriesPerSide));
}

}  // namespace nuvel::conversation
