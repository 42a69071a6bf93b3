/*
 * Talks to the chat backend: sends a turn, loads the history and deletes it. Each call checks its
 * input first, then takes the current session, the process-wide HTTP client and a URL on the
 * session's backend, and posts a JSON body built by chat_request. Replies pass through received(),
 * which turns an oversized error reply into an ordinary response, so that the status decides the
 * message in one place, unexpected_status_text. Only then is a successful body decoded and its
 * text clipped. The client is the only state shared between calls.
 */
#include "features/conversation/chat_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url.hpp>
#include <ctime>

#include "asio/coroutine_frames.hpp"
#include "capabilities/web_url.hpp"
#include "features/identity/account_replies.hpp"
#include "features/identity/backend_url.hpp"
#include "features/identity/stored_session.hpp"
#include "support/time_format.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::conversation {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

// Linux keeps at most 15 bytes of a thread name.
constexpr util::ThreadName kHttpThreadName{"nuvel-chat-http"};

// A POST of a JSON body with the session's headers, under the chat client's time-outs and caps.
http::Request chat_request(const identity::AuthSession& session, std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = session_headers(session);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  // Success and error bodies have separate caps; delete_remote_history lowers this one for its own
  // request.
  request.max_body_bytes = kMaxChatReplyBytes;
  request.max_error_body_bytes = kMaxErrorBodyBytes;
  request.redirects = http::RedirectPolicy::limited(kMaxRedirects);
  return request;
}

// What every chat call does with a response that is no success: 401 is the expired session; any other
// status becomes the body's message, passed through the verification check of the account.
std::string unexpected_status_text(const identity::AuthSession& session, const ReceivedResponse& received) {
  // Tested before the body is looked at, so whatever message a 401 carries is not shown.
  if (received.response.status == 401) return std::string(kSessionExpired);
  return identity::mark_verification_required(
      session, error_from_response(received.response, received.body_too_large));
}

// The parts of a call before its request: the session, the shared client and the URL.
struct CallSetup {
  // Kept after the request is built, since a refused reply is checked against the same session.
  // The client pointer is not owned: it is the shared one from http_client().
  identity::AuthSession session;
  http::Client* client = nullptr;
  std::string url;
};

// The session comes first because its backend address is needed for the URL. The first failure is
// returned with its own text, and nothing has been sent by then.
Result<CallSetup> prepare_call(std::string_view path) {
  Result<identity::AuthSession> session = identity::current_session();
  if (!session) return session.error();
  Result<http::Client*> client = http_client();
  if (!client) return client.error();
  Result<std::string> url = api_url(session->backend_base_url, path);
  if (!url) return url.error();
  return CallSetup{std::move(*session), *client, std::move(*url)};
}

std::string failure_text(std::string_view prefix, const http::Failure& failure) {
  return std::string(prefix) + failure.message;
}

}  // namespace

// The static is initialised once even when several threads make the first call, and callers get a
// pointer they must not delete.
Result<http::Client*> http_client() {
  // Made once: a failure stays the answer for the life of the process.
  static const http::HttpResult<http::Client*> shared = http::start_process_client(kHttpThreadName);
  if (!shared) return fail("zo-ruda HTTP client build failed: " + shared.error().message);
  return *shared;
}

http::Headers session_headers(const identity::AuthSession& session) {
  // Trimmed because white space around the stored token, such as a line ending, would otherwise
  // become part of the header value.
  return {{"Authorization", "Token " + util::trimmed_string(session.token)},
          {"X-Nuvel-Client-Version", std::string(kClientVersionHeaderValue)}};
}

Result<std::string> api_url(std::string_view backend_base_url, std::string_view path) {
  return identity::api_url(backend_base_url, path);
}

// Trims and lowers before checking, so " Nova-2 " is accepted as "nova-2" while "nova 2" is
// refused for its inner space. The length test counts bytes, which equals characters for every id
// that can pass, since the loop admits ASCII only.
Result<std::string> validate_character_id(std::string_view character) {
  const std::string id = util::to_lower_ascii(util::trim_unicode_whitespace(character));
  if (id.empty()) return fail("Character is required.");
  if (id.size() > kMaxCharacterChars) return fail("Character is invalid.");
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return fail("Character is invalid.");
  }
  return id;
}

// Measures with count_chars rather than the byte size, so text outside ASCII is not charged per
// byte. A value of exactly `maximum` characters passes.
Result<void> ensure_max_chars(std::string_view label, std::string_view value, std::size_t maximum) {
  if (util::count_chars(value) > maximum)
    return fail(fmt::format("{} must be {} characters or less.", label, maximum));
  return {};
}

// Trims before cutting, so leading white space does not use up the limit. The cut end is not
// trimmed again and may therefore be a space.
std::string clip_text(std::string_view text, std::size_t maximum) {
  return std::string(util::first_chars(util::trim_unicode_whitespace(text), maximum));
}

std::uint32_t history_limit(std::optional<std::uint32_t> requested) {
  const std::uint32_t count = requested.value_or(kDefaultHistoryLimit);
  // An explicit 0 becomes 1 and anything above the maximum becomes the maximum; a missing value
  // takes the default through the same clamp.
  return std::clamp<std::uint32_t>(count, 1, kMaxHistoryLimit);
}

// Reads one speaker's list, whose rows are arrays in the order text, creation time, id. A missing
// member is an empty list, but one that is present and not an array, null included, fails the
// whole call. A bad row is only skipped, so it does not cost the user the rest of the history.
Result<std::vector<records::PcLiveHistoryEntry>> map_history_entry(const json::Value* member) {
  std::vector<records::PcLiveHistoryEntry> entries;
  if (member == nullptr) return entries;
  if (!member->is_array()) return fail("History response has an invalid format.");
  for (const json::Value& item : member->as_array()) {
    if (!item.is_array() || item.as_array().empty()) continue;
    const json::Array& fields = item.as_array();
    if (!fields[0].is_string()) continue;
    records::PcLiveHistoryEntry entry;
    entry.text = clip_text(fields[0].as_string(), kMaxAnswerChars);
    // Tested after clipping, so a row holding only white space is dropped as well.
    if (entry.text.empty()) continue;
    if (fields.size() > 1 && fields[1].is_string() && !util::is_blank(fields[1].as_string()))
      entry.created_at = util::trimmed_string(fields[1].as_string());
    // Time and id are optional: the row ["Hi"] is kept with neither, and ["Hi", null, 7] is kept
    // with the id "7".
    if (fields.size() > 2) {
      const json::Value& id = fields[2];
      if (id.is_string() && !util::is_blank(id.as_string())) {
        entry.id = util::trimmed_string(id.as_string());
      } else if (id.is_number()) {
        // The id is text in the record, so a number is stored as its JSON text.
        entry.id = json::to_compact(id);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Searches depth first for the first string: {"detail": ["Too long"]} gives "Too long". Numbers,
// booleans and null give none, and the search moves on. A blank string does end the search;
// error_from_response then falls back to the status text. The recursion goes as deep as the value
// is nested.
std::optional<std::string> error_message_from_json(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (auto found = error_message_from_json(element)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // These keys win over the others in this order: {"code": "x", "detail": "Bad"} gives "Bad",
  // although "code" sorts first.
  for (std::string_view key : {"non_field_errors", "detail", "message", "error"}) {
    if (const json::Value* member = value.find(key)) {
      if (auto found = error_message_from_json(*member)) return found;
    }
  }
  // The object keeps its members in ascending byte order of their keys.
  for (const auto& [key, member] : value.as_object()) {
    // Reaches field errors such as {"message_text": ["Required"]}. The four keys above may be
    // visited again, but they have already yielded nothing.
    if (auto found = error_message_from_json(member)) return found;
  }
  return std::nullopt;
}

// Only a 4xx body that was received whole can supply the message; for a 5xx, an oversized body or
// one that is not JSON, the user sees the status text.
std::string error_from_response(const http::Response& response, bool body_too_large) {
  const int status = response.status;
  if (status >= 400 && status <= 499 && !body_too_large) {
    // Invalid bytes are replaced before parsing, so they cannot end up in the message shown.
    if (auto parsed = json::parse(util::replace_invalid_utf8(response.body))) {
      // Comes before the general message search, which would otherwise return the backend's own
      // wording in place of kVerifyEmail.
      if (identity::is_verification_required_error(*parsed)) return std::string(kVerifyEmail);
      // A blank message would show the user nothing: the status text stands in for it.
      if (auto message = error_message_from_json(*parsed); message && !util::is_blank(*message))
        return *message;
    }
  }
  return "Nuvel returned " + http::status_text(status) + ".";
}

// Makes an error reply over its cap usable: the status is kept, the body is left empty and
// body_too_large is set. A 401 with a huge body thus still reads as an expired session. An
// oversized success stays a failure, because its content was wanted; the callers tell it apart by
// its kind.
http::HttpResult<ReceivedResponse> received(http::HttpResult<http::Response> sent) {
  if (sent) return ReceivedResponse{std::move(*sent), false};
  const http::Failure& failure = sent.error();
  if (failure.kind == http::FailureKind::too_large && failure.status != 0 &&
      !http::is_success_status(failure.status)) {
    http::Response response;
    response.status = failure.status;
    return ReceivedResponse{std::move(response), true};
  }
  return sent.error();
}

// Joins the process id and the time in milliseconds: process 4321 at 5000 ms gives
// "launcher-turn-4321-5000".
std::string turn_key() {
  return fmt::format("launcher-turn-{}-{}", static_cast<long>(::getpid()),
                     util::saturate_u64(util::now_unix_ms()));
}

std::string local_date_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the local time cannot be worked out, the UTC date is used instead.
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 print as 2024-01-05.
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The strings are taken by value so that they live in the coroutine's frame across the wait for
// the reply. All input is checked before the session is read, so a bad message costs no request.
// The character is only trimmed and measured here; its case is kept, unlike in
// validate_character_id.
asio::awaitable<Result<records::BackendPcLiveTurnResponse>> send_turn(std::string message,
                                                                      std::string character,
                                                                      std::string language, bool tts) {
  const std::string text = util::trimmed_string(message);
  if (text.empty()) co_return fail("Message is required.");
  if (auto checked = ensure_max_chars("Message", text, kMaxMessageChars); !checked) co_return checked.error();
  const std::string character_id = util::trimmed_string(character);
  if (character_id.empty()) co_return fail("Character is required.");
  if (auto checked = ensure_max_chars("Character", character_id, kMaxCharacterChars); !checked)
    co_return checked.error();
  const std::string language_code = util::trimmed_string(language);
  if (language_code.empty()) co_return fail("Language is required.");
  if (auto checked = ensure_max_chars("Language", language_code, kMaxLanguageChars); !checked)
    co_return checked.error();

  NUVEL_CO_TRY(session, identity::current_session());
  records::ChatTurnRequest body{turn_key(), text, local_date_text(), character_id, language_code, tts};
  NUVEL_CO_TRY(client, http_client());
  NUVEL_CO_TRY(url, api_url(session.backend_base_url, kTurnPath));

  http::Request request = chat_request(session, std::move(url), body.to_body());
  // The same key as in the body: turn_key() must be called once per turn, as a second call could
  // give a different time.
  request.headers.push_back({"Idempotency-Key", body.client_turn_id});
  auto reply = received(co_await client->send(std::move(request)));
  if (!reply) {
    // A successful reply over its cap was received but cannot be read.
    if (reply.error().kind == http::FailureKind::too_large)
      co_return fail(failure_text("Could not read companion response: ", reply.error()));
    co_return fail(failure_text("Could not reach Nuvel: ", reply.error()));
  }
  if (!http::is_success_status(reply->response.status))
    co_return fail(unexpected_status_text(session, *reply));
  auto decoded = records::read_turn_response(reply->response.body);
  if (!decoded) co_return fail("Could not read companion response: " + decoded.error().message);
  // Clipping also trims, so an answer of white space alone becomes empty and is reported as an
  // empty response.
  decoded->answer = clip_text(decoded->answer, kMaxAnswerChars);
  if (decoded->answer.empty()) co_return fail("Nuvel returned an empty response.");
  co_return std::move(*decoded);
}

asio::awaitable<Result<HistoryLists>> fetch_history(std::string character,
                                                    std::optional<std::uint32_t> requested) {
  // Must stay the very text that is sent, because the companion's entries are looked up below
  // under this id.
  const std::string character_id = util::trimmed_string(character);
  if (character_id.empty()) co_return fail("Character is required.");
  records::ChatHistoryRequest body{history_limit(requested), character_id};
  NUVEL_CO_TRY(setup, prepare_call(kHistoryPath));

  auto reply = received(
      co_await setup.client->send(chat_request(setup.session, std::move(setup.url), body.to_body())));
  if (!reply) {
    if (reply.error().kind == http::FailureKind::too_large)
      co_return fail(failure_text("Could not read chat history response: ", reply.error()));
    co_return fail(failure_text("Could not load chat history: ", reply.error()));
  }
  if (!http::is_success_status(reply->response.status))
    co_return fail(unexpected_status_text(setup.session, *reply));
  auto parsed = json::parse(reply->response.body);
  if (!parsed) co_return fail("Could not read chat history response: " + parsed.error().message);

  // Valid JSON that is no object is treated like an object without either member: both lists come
  // back empty and no error is raised.
  const bool is_object = parsed->is_object();
  NUVEL_CO_TRY(user, map_history_entry(is_object ? parsed->find("user") : nullptr));
  NUVEL_CO_TRY(companion, map_history_entry(is_object ? parsed->find(character_id) : nullptr));
  co_return HistoryLists{std::move(user), std::move(companion)};
}

asio::awaitable<Result<void>> delete_remote_history(std::string character) {
  // Uses the strict check, so the id sent is lower case and limited to letters, digits, "_" and
  // "-".
  NUVEL_CO_TRY(character_id, validate_character_id(character));
  records::DeleteHistoryRequest body{character_id};
  NUVEL_CO_TRY(setup, prepare_call(kDeleteHistoryPath));

  http::Request request = chat_request(setup.session, std::move(setup.url), body.to_body());
  // The body of a deletion is not read; a large one is no failure.
  request.max_body_bytes = kMaxErrorBodyBytes;
  auto reply = received(co_await setup.client->send(std::move(request)));
  if (!reply) {
    // received() leaves an oversized success as a failure, so it has to be recognised here by its
    // status; oversized error replies go on to the status check below.
    if (reply.error().kind == http::FailureKind::too_large && http::is_success_status(reply.error().status))
      co_return Result<void>();
    co_return fail(failure_text("Could not delete chat history: ", reply.error()));
  }
  if (!http::is_success_status(reply->response.status))
    co_return fail(unexpected_status_text(setup.session, *reply));
  co_return Result<void>();
}

}  // namespace nuvel::conversation
