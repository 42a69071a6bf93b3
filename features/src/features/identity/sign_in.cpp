/*
 * Signs a user in or registers a new account, and ends both paths in the same steps. sign_in gets
 * a token with request_token; create_account takes it from the registration reply or, failing
 * that, also calls request_token. finish_sign_in then has fetch_user check the token, and only an
 * accepted one is stored and shown in a view. Local input checks come before the first request.
 * Passwords and tokens are passed by value between the coroutines, so each function guards and
 * clears its own copy.
 */
#include "features/identity/sign_in.hpp"

#include "asio/coroutine_frames.hpp"
#include "features/identity/account_replies.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/identity/backend_url.hpp"
#include "features/identity/stored_session.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace nuvel::identity {
namespace {

namespace asio = boost::asio;

// Overwrites a secret with zeros when the scope ends, a cancelled coroutine's frame included.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(secret_); }

 private:
  // Held by reference, so the string must outlive the guard: declare it before the guard or take
  // it as a by-value coroutine parameter, which lasts longer than the body's locals. The wipe
  // covers whatever the string holds at that moment.
  std::string& secret_;
};

// The request failed before a reply arrived whole; a successful reply over its cap is received but
// unreadable.
std::string send_failure(const http::Failure& failure, std::string_view unreadable_prefix,
                         std::string_view unreachable_prefix) {
  if (failure.kind == http::FailureKind::too_large) return std::string(unreadable_prefix) + failure.message;
  return std::string(unreachable_prefix) + failure.message;
}

// Steps after the token: the account check, what to store, the store and the view.
asio::awaitable<Result<records::AuthSnapshot>> finish_sign_in(std::string base_url, std::string token,
                                                              std::string typed_email) {
  WipeOnExit wipe_token(token);
  // Passes copies, since both strings are needed again for the store; fetch_user wipes its own
  // copy of the token.
  NUVEL_CO_TRY(fetched, co_await fetch_user(base_url, token));
  // Errors have already returned through the macro, so an empty optional here means one thing: the
  // backend answered 401 or 403 to this token.
  if (!fetched) co_return fail(std::string(kRejectedSessionToken));
  const records::UserResponse& user = *fetched;
  const std::optional<std::string> label = account_label_from_user(user);
  // The address in the account reply wins; the typed one is used only when the reply has none.
  const std::string email = user.email ? *user.email : typed_email;
  const std::string status = stored_email_status(user);
  // The store comes before the view, so a session that could not be saved is reported as an error
  // and never shown as signed in. It also has to precede the move of base_url below.
  if (Result<void> stored = store_session(base_url, token, email, label, status); !stored)
    co_return stored.error();
  records::AuthSnapshot view;
  view.state = initial_auth_state(user);
  view.backend_base_url = std::move(base_url);
  view.email = email;
  view.account_label = label;
  view.has_stored_token = true;
  co_return view;
}

}  // namespace

asio::awaitable<Result<std::string>> request_token(std::string backend_base_url, std::string email,
                                                   std::string password) {
  WipeOnExit wipe_password(password);
  NUVEL_CO_TRY(client, http_client());
  NUVEL_CO_TRY(url, api_url(backend_base_url, kTokenPath));
  http::Request request = account_request("POST", std::move(url));
  // The password is copied into the request record, not moved, and the guard above still clears
  // this function's string.
  std::string body = records::SignInRequest{std::move(email), password}.to_body();
  attach_json(request, body);
  // attach_json takes its string by value, so the request holds its own copy and this wipe does
  // not empty what is sent.
  wipe(body);
  // With received, an overlong success body remains a failure and gets the "Could not read" prefix
  // from send_failure. An overlong error body becomes a reply and is handled by backend_error
  // below.
  http::HttpResult<ReceivedReply> reply = received(co_await client->send(std::move(request)));
  if (!reply)
    co_return fail(
        send_failure(reply.error(), "Could not read sign-in response: ", "Could not reach Nuvel: "));
  if (!http::is_success_status(reply->status())) co_return fail(backend_error(*reply));
  Result<records::TokenResponse> token = records::read_token_response(reply->response.body);
  // Placed before the result is checked, so the reply text is cleared after a parse failure as
  // well as after a success.
  wipe(reply->response.body);
  if (!token) co_return fail("Could not read sign-in response: " + token.error().message);
  // A token of spaces would be trimmed away in fetch_user and leave an Authorization value of just
  // "Token ", so it is refused before any use.
  if (util::is_blank(token->token)) {
    wipe(token->token);
    co_return fail("Nuvel returned an empty session token.");
  }
  // The explicit move is needed because the token is a member reached through the result, which
  // co_return would otherwise copy.
  co_return std::move(token->token);
}

asio::awaitable<Result<std::optional<records::UserResponse>>> fetch_user(std::string backend_base_url,
                                                                         std::string token) {
  WipeOnExit wipe_token(token);
  NUVEL_CO_TRY(client, http_client());
  NUVEL_CO_TRY(url, api_url(backend_base_url, kUserPath));
  http::Request request = account_request("GET", std::move(url));
  // Builds the header here instead of through session_request, which needs an AuthSession; at this
  // point there is only a base URL and an unconfirmed token.
  std::string authorization = "Token " + util::trimmed_string(token);
  request.headers.push_back({"Authorization", authorization});
  wipe(authorization);
  http::HttpResult<ReceivedReply> reply = received(co_await client->send(std::move(request)));
  if (!reply)
    co_return fail(
        send_failure(reply.error(), "Could not read account response: ", "Auth validation failed: "));
  const int status = reply->status();
  // A refused token is a successful result with an empty optional, which lets the caller tell it
  // from a failed check: a 401 or 403 gives the empty value, a 500 the error below.
  if (status == 401 || status == 403) co_return std::optional<records::UserResponse>();
  if (!http::is_success_status(status))
    co_return fail("Nuvel returned " + http::status_text(status) + " while validating auth.");
  Result<records::UserResponse> user = records::read_user_response(reply->response.body);
  if (!user) co_return fail("Could not read account response: " + user.error().message);
  co_return std::optional<records::UserResponse>(std::move(*user));
}

asio::awaitable<Result<records::AuthSnapshot>> sign_in(std::string email, std::string password) {
  WipeOnExit wipe_password(password);
  const std::string trimmed_email = util::trimmed_string(email);
  if (trimmed_email.empty()) co_return fail("Email is required.");
  // Only the length is tested and nothing is trimmed, so a password made of spaces is sent as
  // typed.
  if (password.empty()) co_return fail("Password is required.");
  NUVEL_CO_TRY(base_url, backend_base_url());
  // The address and e-mail are passed as copies because finish_sign_in needs both afterwards.
  NUVEL_CO_TRY(token, co_await request_token(base_url, trimmed_email, password));
  co_return co_await finish_sign_in(std::move(base_url), std::move(token), trimmed_email);
}

asio::awaitable<Result<records::AuthSnapshot>> create_account(std::string email, std::string password,
                                                              std::string name, std::string birth_date) {
  WipeOnExit wipe_password(password);
  const std::string trimmed_email = util::trimmed_string(email);
  const std::string trimmed_name = util::trimmed_string(name);
  const std::string trimmed_birth_date = util::trimmed_string(birth_date);
  if (trimmed_name.empty()) co_return fail("Name is required.");
  if (trimmed_email.empty()) co_return fail("Email is required.");
  if (password.empty()) co_return fail("Password is required.");
  // The trimmed date is both checked and sent, so spaces around a valid date do no harm.
  if (!is_valid_birth_date(trimmed_birth_date)) co_return fail("Birth date must be in YYYY-MM-DD format.");

  NUVEL_CO_TRY(base_url, backend_base_url());
  NUVEL_CO_TRY(client, http_client());
  NUVEL_CO_TRY(url, api_url(base_url, kCreateAccountPath));
  http::Request request = account_request("POST", std::move(url));
  // The registration reply is read under the error bodies' cap, whatever its status.
  request.max_body_bytes = kMaxErrorBodyBytes;
  std::string body =
      records::CreateAccountRequest{trimmed_email, password, trimmed_name, trimmed_birth_date}.to_body();
  attach_json(request, body);
  wipe(body);
  // Pairs with the lowered cap: an overlong success body counts as received and surfaces as the
  // read_error_body error further down, not as "Could not reach Nuvel".
  http::HttpResult<ReceivedReply> reply = received_any(co_await client->send(std::move(request)));
  if (!reply) co_return fail("Could not reach Nuvel: " + reply.error().message);
  if (!http::is_success_status(reply->status())) co_return fail(backend_error(*reply));

  NUVEL_CO_TRY(text, read_error_body(*reply, kMaxErrorBodyBytes));
  // The registration reply may carry the session token, so its text is cleared on every way out,
  // the parse error included.
  WipeOnExit wipe_text(text);
  std::optional<std::string> token;
  // A blank body is accepted and simply leaves the token unset, as does JSON in which
  // token_from_json finds none. Text that is not JSON is an error.
  if (!util::is_blank(text)) {
    Result<json::Value> parsed = json::parse(text);
    if (!parsed) co_return fail("Could not read account creation response: " + parsed.error().message);
    token = token_from_json(*parsed);
  }
  if (!token) {
    // The account exists now; only its first token is still to be fetched.
    NUVEL_CO_TRY(requested, co_await request_token(base_url, trimmed_email, password));
    token = std::move(requested);
  }
  // The typed address goes along as the fallback for an account reply without an e-mail.
  co_return co_await finish_sign_in(std::move(base_url), std::move(*token), trimmed_email);
}

}  // namespace nuvel::identity
