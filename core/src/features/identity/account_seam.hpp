// The account calls that the shop and the rewards make besides auth::current_session, gathered in one seam
// until the account service provides them under their own names: the account HTTP client (auth::http_client),
// an API path on the session's backend (auth::api_url), the session's request headers, the message of a
// refused reply (auth::backend_error), the mark of a verification-required message on the stored session
// (auth::mark_verification_required) and the account's resources (auth::fetch_account_resources). Every
// function here forwards to, or stands in for, exactly one of those, and goes once they exist.
//
// Threading: the client is created once, by the first caller, and awaited from any executor; the other
// functions may run on any thread (the mark rewrites `auth.json`, blocking on the file system).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "capabilities/http_client.hpp"
#include "desktop_records/account_records.hpp"
#include "features/identity/stored_session.hpp"
#include "support/result.hpp"

namespace nuvel::account_seam {

inline constexpr std::string_view kSessionExpired = "Session expired. Sign in again.";
inline constexpr std::string_view kVerifyEmail = "Verify your email address to continue.";
inline constexpr std::uint64_t kMaxErrorBodyBytes = 65'536;
// Successful account replies are a few KiB; the cap keeps a runaway one from being read whole.
inline constexpr std::uint64_t kMaxReplyBodyBytes = 1024 * 1024;

// The account client, or "auth HTTP client build failed: " + why.
Result<http::Client*> http_client();

// The path resolved against the base URL. Error: "Invalid backend API URL: " + why.
Result<std::string> api_url(std::string_view backend_base_url, std::string_view path);

// `Authorization` ("Token " + the trimmed token) and `X-Nuvel-Client-Version`.
http::Headers session_headers(const auth::AuthSession& session);

// A request of the account client to `url` with the session's headers, the caps above, and a JSON body
// when `body` is not empty.
http::Request session_request(const auth::AuthSession& session, std::string method, std::string url,
                              std::string body = {});

// A reply that was received: a refused reply whose body passed its cap counts as one without a body.
struct ReceivedReply {
  http::Response response;
  bool body_too_large = false;
};
http::HttpResult<ReceivedReply> received(http::HttpResult<http::Response> sent);

// The one message of a refused reply: for a 4xx JSON body the verification text or the body's message,
// otherwise "Nuvel returned <status> <reason>.".
std::string backend_error(const ReceivedReply& reply);

// The text itself; the verification text also marks the stored session of `session` unverified.
std::string mark_verification_required(const auth::AuthSession& session, std::string text);

// The account's gems and energy ("/api/token/tokens/"). Errors: the session's, the client's, "Could not
// load account resources: " + why, "Session expired. Sign in again.", "Could not read account resources: "
// + why, backend_error (marked).
boost::asio::awaitable<Result<records::TokenStateResponse>> fetch_account_resources();

}  // namespace nuvel::account_seam
