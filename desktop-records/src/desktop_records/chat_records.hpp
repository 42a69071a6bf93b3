// The typed chat's records: the three request bodies (a turn, a history request, a history deletion), the
// backend's reply to a turn with its JSON-value form for the chat model, and the local history cache file
// `zo-ruda-history-cache.json` (root, conversations, entries). Only JSON types are checked here; the chat
// flow owns the endpoints, the cache's place, its version check and the bounds of the values.
//
// Threading: plain values and stateless readers and writers; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_records/u128_field.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::records {

// Body of "/api/zo-ruda/turn/".
struct ChatTurnRequest {
  std::string client_turn_id;
  std::string message;
  std::string message_date_local;
  std::string character;
  std::string language;
  bool tts = false;

  std::string to_body() const;
};

// Body of "/bot/history/".
struct ChatHistoryRequest {
  std::uint64_t nbr_history = 0;
  std::string character;

  std::string to_body() const;
};

// Body of "/bot/delete_all/".
struct DeleteHistoryRequest {
  std::string character;

  std::string to_body() const;
};

// The backend's reply to a chat turn.
struct BackendPcLiveTurnResponse {
  std::string answer;
  std::optional<std::string> tts_url;
  std::optional<std::string> single_emotion;
  std::optional<std::int64_t> current_energy;
  std::optional<std::int64_t> current_xp;
  std::optional<bool> nsfw_locked;

  // answer, ttsUrl, singleEmotion, currentEnergy, currentXp, nsfwLocked; nothing is null.
  json::Value to_json_value() const;
};

struct PcLiveHistoryEntry {
  std::string text;
  std::optional<std::string> created_at;
  std::optional<std::string> id;
  std::optional<std::string> turn_id;
  std::optional<std::string> completion_status;
  std::optional<std::string> goal_status;

  friend bool operator==(const PcLiveHistoryEntry&, const PcLiveHistoryEntry&) = default;
};

struct PcLiveHistoryCacheConversation {
  std::string scope;
  std::string character;
  json::u128 updated_at_ms = 0;
  std::vector<PcLiveHistoryEntry> user;
  std::vector<PcLiveHistoryEntry> companion;

  friend bool operator==(const PcLiveHistoryCacheConversation&,
                         const PcLiveHistoryCacheConversation&) = default;
};

// The root of `zo-ruda-history-cache.json`.
struct PcLiveHistoryCacheFile {
  std::uint16_t schema_version = 0;
  std::vector<PcLiveHistoryCacheConversation> conversations;

  friend bool operator==(const PcLiveHistoryCacheFile&, const PcLiveHistoryCacheFile&) = default;
};

Result<BackendPcLiveTurnResponse> read_turn_response(std::string_view body);

Result<PcLiveHistoryCacheFile> read_history_cache(std::string_view text);
// Pretty text, every key written (an entry's missing values as null); fails, writing nothing, when a
// conversation's time does not fit the 64 bits the writer holds.
Result<std::string> write_history_cache(const PcLiveHistoryCacheFile& cache);

}  // namespace nuvel::records

namespace nuvel::json {

template <>
struct RecordDef<records::ChatTurnRequest> {
  using R = records::ChatTurnRequest;
  static constexpr std::string_view name = "ChatTurnRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("client_turn_id", &R::client_turn_id), required("message", &R::message),
      required("message_date_local", &R::message_date_local), required("character", &R::character),
      required("language", &R::language), required("tts", &R::tts));
};

template <>
struct RecordDef<records::ChatHistoryRequest> {
  using R = records::ChatHistoryRequest;
  static constexpr std::string_view name = "ChatHistoryRequest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("nbr_history", &R::nbr_history), required("character", &R::character));
};

template <>
struct RecordDef<records::DeleteHistoryRequest> {
  using R = records::DeleteHistoryRequest;
  static constexpr std::string_view name = "DeleteHistoryRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("character", &R::character));
};

// Only the answer is required, also in the array form, which may end after any element.
template <>
struct RecordDef<records::BackendPcLiveTurnResponse> {
  using R = records::BackendPcLiveTurnResponse;
  static constexpr std::string_view name = "BackendPcLiveTurnResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("answer", &R::answer),
      defaulted("tts_url", &R::tts_url, [] { return std::optional<std::string>(); }),
      defaulted("single_emotion", &R::single_emotion, [] { return std::optional<std::string>(); }),
      defaulted("current_energy", &R::current_energy, [] { return std::optional<std::int64_t>(); }),
      defaulted("current_xp", &R::current_xp, [] { return std::optional<std::int64_t>(); }),
      defaulted("NSFW_locked", &R::nsfw_locked, [] { return std::optional<bool>(); }));
};

// The array form needs text, createdAt and id (null accepted); it may end before the last three.
template <>
struct RecordDef<records::PcLiveHistoryEntry> {
  using R = records::PcLiveHistoryEntry;
  static constexpr std::string_view name = "PcLiveHistoryEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(
      required("text", &R::text), optional("createdAt", &R::created_at), optional("id", &R::id),
      defaulted("turnId", &R::turn_id, [] { return std::optional<std::string>(); }),
      defaulted("completionStatus", &R::completion_status, [] { return std::optional<std::string>(); }),
      defaulted("goalStatus", &R::goal_status, [] { return std::optional<std::string>(); }));
};

template <>
struct RecordDef<records::PcLiveHistoryCacheConversation> {
  using R = records::PcLiveHistoryCacheConversation;
  static constexpr std::string_view name = "PcLiveHistoryCacheConversation";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::make_tuple(required("scope", &R::scope), required("character", &R::character),
                      required("updatedAtMs", &R::updated_at_ms), required("user", &R::user),
                      required("companion", &R::companion));
};

template <>
struct RecordDef<records::PcLiveHistoryCacheFile> {
  using R = records::PcLiveHistoryCacheFile;
  static constexpr std::string_view name = "PcLiveHistoryCacheFile";
  static constexpr bool strict = false;
  static constexpr auto fields = std::make_tuple(required("schemaVersion", &R::schema_version),
                                                 required("conversations", &R::conversations));
};

}  // namespace nuvel::json
