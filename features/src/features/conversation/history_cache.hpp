// The local chat history cache: one owner-only JSON file, `zo-ruda-history-cache.json` in the local
// application folder, holding each conversation between the user and a character per scope (backend base
// URL and account) and character. It is the history shown when the backend's cannot be fetched, and it
// keeps the turn ids and statuses of the voice turns recorded here, which a refresh from the backend
// carries over to the backend's entries of the same message id.
//
// Every operation reads the whole file and every change rewrites it whole (owner-only, atomic replace);
// nothing is kept in memory. The file holds at most kMaxConversations conversations, most recently updated
// first, of at most kMaxEntriesPerSide entries a side. It is read under kMaxHistoryCacheBytes; a file that
// is over that cap, not UTF-8 or not a cache file is moved aside (kept beside it as
// "zo-ruda-history-cache.json.corrupt-<ms>", with a log line) and a fresh cache is started, so that the
// history and the voice turns keep working.
//
// Threading: one process-wide lock serialises every operation of this file and of the recording
// (conversation_recording.hpp), file access included; operations run on worker threads and on the GUI
// thread alike. An operation that leaves by an exception poisons the lock for the rest of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/chat_records.hpp"
#include "features/conversation/chat_client.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace nuvel::conversation {

inline constexpr std::string_view kHistoryCacheFileName = "zo-ruda-history-cache.json";
inline constexpr std::string_view kHistoryCacheLabel = "local history cache";
inline constexpr std::size_t kMaxConversations = 64;
inline constexpr std::size_t kMaxEntriesPerSide = 100;
inline constexpr std::size_t kMaxEntryChars = 8000;
inline constexpr std::size_t kMaxTurnIdBytes = 128;
inline constexpr std::size_t kMaxStatusBytes = 64;
inline constexpr std::size_t kMaxAccountKeyChars = 160;
// 64 conversations of 200 entries of ordinary length take about 5 MiB.
inline constexpr std::size_t kMaxHistoryCacheBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kHistoryLockPoisoned = "local history cache lock poisoned";
inline constexpr std::string_view kConversationNotKept = "Could not access saved local conversation cache.";

using Conversations = std::vector<records::PcLiveHistoryCacheConversation>;

// %LOCALAPPDATA%\Nuvel\zo-ruda-history-cache.json; nothing when the folder is not set.
std::optional<std::filesystem::path> history_cache_path();

// A temporary file older than this beside the cache is a write's that a kill interrupted: a write takes
// far less, and writes of another process hold no lock this one could take.
inline constexpr std::chrono::seconds kStaleHistoryTemporaryAge{120};
// Removes the cache's temporary file when a write killed midway left it (only that name, only a regular
// file of this user older than kStaleHistoryTemporaryAge); called once at start. Returns whether it did.
bool remove_stale_history_temporary();

// The process-wide lock, held while the guard lives. Error: "local history cache lock poisoned".
Result<util::PoisonMutex::Guard> lock_history_cache();

// The backend URL (without query, fragment, default port and trailing "/", scheme and host in lower case),
// "|", and the trimmed account key in ASCII lower case ("anonymous" when empty). Errors: "Backend URL is
// invalid for local history cache: " + why, "Backend URL for local history cache must not include
// credentials.", "Account key is invalid.".
Result<std::string> history_scope_key(std::string_view backend_base_url, std::string_view account_key);

// What every operation starts with: the lock taken, the character checked, the scope computed.
struct HistoryScope {
  util::PoisonMutex::Guard lock;
  std::string character;
  std::string scope;
};
Result<HistoryScope> open_history_scope(std::string_view character, std::string_view backend_base_url,
                                        std::string_view account_key);

// The file under the lock the caller holds; an absent file or one of another schema version reads as an
// empty cache of version 1. The folder is created and made owner-only on every read.
Result<records::PcLiveHistoryCacheFile> read_history_cache();
// The conversations (the caller's list unchanged) kept, ordered and written whole.
Result<void> write_history_cache(const Conversations& conversations);
// The text of the file: two-space indent, `createdAt` and `id` always (null when absent), `turnId`,
// `completionStatus` and `goalStatus` only when present, no line break after the closing brace.
std::string history_cache_text(const records::PcLiveHistoryCacheFile& cache);

// The fallback history: the last `limit` entries of each side (40 when absent, at least 1, at most 100).
Result<HistoryLists> cached_history(std::string_view character, std::string_view backend_base_url,
                                    std::string_view account_key, std::optional<std::uint32_t> limit);
// Removes every conversation of the scope and character and writes the file (also when none was there).
Result<void> clear_cached_history(std::string_view character, std::string_view backend_base_url,
                                  std::string_view account_key);
// Removes every conversation, of any character, kept under the scope of the backend and one of the
// account's keys (its e-mail address and its label; blank ones are left out, and none left is the
// anonymous scope), and writes the file when one went. What other accounts and backends keep stays as it is.
// Errors: the scope's and the file's.
Result<void> remove_account_history(std::string_view backend_base_url,
                                    const std::vector<std::string>& account_keys);
// Replaces the conversation's lists by the backend's (cleaned), keeping the turn id and statuses of cached
// entries whose id the backend repeats, and returns the lists as stored. Error besides the file's:
// "Could not access saved local conversation cache." when the conversation is not among the kept ones.
Result<HistoryLists> merge_remote_history(std::string_view character, std::string_view backend_base_url,
                                          std::string_view account_key, HistoryLists remote);

// One backend entry in the cached form, or nothing when its text is blank.
std::optional<records::PcLiveHistoryEntry> normalize_history_entry(records::PcLiveHistoryEntry entry);
// Trimmed, ASCII lower case, at most 64 bytes of a-z, 0-9 and "_"; nothing otherwise.
std::optional<std::string> normalize_status(std::string_view text);
// Latest first (a stable sort), then only the first kMaxConversations.
void order_conversations(Conversations& conversations);
records::PcLiveHistoryCacheConversation* find_conversation(Conversations& conversations,
                                                           std::string_view scope,
                                                           std::string_view character);
// Only the last kMaxEntriesPerSide entries stay.
void keep_last_entries(std::vector<records::PcLiveHistoryEntry>& entries);

}  // namespace nuvel::conversation
