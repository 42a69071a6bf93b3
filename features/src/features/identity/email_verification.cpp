/*
 * Runs the e-mail verification exchange for the stored session and turns the backend's answer into
 * an account view. request_email_verification and confirm_email_verification only choose the path
 * and body; read_verification_response sends the request and sorts the reply. The order of that
 * sorting matters: unreadable body, expired session, invalid JSON, refusal, new challenge, and
 * last the confirmed address, which is the branch that writes the new status to the store.
 */
#include "features/identity/email_verification.hpp"

#include "asio/coroutine_frames.hpp"
#include "features/identity/account_replies.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/identity/backend_url.hpp"

namespace nuvel::identity {
namespace {

namespace asio = boost::asio;

bool is_six_digit_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// A message that is present but empty is returned as it is; only a missing one brings in the
// status text.
std::string returned_status_message(const std::optional<std::string>& message, int status) {
  return message ? *message : status_message(status);
}

std::string verification_details_error() { return std::string(kUnreadableChallengeText); }

asio::awaitable<Result<records::AuthSnapshot>> request_email_verification(std::string challenge_id) {
  NUVEL_CO_TRY(session, current_session());
  if (challenge_id.empty()) {
    json::Value no_body = json::Object{};
    co_return co_await read_verification_response(kVerificationStartPath, std::move(no_body),
                                                  std::move(session), false);
  }
  json::Object body;
  body.emplace("challenge_id", std::move(challenge_id));
  co_return co_await read_verification_response(kVerificationResendPath, json::Value(std::move(body)),
                                                std::move(session), false);
}

asio::awaitable<Result<records::AuthSnapshot>> confirm_email_verification(std::string challenge_id,
                                                                          std::string code) {
  // Checked before the session is loaded, so a malformed code gets its own message even where
  // current_session would fail.
  if (challenge_id.empty() || !is_six_digit_code(code)) co_return fail(std::string(kEnterCodeText));
  NUVEL_CO_TRY(session, current_session());
  json::Object body;
  body.emplace("challenge_id", std::move(challenge_id));
  body.emplace("code", std::move(code));
  co_return co_await read_verification_response(kVerificationVerifyPath, json::Value(std::move(body)),
                                                std::move(session), true);
}

asio::awaitable<Result<records::AuthSnapshot>> read_verification_response(std::string path, json::Value body,
                                                                          AuthSession session, bool verify) {
  NUVEL_CO_TRY(client, http_client());
  NUVEL_CO_TRY(url, api_url(session.backend_base_url, path));
  http::Request request = session_request("POST", std::move(url), session);
  // Lowers the success cap to the limit given to read_error_body below. Together with
  // received_any, an overlong 2xx body is then reported as too large and not as a connection
  // problem.
  request.max_body_bytes = kMaxErrorBodyBytes;
  attach_json(request, json::to_compact(body));
  http::HttpResult<ReceivedReply> reply = received_any(co_await client->send(std::move(request)));
  if (!reply) co_return fail(std::string(kCouldNotConnectText));
  NUVEL_CO_TRY(text, read_error_body(*reply, kMaxErrorBodyBytes));
  const int status = reply->status();
  // Decided before the JSON parse, so a 401 with an empty or plain-text body still ends the
  // session.
  if (status == 401) co_return clear_expired_session(session);

  Result<json::Value> parsed = json::parse(text);
  if (!parsed) co_return fail(std::string(kUnreadableVerificationText));

  if (!http::is_success_status(status)) {
    // The parsed value is not moved, because field_error_message needs it when the body does not
    // have this shape.
    if (Result<records::EmailVerificationFailure> failure =
            records::EmailVerificationFailure::from_value(*parsed)) {
      records::AuthSnapshot view = load_stored_auth();
      // Copied before the next line moves the failure away.
      view.error = failure->message;
      view.verification_error = std::move(*failure);
      co_return view;
    }
    co_return fail(returned_status_message(field_error_message(*parsed), status));
  }

  // A 202 to a verify request does not count as a new challenge; it goes on to the status check at
  // the end.
  if (status == 202 && !verify) {
    Result<records::EmailVerificationChallenge> challenge =
        records::EmailVerificationChallenge::from_value(std::move(*parsed));
    if (!challenge) co_return fail(verification_details_error());
    records::AuthSnapshot view = load_stored_auth();
    // The stored view is loaded after the reply, so an account changed during the wait is noticed.
    // The addresses must match exactly, and a challenge without an id or with no time left is
    // refused with the same message.
    if (challenge->challenge_id.empty() || challenge->expires_in == 0 || !view.email ||
        *view.email != challenge->email) {
      co_return fail(std::string(kVerificationEmailChangedText));
    }
    view.state = records::AuthState::verification_required;
    view.error.reset();
    view.verification = std::move(*challenge);
    co_return view;
  }

  // A start or resend answered with a 2xx other than 202 also arrives here, so the address can be
  // confirmed without a code being typed.
  if (!email_status_from_json(*parsed, session, verify)) co_return fail(std::string(kUnconfirmedStatusText));
  co_return update_stored_auth(session, "valid", true, std::nullopt);
}

}  // namespace nuvel::identity
