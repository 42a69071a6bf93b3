// Confirming the signed-in account's e-mail address with the six-digit code the backend sends: asking for
// a code (start) or a new one (resend), and sending the typed code (verify). Each sends one request with
// the current session and turns the reply into an account view: a pending challenge, an explained
// refusal (the view carries it; no error), the confirmed address (the stored status becomes "valid"), or
// the expired session (removed). Every reply body is read under kMaxErrorBodyBytes.
//
// Threading: coroutines for the desktop's worker threads under the command's cancel signal, abandoned at
// the request they wait for; a stored-session change that has begun completes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_records/account_records.hpp"
#include "features/identity/stored_session.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::identity {

inline constexpr const char* kVerificationStartPath = "/api/user/verification/start/";
inline constexpr const char* kVerificationResendPath = "/api/user/verification/resend/";
inline constexpr const char* kVerificationVerifyPath = "/api/user/verification/verify/";

inline constexpr std::string_view kEnterCodeText = "Enter the six-digit verification code.";
inline constexpr std::string_view kCouldNotConnectText =
    "Could not connect. Check your connection and try again.";
inline constexpr std::string_view kUnreadableVerificationText =
    "Could not read the verification response. Try again.";
inline constexpr std::string_view kUnreadableChallengeText =
    "Could not read the verification code details. Try again.";
inline constexpr std::string_view kVerificationEmailChangedText =
    "The verification email changed. Sign in again.";
inline constexpr std::string_view kUnconfirmedStatusText =
    "Could not confirm the verified email status. Try again.";

// An empty id asks for a first code (start, empty object); any other id for a new one (resend).
boost::asio::awaitable<Result<records::AuthSnapshot>> request_email_verification(std::string challenge_id);

// "Enter the six-digit verification code." unless the id is not empty and the code is exactly six ASCII
// digits (nothing is trimmed), without any request.
boost::asio::awaitable<Result<records::AuthSnapshot>> confirm_email_verification(std::string challenge_id,
                                                                                 std::string code);

// The common core: POSTs `body` to `path` on the session's backend and reads the reply (`verify` for a
// verify request, whose confirmation must echo the session's token).
boost::asio::awaitable<Result<records::AuthSnapshot>> read_verification_response(std::string path,
                                                                                 json::Value body,
                                                                                 AuthSession session,
                                                                                 bool verify);

// `message` when there is one, else "Nuvel returned <status>.".
std::string returned_status_message(const std::optional<std::string>& message, int status);

// "Could not read the verification code details. Try again."
std::string verification_details_error();

}  // namespace nuvel::identity
