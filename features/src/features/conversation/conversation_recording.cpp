/*
 * Records a typed exchange or a completed voice turn into the local history cache. Each recording
 * opens a HistoryScope, checks its input, reads the whole cache, stamps the conversation with the
 * current time and changes its two lists, then trims, orders and writes everything back. The scope
 * object holds the cache lock until the function returns, so reading, changing and writing are one
 * step for the other users of that lock. Input is checked before the file is read, so a refused
 * recording leaves the stored conversations as they were.
 */
#include "features/conversation/conversation_recording.hpp"

#include <chrono>

#include "features/conversation/history_cache.hpp"
#include "support/time_format.hpp"
#include "support/utf8.hpp"

namespace nuvel::conversation {
namespace {

// The entries' times: the local time with the fewest fraction digits that hold it.
std::string now_text() {
  return util::format_local_timestamp(std::chrono::system_clock::now(), util::SecondFraction::fewest_exact);
}

// The last two steps of a recording: the lists as they are now (the result), then the ordered cache
// written whole. Since the write keeps only the 64 most recently updated conversations, one that it
// leaves out was not recorded, and says so.
Result<HistoryLists> finish_recording(records::PcLiveHistoryCacheFile& cache, const HistoryScope& scope) {
  // Not null here: both callers have just run touch_conversation on the same cache, which adds the
  // conversation when it is missing.
  records::PcLiveHistoryCacheConversation* conversation =
      find_conversation(cache.conversations, scope.scope, scope.character);
  keep_last_entries(conversation->user);
  keep_last_entries(conversation->companion);
  // Copied before the ordering, because the sort moves conversations about in the vector and the
  // pointer may then stand for another one.
  HistoryLists lists{conversation->user, conversation->companion};
  order_conversations(cache.conversations);
  // A conversation stamped now normally sorts first, but not after the clock was set back: with 64
  // others at 5000 and this one at 4000 it lands 65th and is cut. Looking before the write leaves
  // the file unchanged on this failure.
  if (find_conversation(cache.conversations, scope.scope, scope.character) == nullptr)
    return fail(std::string(kConversationNotKept));
  if (Result<void> written = write_history_cache(cache.conversations); !written) return written.error();
  return lists;
}

// The conversation of the scope, made when missing, with its time set to `now`.
records::PcLiveHistoryCacheConversation& touch_conversation(records::PcLiveHistoryCacheFile& cache,
                                                            const HistoryScope& scope, json::u128 now) {
  records::PcLiveHistoryCacheConversation* conversation =
      find_conversation(cache.conversations, scope.scope, scope.character);
  if (conversation == nullptr) {
    cache.conversations.push_back({scope.scope, scope.character, now, {}, {}});
    conversation = &cache.conversations.back();
  }
  conversation->updated_at_ms = now;
  // The reference holds only until the conversations vector grows, is sorted or is cut, so callers
  // fill the lists first and leave the ordering to finish_recording.
  return *conversation;
}

}  // namespace

// A provider failure of the completion outranks the goal; otherwise a goal status, when present,
// decides alone. Completion "failed" with goal "partial" therefore reads as partly done, and a
// status not named here, such as "completed", falls through to the finished text. The comparisons
// are exact, so both values must have passed normalize_status.
std::string voice_turn_summary(std::string_view completion_status,
                               const std::optional<std::string>& goal_status) {
  if (completion_status == "provider_error")
    return "Nuvel could not complete this request because the AI provider failed.";
  const std::string_view deciding = goal_status ? std::string_view(*goal_status) : completion_status;
  if (deciding == "error" || deciding == "failed") return "Nuvel could not complete this request.";
  if (deciding == "partial") return "Nuvel completed only part of this request.";
  if (deciding == "provider_error")
    return "Nuvel could not complete this request because the AI provider failed.";
  return "Nuvel finished processing this request.";
}

void upsert_history_entry(std::vector<records::PcLiveHistoryEntry>& entries,
                          records::PcLiveHistoryEntry entry) {
  // The new entry takes the old one's position and replaces it whole, time and statuses included.
  // A missing id never matches another missing id, so an entry with neither id nor turn id is
  // appended.
  for (records::PcLiveHistoryEntry& existing : entries) {
    const bool same_id = existing.id && entry.id && *existing.id == *entry.id;
    const bool same_turn = existing.turn_id && entry.turn_id && *existing.turn_id == *entry.turn_id;
    if (same_id || same_turn) {
      existing = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

Result<HistoryLists> cache_text_exchange(std::string_view character, std::string_view backend_base_url,
                                         std::string_view account_key, std::string_view user_message,
                                         std::string_view companion_message) {
  Result<HistoryScope> scope = open_history_scope(character, backend_base_url, account_key);
  if (!scope) return scope.error();
  // The limits count the trimmed text, and a longer text is refused, whereas cache_voice_turn cuts
  // it.
  const std::string user_text = util::trimmed_string(user_message);
  if (user_text.empty()) return fail("User message is required.");
  if (auto checked = ensure_max_chars("User message", user_text, kMaxRecordedUserChars); !checked)
    return checked.error();
  const std::string companion_text = util::trimmed_string(companion_message);
  if (companion_text.empty()) return fail("Companion message is required.");
  if (auto checked = ensure_max_chars("Companion message", companion_text, kMaxRecordedCompanionChars);
      !checked)
    return checked.error();

  Result<records::PcLiveHistoryCacheFile> cache = read_history_cache();
  if (!cache) return cache.error();
  const json::u128 now = util::now_unix_ms();
  records::PcLiveHistoryCacheConversation& conversation = touch_conversation(*cache, *scope, now);
  // Both ids carry the same millisecond, as in local-user-1700000000000 and
  // local-companion-1700000000000. The entries have no turn id, so a later voice turn cannot
  // replace them by turn.
  conversation.user.push_back({user_text, now_text(), "local-user-" + json::u128_decimal(now), {}, {}, {}});
  conversation.companion.push_back(
      {companion_text, now_text(), "local-companion-" + json::u128_decimal(now), {}, {}, {}});
  return finish_recording(*cache, *scope);
}

Result<HistoryLists> cache_voice_turn(std::string_view character, std::string_view backend_base_url,
                                      std::string_view account_key,
                                      runtime_control::RuntimeCompletedTurn turn) {
  Result<HistoryScope> scope = open_history_scope(character, backend_base_url, account_key);
  if (!scope) return scope.error();
  const std::string user_text = clip_text(turn.user_text, kMaxEntryChars);
  if (user_text.empty()) return fail("User message is required.");
  const std::optional<std::string> completion = normalize_status(turn.completion_status);
  if (!completion) return fail("Completion status is invalid.");
  std::optional<std::string> goal;
  if (turn.goal_status) {
    // An absent goal is accepted, but one that is present and malformed refuses the whole turn.
    goal = normalize_status(*turn.goal_status);
    if (!goal) return fail("Goal status is invalid.");
  }
  std::string companion_text = clip_text(turn.assistant_text, kMaxEntryChars);
  if (companion_text.empty()) companion_text = voice_turn_summary(*completion, goal);
  // Without message ids the turn id supplies repeatable ones: turn t7 gives voice-user-t7 and
  // voice-companion-t7. The turn id is stored as well, so a second report of t7 replaces the first
  // even when it brings different message ids.
  std::string user_id = turn.user_message_id.value_or("voice-user-" + turn.turn_id);
  std::string companion_id = turn.message_id.value_or("voice-companion-" + turn.turn_id);
  const std::string created_at = now_text();

  Result<records::PcLiveHistoryCacheFile> cache = read_history_cache();
  if (!cache) return cache.error();
  records::PcLiveHistoryCacheConversation& conversation =
      touch_conversation(*cache, *scope, util::now_unix_ms());
  // The user's entry carries no statuses; the outcome of the turn is kept on the companion's entry
  // alone.
  upsert_history_entry(conversation.user,
                       {user_text, created_at, std::move(user_id), turn.turn_id, std::nullopt, std::nullopt});
  upsert_history_entry(conversation.companion,
                       {std::move(companion_text), created_at, std::move(companion_id), turn.turn_id,
                        completion, std::move(goal)});
  return finish_recording(*cache, *scope);
}

}  // namespace nuvel::conversation
