// What the chat calls do with a backend answer that asks the account to verify its e-mail address: the
// check of the answer's body, and the mark on the stored session ("unchecked"), so that the account view
// asks for verification the next time it is shown.
//
// Threading: any thread; require_verified_session reads and rewrites `auth.json` (blocking on the file
// system). The session lock of current_session is not taken: the rewrite compares the stored token with
// the caller's session instead, so a session that changed meanwhile is never marked.
#pragma once

#include <string>
#include <string_view>

#include "features/identity/stored_session.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::auth {

inline constexpr std::string_view kVerificationRequiredText = "Verify your email address to continue.";
inline constexpr std::string_view kAccountChangedText = "Your account changed. Try again.";
inline constexpr std::string_view kUncheckedEmailStatus = "unchecked";

// True for an object whose `code` (or, when `code` is absent, `error_code`) is "email_verification_required"
// in lower or upper case.
bool is_verification_required_error(const json::Value& body);

// Rewrites the stored session of `session` with the e-mail status "unchecked". Errors:
// "Your account changed. Try again." when the stored session is another one (or none), the private
// writer's text when the file cannot be written.
Result<void> update_stored_email_status(const AuthSession& session, std::string_view email_status);

// The text a chat call reports for an unexpected status: `text` itself, except that the verification text
// also marks the stored session; when that mark fails and the stored session is not this one with a
// status other than "valid" (already marked), the mark's error is reported instead.
std::string require_verified_session(const AuthSession& session, std::string text);

}  // namespace nuvel::auth
