/*
 * Turns chat requests into compact JSON bodies and reads back turn replies and the history cache
 * through their field tables. The cache alone is written by way of pretty_file_text, which can
 * refuse a record.
 */
#include "desktop_records/chat_records.hpp"

#include "desktop_records/file_text.hpp"

namespace nuvel::records {

std::string ChatTurnRequest::to_body() const { return json::write_compact(*this); }

std::string ChatHistoryRequest::to_body() const { return json::write_compact(*this); }

std::string DeleteHistoryRequest::to_body() const { return json::write_compact(*this); }

json::Value BackendPcLiveTurnResponse::to_json_value() const {
  // Tests presence, not content: an energy of 0 or a false lock stays a value, and an empty
  // optional becomes null.
  auto or_null = [](const auto& member) { return member ? json::Value(*member) : json::Value(); };
  json::Value out = json::Object{};
  // Set by hand because these keys differ from the reply's own, such as tts_url there and ttsUrl
  // here.
  out.set("answer", answer);
  out.set("ttsUrl", or_null(tts_url));
  out.set("singleEmotion", or_null(single_emotion));
  out.set("currentEnergy", or_null(current_energy));
  out.set("currentXp", or_null(current_xp));
  out.set("nsfwLocked", or_null(nsfw_locked));
  return out;
}

Result<BackendPcLiveTurnResponse> read_turn_response(std::string_view body) {
  return json::read<BackendPcLiveTurnResponse>(body);
}

Result<PcLiveHistoryCacheFile> read_history_cache(std::string_view text) {
  return json::read<PcLiveHistoryCacheFile>(text);
}

Result<std::string> write_history_cache(const PcLiveHistoryCacheFile& cache) {
  return pretty_file_text(cache);
}

}  // namespace nuvel::records
