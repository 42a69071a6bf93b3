// The shared HTTP clients of the desktop's backend calls and the one way every account, shop and rewards
// call reads a failed reply. Each client is a process client (capabilities/http_client.hpp) made on first
// use under a once-only initialisation: several threads asking at once share the one build, and a build
// failure is the answer for the life of the process. The time-outs and redirect rule of each client are
// the requests' own settings (account_request sets the account client's).
//
// Failed replies: a call reads the body of a non-2xx reply under kMaxErrorBodyBytes (the client refuses a
// longer one, which becomes a reply whose body could not be read, not a failure of the call);
// read_error_body gives the body's text or why it cannot be read, and backend_error the one message the
// user sees. The shop, rewards and verification calls use both.
//
// Threading: the clients are shared by every thread; the functions are stateless and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/http_client.hpp"
#include "features/identity/stored_session.hpp"
#include "support/result.hpp"

namespace nuvel::identity {

inline constexpr std::string_view kClientVersionHeaderName = "X-Nuvel-Client-Version";
inline constexpr std::string_view kClientVersionHeaderValue = "desktop/2.0.0";
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
// Error bodies, and every body of the registration and verification replies.
inline constexpr std::uint64_t kMaxErrorBodyBytes = 65'536;
// Successful replies of the token, account, resources, deletion, owned-items, purchase and rewards calls;
// a longer one fails the call rather than being read without end.
inline constexpr std::uint64_t kMaxReplyBodyBytes = 1024 * 1024;
// Redirects the account client follows; the session token only ever goes to the backend's own origin over
// https (the client's redirect rule).
inline constexpr std::uint32_t kMaxRedirects = 5;

// The account client: account, verification, resources, shop purchases, rewards and the character name
// directory. Error: "auth HTTP client build failed: " + the builder's text.
Result<http::Client*> http_client();

// A request on the account client's settings: `method` to `url` with the client-version header, the two
// time-outs, the body caps above and the redirect rule. No Authorization header.
http::Request account_request(std::string method, std::string url);
// The same with Authorization: "Token " + the session token trimmed.
http::Request session_request(std::string method, std::string url, const AuthSession& session);
// Attaches a JSON body (and its content type).
void attach_json(http::Request& request, std::string body);

// What came back from the backend: a response, or a non-2xx reply whose body the client refused
// (`body_failure` holds why; the response has the status and an empty body).
struct ReceivedReply {
  http::Response response;
  std::optional<http::Failure> body_failure;

  int status() const { return response.status; }
};

// Turns the outcome of Client::send into a received reply; every failure other than a refused error body
// stays a failure (connection, time-out, a 2xx body over its cap, ...).
http::HttpResult<ReceivedReply> received(http::HttpResult<http::Response> sent);
// The same for calls that read every reply under the error bodies' cap (registration, verification): a
// refused body of any status is a received reply.
http::HttpResult<ReceivedReply> received_any(http::HttpResult<http::Response> sent);

// The body of `reply` as text, invalid UTF-8 replaced by U+FFFD. Errors:
//   "auth error body too large: " + the announced length + " bytes"
//   "auth error body exceeded " + `limit` + " bytes"
//   "auth error body read failed: " + the transport's text
Result<std::string> read_error_body(const ReceivedReply& reply, std::uint64_t limit);

// The message of a failed reply: for a 4xx whose body (read under kMaxErrorBodyBytes; an unreadable body
// counts as empty) is JSON, "Verify your email address to continue." when it demands verification, else
// the message field_error_message finds; otherwise "Nuvel returned " + status + " " + reason + ".".
std::string backend_error(const ReceivedReply& reply);

// "Nuvel returned " + status text + ".".
std::string status_message(int status);

// The shop catalog client; the catalog download sets its own redirect rule per request. Error:
// "shop HTTP client build failed: " + the builder's text.
Result<http::Client*> shop_http_client();

}  // namespace nuvel::identity
