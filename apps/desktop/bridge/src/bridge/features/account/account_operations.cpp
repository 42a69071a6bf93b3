/*
 * Turns account requests into snapshots for the interface, with the identity functions doing the
 * actual work. AccountOperations::run picks a coroutine by the request's type; those that yield a
 * sign-in view pass it through auth_snapshot, while the resources job fills its own snapshot.
 * Sign-out and deletion stop the runtime before they touch the account. StoredAccount reads and
 * invalidates the same stored session that these jobs change, so the two classes meet in the
 * identity functions and not through a member. Passwords and tokens are wiped from the local
 * objects once they have been handed on.
 */
#include "bridge/features/account/account_operations.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "features/identity/account_checks.hpp"
#include "features/identity/email_verification.hpp"
#include "features/identity/sign_in.hpp"
#include "features/identity/stored_session.hpp"

namespace nuvel::desktop::account {
namespace {

namespace asio = boost::asio;

// The snapshot of an account view with its status text; the verification jobs show the view's error
// beside the success.
Result<tasks::DesktopSnapshot> auth_snapshot(Result<records::AuthSnapshot> view, std::string status,
                                             bool error_beside = false) {
  if (!view) return view.error();
  // Copied before the next statement moves the view away; read later, the error could already be
  // gone.
  std::optional<std::string> error = error_beside ? view->error : std::nullopt;
  NUVEL_TRY(shown, tasks::to_desktop_json_auth(std::move(*view)));
  tasks::DesktopSnapshot snapshot;
  snapshot.auth = std::move(shown);
  snapshot.status = std::move(status);
  snapshot.error = std::move(error);
  return snapshot;
}

// The request is taken by value, so it lives in the coroutine's frame for as long as the sign-in
// is suspended.
asio::awaitable<Result<tasks::DesktopSnapshot>> sign_in(app_controller::SignInRequest request) {
  Result<records::AuthSnapshot> view =
      co_await nuvel::identity::sign_in(std::move(request.email), request.password);
  // Comes before the result is looked at, so a refused sign-in wipes the password as well. The
  // password is passed above without a move, which keeps its characters here to be overwritten.
  nuvel::identity::wipe(request.password);
  co_return auth_snapshot(std::move(view), "Signed in");
}

asio::awaitable<Result<tasks::DesktopSnapshot>> create_account(app_controller::CreateAccountRequest request) {
  Result<records::AuthSnapshot> view = co_await nuvel::identity::create_account(
      std::move(request.email), request.password, std::move(request.name), std::move(request.birth_date));
  nuvel::identity::wipe(request.password);
  co_return auth_snapshot(std::move(view), "Account created");
}

asio::awaitable<Result<tasks::DesktopSnapshot>> request_verification(
    app_controller::RequestEmailVerificationRequest request) {
  co_return auth_snapshot(
      co_await nuvel::identity::request_email_verification(std::move(request.challenge_id)),
      "Verification updated", true);
}

asio::awaitable<Result<tasks::DesktopSnapshot>> confirm_verification(
    app_controller::ConfirmEmailVerificationRequest request) {
  Result<records::AuthSnapshot> view = co_await nuvel::identity::confirm_email_verification(
      std::move(request.challenge_id), std::move(request.code));
  // Read before the view is moved. A view carrying an error gives "Verification needs attention"
  // with that error beside it, and one without gives "Email verified". A failed call also makes
  // this false, but auth_snapshot then returns the failure and the text is never shown.
  const bool attention = view && view->error.has_value();
  co_return auth_snapshot(std::move(view), attention ? "Verification needs attention" : "Email verified",
                          true);
}

// Also the launcher's look at whether the backend is there at all: a request that got no reply is no
// failure of the account's, and leaves its resources as they were shown.
asio::awaitable<Result<tasks::DesktopSnapshot>> refresh_resources() {
  nuvel::identity::ResourcesFetch fetched = co_await nuvel::identity::fetch_account_resources_and_reach();
  tasks::DesktopSnapshot snapshot;
  snapshot.backend_reachable = !fetched.unreachable;
  if (fetched.unreachable) {
    std::fprintf(stderr, "Nuvel cannot be reached: %s\n", fetched.resources.error().message.c_str());
    co_return snapshot;
  }
  // The backend answered but gave no resources: the job fails with that error, and the snapshot
  // with its backend_reachable value is dropped.
  if (!fetched.resources) co_return fetched.resources.error();
  NUVEL_CO_TRY(shown, tasks::to_desktop_json(*fetched.resources));
  snapshot.account_resources = std::move(shown);
  co_return snapshot;
}

}  // namespace

void StoredAccount::invalidate_session_cache() { nuvel::identity::invalidate_session_cache(); }

Result<app_controller::AccountSession> StoredAccount::current_session() {
  Result<nuvel::identity::AuthSession> session = nuvel::identity::current_session();
  if (!session) return session.error();
  app_controller::AccountSession account{session->token, session->backend_base_url, std::string(),
                                         std::string(), std::string()};
  // The e-mail status, address and label are extras: without a file path or a stored record for
  // this backend they stay empty, and the session is still returned.
  if (Result<std::filesystem::path> file = nuvel::identity::auth_file_path()) {
    if (std::optional<records::StoredAuth> stored =
            nuvel::identity::read_stored_auth(*file, session->backend_base_url)) {
      account.email_status = stored->email_status;
      account.email = stored->email;
      account.account_label = stored->account_label;
      // The record read from the file carries its own token fields; the caller gets its token from
      // the session above, so these can be wiped here.
      nuvel::identity::wipe(stored->token_dpapi);
      nuvel::identity::wipe(stored->token);
    }
  }
  return account;
}

records::AuthSnapshot StoredAccount::load_stored_auth() { return nuvel::identity::load_stored_auth(); }

asio::awaitable<records::AuthSnapshot> StoredAccount::validate_stored_session() {
  co_return co_await nuvel::identity::validate_stored_session();
}

asio::awaitable<Result<tasks::DesktopSnapshot>> AccountOperations::run(
    app_controller::ControllerRequest request) {
  // Each handler moves its request into a coroutine's by-value parameter. The typed handlers win
  // over the generic one for their own types, so the last lambda gets just the remaining requests
  // and refuses them without calling the wrapped operations.
  const app_controller::Overloaded handlers{
      [](app_controller::SignInRequest& sign) { return sign_in(std::move(sign)); },
      [](app_controller::CreateAccountRequest& create) { return create_account(std::move(create)); },
      [](app_controller::RequestEmailVerificationRequest& ask) {
        return request_verification(std::move(ask));
      },
      [](app_controller::ConfirmEmailVerificationRequest& confirm) {
        return confirm_verification(std::move(confirm));
      },
      [this](app_controller::SignOutRequest&) { return sign_out(); },
      [this](app_controller::DeleteAccountRequest& deletion) { return delete_account(std::move(deletion)); },
      [](app_controller::RefreshAccountResourcesRequest&) { return refresh_resources(); },
      [](auto& other) {
        return app_controller::refuse_unserved(app_controller::ControllerRequest(std::move(other)));
      }};
  // Awaited here instead of returning the inner awaitable, so this frame, with the request and the
  // handlers, lasts until the job ends. The sign-out and deletion jobs use parts_ through this, so
  // the object must outlive them too.
  co_return co_await std::visit(handlers, request);
}

asio::awaitable<Result<tasks::DesktopSnapshot>> AccountOperations::sign_out() {
  // A runtime that cannot be stopped keeps the session: it may still be using it.
  NUVEL_CO_TRY(stopped, parts_.runtime->stop_runtime());
  NUVEL_CO_TRY(snapshot, auth_snapshot(nuvel::identity::sign_out(), "Signed out"));
  snapshot.runtime_status = std::move(stopped);
  co_return snapshot;
}

asio::awaitable<Result<tasks::DesktopSnapshot>> AccountOperations::delete_account(
    app_controller::DeleteAccountRequest request) {
  // The deletion goes on without a runtime status when the stop fails.
  Result<records::RuntimeStatus> stopped = parts_.runtime->stop_runtime();
  // Built before the wipe, because the request's token is its source.
  nuvel::identity::AuthSession session(request.session.backend_base_url, request.session.token, 0);
  nuvel::identity::wipe(request.session.token);
  // A failed deletion returns its error alone, without the runtime status, although the runtime
  // may already have been stopped.
  NUVEL_CO_TRY(snapshot, auth_snapshot(co_await nuvel::identity::delete_account(std::move(session)),
                                       "Account deleted"));
  if (stopped) snapshot.runtime_status = std::move(*stopped);
  co_return snapshot;
}

tasks::DesktopSnapshot refresh_account_after_action(tasks::DesktopSnapshot snapshot,
                                                    Result<records::TokenStateResponse> resources) {
  if (resources) {
    Result<json::Value> shown = tasks::to_desktop_json(*resources);
    // A failed conversion clears the part instead of keeping the value the snapshot came with.
    snapshot.account_resources = shown ? std::optional<json::Value>(std::move(*shown)) : std::nullopt;
    return snapshot;
  }
  const std::string& error = resources.error().message;
  // The case is recognised by its whole message, so an error that wraps or extends this text takes
  // the ordinary path and leaves the snapshot unchanged.
  if (error == nuvel::identity::kVerificationRequiredText) {
    Result<json::Value> auth = tasks::to_desktop_json_auth(nuvel::identity::load_stored_auth());
    snapshot.auth = auth ? std::optional<json::Value>(std::move(*auth)) : std::nullopt;
    snapshot.shop.reset();
    snapshot.wish.reset();
    snapshot.first_week.reset();
    snapshot.account_resources.reset();
    while (!snapshot.status.empty() && snapshot.status.back() == '.') snapshot.status.pop_back();
    // The trailing dots were stripped first so that the sentence joins with a single one:
    // "Claimed." and "Claimed..." both become "Claimed. Verify your email to continue."
    snapshot.status += ". Verify your email to continue.";
  }
  // Reached by the verification case too, so every failed refresh is logged while the action
  // itself still counts as a success.
  std::fprintf(stderr, "%s%s\n", kResourcesRefreshFailure, error.c_str());
  return snapshot;
}

}  // namespace nuvel::desktop::account
