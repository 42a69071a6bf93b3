/*
 * Builds backend requests with shared limits and turns each send outcome into a value the account
 * calls can read. A request starts in account_request, may gain a session header or a JSON body,
 * and is sent by the caller on a shared client. The outcome goes through received or received_any,
 * and a non-success reply then goes to read_error_body or backend_error for its text. Only the two
 * process clients outlive a call, each held in a function-local static.
 */
#include "features/identity/backend_clients.hpp"

#include "features/identity/account_replies.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace nuvel::identity {
namespace {

// Linux keeps at most 15 bytes of a thread name.
constexpr util::ThreadName kAuthHttpThread{"nuvel-auth-http"};
constexpr util::ThreadName kShopHttpThread{"nuvel-shop-http"};

}  // namespace

Result<http::Client*> http_client() {
  // A function-local static is initialised once even when several threads get here first together.
  static const http::HttpResult<http::Client*> shared = http::start_process_client(kAuthHttpThread);
  if (!shared) return fail("auth HTTP client build failed: " + shared.error().message);
  return *shared;
}

http::Request account_request(std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({std::string(kClientVersionHeaderName), std::string(kClientVersionHeaderValue)});
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_body_bytes = kMaxReplyBodyBytes;
  request.max_error_body_bytes = kMaxErrorBodyBytes;
  request.redirects = http::RedirectPolicy::limited(kMaxRedirects);
  return request;
}

http::Request session_request(std::string method, std::string url, const AuthSession& session) {
  http::Request request = account_request(std::move(method), std::move(url));
  std::string value = "Token " + util::trimmed_string(session.token);
  request.headers.push_back({"Authorization", value});
  // The header was given its own copy of the string, so clearing this one leaves the request
  // intact.
  wipe(value);
  return request;
}

void attach_json(http::Request& request, std::string body) {
  request.set_header("Content-Type", "application/json");
  request.body = std::move(body);
}

namespace {

// A too-long body with status 404 becomes a reply in both modes; with status 200 it does so only
// under success_too. A failure with status 0 has no status to report and stays a failure.
http::HttpResult<ReceivedReply> received_if(http::HttpResult<http::Response> sent, bool success_too) {
  if (sent) return ReceivedReply{std::move(*sent), std::nullopt};
  const http::Failure& failure = sent.error();
  if (failure.kind == http::FailureKind::too_large && failure.status != 0 &&
      (success_too || !http::is_success_status(failure.status))) {
    http::Response response;
    response.status = failure.status;
    return ReceivedReply{std::move(response), failure};
  }
  return sent.error();
}

}  // namespace

http::HttpResult<ReceivedReply> received(http::HttpResult<http::Response> sent) {
  return received_if(std::move(sent), false);
}

http::HttpResult<ReceivedReply> received_any(http::HttpResult<http::Response> sent) {
  return received_if(std::move(sent), true);
}

Result<std::string> read_error_body(const ReceivedReply& reply, std::uint64_t limit) {
  // Tested before the body, because a refused body is left empty and would otherwise pass as a
  // valid empty text.
  if (reply.body_failure) {
    const http::Failure& failure = *reply.body_failure;
    if (failure.kind == http::FailureKind::too_large) {
      // With a limit of 65536, an announced 70000 bytes is reported as that number; without an
      // announced length, or with one inside the limit, the message names the limit.
      if (failure.announced_bytes && *failure.announced_bytes > limit)
        return fail("auth error body too large: " + std::to_string(*failure.announced_bytes) + " bytes");
      return fail("auth error body exceeded " + std::to_string(limit) + " bytes");
    }
    return fail("auth error body read failed: " + failure.message);
  }
  // The caller's limit can be lower than the cap the request was sent with: a 100000-byte success
  // body fits under kMaxReplyBodyBytes but is refused here at 65536. Exactly `limit` bytes still
  // pass.
  if (reply.response.body.size() > limit)
    return fail("auth error body exceeded " + std::to_string(limit) + " bytes");
  return util::replace_invalid_utf8(reply.response.body);
}

std::string status_message(int status) { return "Nuvel returned " + http::status_text(status) + "."; }

std::string backend_error(const ReceivedReply& reply) {
  const int status = reply.status();
  Result<std::string> body = read_error_body(reply, kMaxErrorBodyBytes);
  // A 503 skips the body and gets the status message, as does a 4xx whose body is not JSON. The
  // verification test runs first, so it wins over a field message in the same body.
  if (status >= 400 && status <= 499 && body) {
    if (Result<json::Value> parsed = json::parse(*body)) {
      if (is_verification_required_error(*parsed)) return std::string(kVerificationRequiredText);
      if (std::optional<std::string> message = field_error_message(*parsed)) return *message;
    }
  }
  return status_message(status);
}

Result<http::Client*> shop_http_client() {
  // Separate from the account client's static, so a failed start of one leaves the other's stored
  // result untouched.
  static const http::HttpResult<http::Client*> shared = http::start_process_client(kShopHttpThread);
  if (!shared) return fail("shop HTTP client build failed: " + shared.error().message);
  return *shared;
}

}  // namespace nuvel::identity
