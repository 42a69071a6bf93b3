// Recording what happened on this computer into the local chat history cache (history_cache.hpp): a typed
// chat turn (the user's message and the character's answer, appended) and a voice turn the runtime
// reported as completed (its two entries put in place of an earlier recording of the same turn, or
// appended). Both return the conversation's two lists after the change. A conversation that the write
// leaves out of the file (64 others were updated later) is a failure, never a silent success.
//
// Threading: both hold the history cache lock for their whole run; cache_text_exchange runs on a worker
// thread, cache_voice_turn on the GUI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/chat_records.hpp"
#include "features/conversation/chat_client.hpp"
#include "runtime_protocol/runtime_control.hpp"
#include "support/result.hpp"

namespace nuvel::conversation {

inline constexpr std::size_t kMaxRecordedUserChars = 2000;
inline constexpr std::size_t kMaxRecordedCompanionChars = 8000;

// Errors besides the cache's: "User message is required.", "User message must be 2000 characters or
// less.", "Companion message is required.", "Companion message must be 8000 characters or less.".
Result<HistoryLists> cache_text_exchange(std::string_view character, std::string_view backend_base_url,
                                         std::string_view account_key, std::string_view user_message,
                                         std::string_view companion_message);

// Errors besides the cache's: "User message is required.", "Completion status is invalid.", "Goal status is
// invalid.".
Result<HistoryLists> cache_voice_turn(std::string_view character, std::string_view backend_base_url,
                                      std::string_view account_key,
                                      runtime_control::RuntimeCompletedTurn turn);

// Replaces the first entry of the same id or the same turn id (both present), else appends.
void upsert_history_entry(std::vector<records::PcLiveHistoryEntry>& entries,
                          records::PcLiveHistoryEntry entry);

// The companion's text of a voice turn that said nothing, by its normalised statuses.
std::string voice_turn_summary(std::string_view completion_status,
                               const std::optional<std::string>& goal_status);

}  // namespace nuvel::conversation
