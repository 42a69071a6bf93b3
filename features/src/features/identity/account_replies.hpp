// Small readers of the backend's account replies that the account, shop and rewards calls share: the
// readable message of an error body, the verification demand, the confirmed e-mail status, the token of a
// registration reply, and the values the account view derives from the account reply. Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_records/account_records.hpp"
#include "features/identity/stored_session.hpp"
#include "support/json.hpp"

namespace nuvel::identity {

inline constexpr std::string_view kPasswordRejectedText = "Password was rejected.";

// True when the reply's `code` (or, only when there is no `code`, its `error_code`) is exactly
// "email_verification_required" or "EMAIL_VERIFICATION_REQUIRED".
bool is_verification_required_error(const json::Value& body);

// The first message of an error body, depth first: a string is itself; an array gives its first element
// that gives one; an object tries "message", "non_field_errors", "detail", "email", "name", "birth_date",
// then gives "Password was rejected." when it has a "password" member (never the reply's own text about
// the password), then tries every member in byte order of its key. Anything else gives nothing.
std::optional<std::string> field_error_message(const json::Value& value);

// True when the reply confirms a verified address: `email_status` is "valid", `email_verification_required`
// is the boolean false, and, when `token_must_match`, `token` is a string equal to the session's token.
bool email_status_from_json(const json::Value& reply, const AuthSession& session, bool token_must_match);

// The first of `token`, `auth_token`, `key` that is a string not blank after trimming, trimmed.
std::optional<std::string> token_from_json(const json::Value& reply);

// Exactly "YYYY-MM-DD" in ASCII digits naming a real calendar date.
bool is_valid_birth_date(std::string_view text);

// signed_in when verification is not required and `email_status` is exactly "valid"; else
// verification_required.
records::AuthState initial_auth_state(const records::UserResponse& user);

// `name` when present, else `username`, trimmed; nothing when blank (a blank name does not fall back).
std::optional<std::string> account_label_from_user(const records::UserResponse& user);

// The e-mail status to store for an account reply: "unchecked" when verification is required, else the
// reply's status as received.
std::string stored_email_status(const records::UserResponse& user);

// A count below 0 becomes 0; an absent count stays absent.
std::optional<std::int64_t> non_negative_count(std::optional<std::int64_t> count);

}  // namespace nuvel::identity
