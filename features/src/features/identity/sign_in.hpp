// The two ways into an account: signing in with an e-mail address and a password, and creating an
// account (which then continues like a sign-in). Both obtain a session token, confirm it against the
// account endpoint, store the session (stored_session.hpp) and return the account view.
//
// Threading: coroutines for the desktop's worker threads, awaited on the shared asynchronous runtime under
// the command's cancel signal; a cancelled one is abandoned at the request it waits for, so nothing further
// is sent or stored (storing is one synchronous step). The working copies of the password and the token
// are overwritten with zeros on every way out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "desktop_records/account_records.hpp"
#include "support/result.hpp"

namespace nuvel::identity {

inline constexpr const char* kTokenPath = "/api/user/token/";
inline constexpr const char* kUserPath = "/api/user/me/";
inline constexpr const char* kCreateAccountPath = "/api/user/create/";

inline constexpr std::string_view kRejectedSessionToken = "Nuvel rejected the returned session token.";

// POST /api/user/token/ with {email, password}: the token as received (not trimmed). Errors: the client's
// and the address's texts, "Could not reach Nuvel: " + text, "Could not read sign-in response: " + text,
// "Nuvel returned an empty session token.", the backend_error of a refusal.
boost::asio::awaitable<Result<std::string>> request_token(std::string backend_base_url, std::string email,
                                                          std::string password);

// GET /api/user/me/ with the token: the account reply, or nothing when the backend refused the token (401
// or 403). Errors: the client's and the address's texts, "Auth validation failed: " + text, "Could not read
// account response: " + text, "Nuvel returned <status> while validating auth.".
boost::asio::awaitable<Result<std::optional<records::UserResponse>>> fetch_user(std::string backend_base_url,
                                                                                std::string token);

// Errors besides those of the calls: "Email is required.", "Password is required.", the base URL's text,
// "Nuvel rejected the returned session token.", the texts of store_session.
boost::asio::awaitable<Result<records::AuthSnapshot>> sign_in(std::string email, std::string password);

// Checks the fields first ("Name is required.", "Email is required.", "Password is required.", "Birth date
// must be in YYYY-MM-DD format."), registers, and signs in with the token of the registration reply or,
// when it carries none, of a token request. Errors besides those of sign_in: the texts of read_error_body
// for the reply, "Could not read account creation response: " + text.
boost::asio::awaitable<Result<records::AuthSnapshot>> create_account(std::string email, std::string password,
                                                                     std::string name,
                                                                     std::string birth_date);

}  // namespace nuvel::identity
