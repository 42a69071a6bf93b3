// Three operations on the stored session: confirming it against the account endpoint (refreshing the
// stored e-mail status, e-mail and label; the cached view when the backend cannot be reached), reading the
// account's gem and energy counts, and deleting the account on the backend and then signing the desktop out
// locally.
//
// Threading: coroutines for the desktop's worker threads under the command's cancel signal, abandoned at
// the request they wait for; no lock is held across a request, and a local change that has begun
// completes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "desktop_records/account_records.hpp"
#include "features/identity/stored_session.hpp"
#include "support/result.hpp"

namespace nuvel::identity {

inline constexpr const char* kResourcesPath = "/api/token/tokens/";
inline constexpr const char* kDeleteAccountPath = "/bot/delete_account/";
inline constexpr std::string_view kAccountDeletedDetail = "Account deleted successfully";

// Always a view: the stored view (load_stored_auth) without a usable session; the updated view when the
// account reply arrived; the expired view after a refused token (401 or 403: the session is removed);
// the stored view with "Could not validate with Nuvel. " + the failure otherwise, the session unchanged.
boost::asio::awaitable<records::AuthSnapshot> validate_stored_session();

// The counts (204: both 0; negative counts 0). Errors: the session's text, "Could not load account
// resources: " + text, "Session expired. Sign in again." (401; the session stays), "Could not read account
// resources: " + text, the backend_error of another refusal after mark_verification_required.
boost::asio::awaitable<Result<records::TokenStateResponse>> fetch_account_resources();

// The same, and whether the backend was out of reach: no reply arrived at all (no connection, TLS, a
// time-out, a reply that broke off or broke HTTP), as opposed to a reply that refused or was unreadable.
struct ResourcesFetch {
  Result<records::TokenStateResponse> resources;
  bool unreachable = false;
};
boost::asio::awaitable<ResourcesFetch> fetch_account_resources_and_reach();

// DELETE /bot/delete_account/, then remove_deleted_session. Errors: "Could not confirm account deletion: "
// + text + ". Check your account before retrying.", "Nuvel did not confirm account deletion. Check your
// account before retrying.", the backend_error of a refusal, the texts of remove_deleted_session.
boost::asio::awaitable<Result<records::AuthSnapshot>> delete_account(AuthSession session);

}  // namespace nuvel::identity
