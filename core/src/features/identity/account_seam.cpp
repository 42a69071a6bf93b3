/*
 * Makes signed-in calls to the account backend and turns a refused reply into one message for the
 * user. fetch_account_resources shows the whole path: it loads the stored session, resolves the
 * address on that session's backend, sends the request with the shared client and passes the
 * outcome through received. A 401 ends with the session-expired text; another refusal goes through
 * backend_error and then mark_verification_required, which may rewrite the stored session. The
 * only state kept here is the client.
 */
#include "features/identity/account_seam.hpp"

#include <boost/url.hpp>

#include "asio/coroutine_frames.hpp"
#include "capabilities/web_url.hpp"
#include "features/identity/email_verification.hpp"
#include "support/json.hpp"
#include "support/program_version.hpp"
#include "support/utf8.hpp"

namespace nuvel::account_seam {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

constexpr util::ThreadName kHttpThreadName{"nuvel-auth-http"};
constexpr std::string_view kResourcesPath = "/api/token/tokens/";

// The message a refusal body carries, searched depth first as the backend nests it.
std::optional<std::string> field_error_message(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      if (auto found = field_error_message(element)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // The order of this list decides, not the order in the body: {"email": ["Taken."], "detail":
  // "Bad."} gives "Bad.", because "detail" is tried before "email".
  for (std::string_view key : {"message", "non_field_errors", "detail", "email", "name", "birth_date"}) {
    if (const json::Value* member = value.find(key)) {
      if (auto found = field_error_message(*member)) return found;
    }
  }
  // Never the reply's own password text.
  if (value.find("password") != nullptr) return std::string("Password was rejected.");
  for (const auto& [key, member] : value.as_object()) {
    if (auto found = field_error_message(member)) return found;
  }
  return std::nullopt;
}

}  // namespace

Result<http::Client*> http_client() {
  // The first outcome is kept for the life of the process, so a failed start is not tried again
  // and later callers get the same error.
  static const http::HttpResult<http::Client*> shared = http::start_process_client(kHttpThreadName);
  if (!shared) return fail("auth HTTP client build failed: " + shared.error().message);
  return *shared;
}

Result<std::string> api_url(std::string_view backend_base_url, std::string_view path) {
  auto base = web_url::parse_absolute(util::trim_unicode_whitespace(backend_base_url));
  if (!base) return fail("Invalid backend API URL: " + base.error().message);
  while (path.starts_with('/')) path.remove_prefix(1);
  auto reference = urls::parse_relative_ref(path);
  if (!reference) return fail("Invalid backend API URL: " + reference.error().message());
  urls::url resolved;
  if (auto joined = urls::resolve(*base, *reference, resolved); !joined)
    return fail("Invalid backend API URL: " + joined.error().message());
  return std::string(resolved.buffer());
}

http::Headers session_headers(const auth::AuthSession& session) {
  return {{"Authorization", "Token " + util::trimmed_string(session.token)},
          {"X-Nuvel-Client-Version", std::string(support::kClientVersionHeader)}};
}

http::Request session_request(const auth::AuthSession& session, std::string method, std::string url,
                              std::string body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = session_headers(session);
  // This test has to come before the body is moved into the request, since a moved-from string no
  // longer tells whether there was one.
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.connect_timeout = std::chrono::milliseconds(10'000);
  request.total_timeout = std::chrono::milliseconds(30'000);
  request.max_body_bytes = kMaxReplyBodyBytes;
  request.max_error_body_bytes = kMaxErrorBodyBytes;
  return request;
}

http::HttpResult<ReceivedReply> received(http::HttpResult<http::Response> sent) {
  if (sent) return ReceivedReply{std::move(*sent), false};
  const http::Failure& failure = sent.error();
  // A refusal is still useful without its body, because the status alone selects the message: a
  // 401 with an oversized body still reads as an expired session. A successful reply over its cap
  // stays a failure, as its content is what the caller needs.
  if (failure.kind == http::FailureKind::too_large && failure.status != 0 &&
      !http::is_success_status(failure.status)) {
    http::Response response;
    response.status = failure.status;
    return ReceivedReply{std::move(response), true};
  }
  return sent.error();
}

std::string backend_error(const ReceivedReply& reply) {
  const int status = reply.response.status;
  if (status >= 400 && status <= 499 && !reply.body_too_large) {
    if (auto parsed = json::parse(util::replace_invalid_utf8(reply.response.body))) {
      // The verification code is tested before the body's own message. require_verified_session
      // recognises the case by comparing the whole text, so kVerifyEmail must stay equal to
      // auth::kVerificationRequiredText or the session is no longer marked.
      if (auth::is_verification_required_error(*parsed)) return std::string(kVerifyEmail);
      if (auto message = field_error_message(*parsed)) return *message;
    }
  }
  return "Nuvel returned " + http::status_text(status) + ".";
}

std::string mark_verification_required(const auth::AuthSession& session, std::string text) {
  return auth::require_verified_session(session, std::move(text));
}

asio::awaitable<Result<records::TokenStateResponse>> fetch_account_resources() {
  NUVEL_CO_TRY(session, auth::current_session());
  NUVEL_CO_TRY(client, http_client());
  NUVEL_CO_TRY(url, api_url(session.backend_base_url, kResourcesPath));
  auto reply = received(co_await client->send(session_request(session, "GET", std::move(url))));
  if (!reply) {
    if (reply.error().head_received)
      co_return fail("Could not read account resources: " + reply.error().message);
    co_return fail("Could not load account resources: " + reply.error().message);
  }
  const int status = reply->response.status;
  if (status == 401) co_return fail(std::string(kSessionExpired));
  if (!http::is_success_status(status))
    co_return fail(mark_verification_required(session, backend_error(*reply)));
  auto resources = records::read_token_state_response(reply->response.body);
  if (!resources) co_return fail("Could not read account resources: " + resources.error().message);
  co_return std::move(*resources);
}

}  // namespace nuvel::account_seam
