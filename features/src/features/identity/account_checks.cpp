/*
 * Talks to the backend on behalf of the stored session and folds each reply back into the account
 * state. Each operation holds its own copy of the session across the request, then decides from
 * the reply whether to show the stored view, update it, clear it or remove it. The calls that
 * change local state come after the reply has been judged, so deletion signs out locally last.
 */
#include "features/identity/account_checks.hpp"

#include "asio/coroutine_frames.hpp"
#include "features/identity/account_replies.hpp"
#include "features/identity/backend_clients.hpp"
#include "features/identity/backend_url.hpp"
#include "features/identity/sign_in.hpp"
#include "support/json.hpp"

namespace nuvel::identity {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUnconfirmedDeletion =
    "Nuvel did not confirm account deletion. Check your account before retrying.";

bool confirms_deletion(std::string_view body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* detail = parsed->find("detail");
  return detail != nullptr && detail->is_string() && detail->as_string() == kAccountDeletedDetail;
}

}  // namespace

asio::awaitable<records::AuthSnapshot> validate_stored_session() {
  Result<AuthSession> session = current_session();
  if (!session) co_return load_stored_auth();
  // Two levels of outcome: an error means the check itself failed and proves nothing about the
  // token, while a success holding an empty optional means the token was refused.
  Result<std::optional<records::UserResponse>> fetched =
      co_await fetch_user(session->backend_base_url, session->token);
  if (!fetched) {
    records::AuthSnapshot view = load_stored_auth();
    // Set on the returned copy only; nothing here stores it.
    view.error = "Could not validate with Nuvel. " + fetched.error().message;
    co_return view;
  }
  if (!*fetched) {
    Result<records::AuthSnapshot> cleared = clear_expired_session(*session);
    co_return cleared ? std::move(*cleared) : load_stored_auth();
  }
  Result<records::AuthSnapshot> updated =
      update_stored_auth(*session, stored_email_status(**fetched), false, *fetched);
  co_return updated ? std::move(*updated) : load_stored_auth();
}

asio::awaitable<Result<records::TokenStateResponse>> fetch_account_resources() {
  co_return (co_await fetch_account_resources_and_reach()).resources;
}

asio::awaitable<ResourcesFetch> fetch_account_resources_and_reach() {
  // Leaves `unreachable` false, so it fits local failures and replies that did arrive.
  const auto refused = [](Error error) { return ResourcesFetch{.resources = std::move(error)}; };
  Result<AuthSession> session = current_session();
  if (!session) co_return refused(session.error());
  auto client = http_client();
  if (!client) co_return refused(client.error());
  auto url = api_url(session->backend_base_url, kResourcesPath);
  if (!url) co_return refused(url.error());
  http::HttpResult<ReceivedReply> reply =
      received(co_await (*client)->send(session_request("GET", std::move(*url), *session)));
  if (!reply) {
    const std::string lead = reply.error().kind == http::FailureKind::too_large
                                 ? "Could not read account resources: "
                                 : "Could not load account resources: ";
    co_return ResourcesFetch{.resources = fail(lead + reply.error().message),
                             .unreachable = http::no_reply_arrived(reply.error().kind)};
  }
  const int status = reply->status();
  // Must come before the parsing below, as a 204 carries no body to read counts from.
  if (status == 204) co_return ResourcesFetch{.resources = records::TokenStateResponse{0, 0}};
  // Handled ahead of the general refusal so that a 401 does not pass through
  // mark_verification_required.
  if (status == 401) co_return refused(fail(std::string(kSessionExpired)));
  if (!http::is_success_status(status))
    co_return refused(fail(mark_verification_required(*session, backend_error(*reply))));
  Result<records::TokenStateResponse> counts = records::read_token_state_response(reply->response.body);
  if (!counts) co_return refused(fail("Could not read account resources: " + counts.error().message));
  counts->num_gems = non_negative_count(counts->num_gems);
  counts->user_energy = non_negative_count(counts->user_energy);
  co_return ResourcesFetch{.resources = *counts};
}

// The session is taken by value because the coroutine may outlive the caller's object; it is
// needed again after the reply arrives.
asio::awaitable<Result<records::AuthSnapshot>> delete_account(AuthSession session) {
  NUVEL_CO_TRY(client, http_client());
  NUVEL_CO_TRY(url, api_url(session.backend_base_url, kDeleteAccountPath));
  http::HttpResult<ReceivedReply> reply =
      received(co_await client->send(session_request("DELETE", std::move(url), session)));
  // A missing reply does not show that the account still exists, since the request may have been
  // carried out. The local session therefore stays and the user is told to check.
  if (!reply) {
    if (reply.error().kind == http::FailureKind::too_large) co_return fail(std::string(kUnconfirmedDeletion));
    co_return fail("Could not confirm account deletion: " + reply.error().message +
                   ". Check your account before retrying.");
  }
  const int status = reply->status();
  if (!http::is_success_status(status)) co_return fail(backend_error(*reply));
  // A 200 with {"detail": "Account deleted successfully"} passes and a 200 with {} does not; a 204
  // has no body and is accepted on its status alone.
  if (status != 204 && !confirms_deletion(reply->response.body))
    co_return fail(std::string(kUnconfirmedDeletion));
  co_return remove_deleted_session(session);
}

}  // namespace nuvel::identity
