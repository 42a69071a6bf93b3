// The typed chat's backend client: sending one chat turn, fetching and deleting a character's history, and
// what these calls share with the voice reply download (the one chat HTTP client of the process, the
// request headers, joining an API path to the session's base URL, the checks of chat inputs and the
// message of a failed response). Every call acts for the signed-in session of identity::current_session and
// returns its result or one user-facing error text.
//
// Threading: the asynchronous calls run on any executor (the desktop's shared runtime) and may be abandoned
// at any suspension point by their cancellation slot, which takes the transfer out of curl; the pure
// helpers may be called from any thread. The shared client is created once, by the first caller.
//
// Caps: a successful turn or history reply is read up to kMaxChatReplyBytes, an error body up to
// kMaxErrorBodyBytes (a longer one counts as empty).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capabilities/http_client.hpp"
#include "desktop_records/chat_records.hpp"
#include "features/identity/stored_session.hpp"
#include "support/json.hpp"
#include "support/program_version.hpp"
#include "support/result.hpp"

namespace nuvel::conversation {

inline constexpr std::string_view kClientVersionHeaderValue = support::kClientVersionHeader;
inline constexpr std::string_view kTurnPath = "/api/zo-ruda/turn/";
inline constexpr std::string_view kHistoryPath = "/bot/history/";
inline constexpr std::string_view kDeleteHistoryPath = "/bot/delete_all/";

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{45'000};
// A turn reply is a few KiB and a history of 100 entries of 8000 characters stays under 4 MiB.
inline constexpr std::uint64_t kMaxChatReplyBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxErrorBodyBytes = 65'536;
// Redirects of the chat calls; the client keeps the token within the backend's origin.
inline constexpr std::uint32_t kMaxRedirects = 5;

inline constexpr std::size_t kMaxMessageChars = 2000;
inline constexpr std::size_t kMaxCharacterChars = 64;
inline constexpr std::size_t kMaxLanguageChars = 32;
inline constexpr std::size_t kMaxAnswerChars = 8000;
inline constexpr std::uint32_t kDefaultHistoryLimit = 40;
inline constexpr std::uint32_t kMaxHistoryLimit = 100;

inline constexpr std::string_view kSessionExpired = "Session expired. Sign in again.";
inline constexpr std::string_view kVerifyEmail = "Verify your email address to continue.";

// The user's and the character's messages of one conversation, oldest first.
struct HistoryLists {
  std::vector<records::PcLiveHistoryEntry> user;
  std::vector<records::PcLiveHistoryEntry> companion;
};

// The shared chat client, with a thread of its own that drives its transfers, created by the first call of
// the process; later calls get the same client (or the kept failure "zo-ruda HTTP client build failed: " +
// the library's description). The client may be awaited from any executor.
Result<http::Client*> http_client();

// `Authorization` ("Token " + the trimmed token) and `X-Nuvel-Client-Version`.
http::Headers session_headers(const identity::AuthSession& session);

// The path (leading "/" removed) resolved against the base URL. Error: "Invalid backend API URL: " + why.
Result<std::string> api_url(std::string_view backend_base_url, std::string_view path);

// Trimmed and lower-cased; "Character is required." or "Character is invalid.".
Result<std::string> validate_character_id(std::string_view character);
// label + " must be " + maximum + " characters or less." when the value has more characters.
Result<void> ensure_max_chars(std::string_view label, std::string_view value, std::size_t maximum);
// Trimmed, then its first `maximum` characters.
std::string clip_text(std::string_view text, std::size_t maximum);
// 40 when absent; 0 counts as 1 and anything above 100 as 100.
std::uint32_t history_limit(std::optional<std::uint32_t> requested);

// One member of a history reply as entries. Error: "History response has an invalid format.".
Result<std::vector<records::PcLiveHistoryEntry>> map_history_entry(const json::Value* member);

// The message of a JSON error body, searched as the backend writes it; nothing when it holds none.
std::optional<std::string> error_message_from_json(const json::Value& value);
// The message of a response whose status is neither 2xx nor 401 (its body already read under the cap;
// `body_too_large` when it was longer, which counts as no body): the verification text, the message of a
// JSON 4xx body, or "Nuvel returned <status> <reason>." (also for a blank message).
std::string error_from_response(const http::Response& response, bool body_too_large);

// A response, or a reply refused by its cap: a non-2xx reply whose error body was too long becomes that
// status with an empty body (`body_too_large` set); every other failure stays a failure.
struct ReceivedResponse {
  http::Response response;
  bool body_too_large = false;
};
http::HttpResult<ReceivedResponse> received(http::HttpResult<http::Response> sent);

boost::asio::awaitable<Result<records::BackendPcLiveTurnResponse>> send_turn(std::string message,
                                                                             std::string character,
                                                                             std::string language, bool tts);
boost::asio::awaitable<Result<HistoryLists>> fetch_history(std::string character,
                                                           std::optional<std::uint32_t> requested);
boost::asio::awaitable<Result<void>> delete_remote_history(std::string character);

// "launcher-turn-<pid>-<ms>".
std::string turn_key();
// Today in the local zone, "YYYY-MM-DD".
std::string local_date_text();

}  // namespace nuvel::conversation
