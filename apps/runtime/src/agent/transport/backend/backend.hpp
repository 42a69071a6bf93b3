// The runtime's client of the backend's HTTP API: the one shared HTTP client with its fixed time-outs and
// redirect limit, the request URL rules, the two client headers, request identifiers, the texts that
// describe HTTP failures and oversized bodies, redaction of error bodies, and the realtime configuration
// request that every voice attempt makes first. The cloud speech upload uses the same pieces.
//
// The session token never leaves the backend's origin: redirects are followed only as the HTTP client
// allows (the Authorization header is dropped on a redirect to another origin, and a redirect from https
// to http is refused), and error bodies appear in messages only redacted.
//
// Threading: every function may be called from any thread. The shared client lives on a thread of its own
// ("nuvel-http"), built on first use and kept until the process ends; requests are awaited from any
// executor, and cancelling the awaiting coroutine aborts the transfer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent_error.hpp"
#include "agent/transport/realtime_config/realtime_config.hpp"
#include "application/agent_host/agent_host.hpp"
#include "capabilities/http_client.hpp"
#include "capabilities/multipart_form.hpp"
#include "support/program_version.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::backend {

inline constexpr std::string_view kClientVersionHeader = "X-Nuvel-Client-Version";
inline constexpr std::string_view kClientVersionHeaderValue = support::kClientVersionHeader;
inline constexpr std::string_view kRealtimeConfigPath = "/api/realtime/config/";

inline constexpr std::chrono::seconds kConnectTimeout{10};
// Connection, sending and reading the whole reply.
inline constexpr std::chrono::seconds kRequestTimeout{45};
inline constexpr std::uint32_t kMaxRedirects = 2;

inline constexpr std::uint64_t kMaxConfigBodyBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMaxErrorBodyBytes = 64 * 1024;

// The vision image size the session uses when the backend advertises 0, and the most it may ask for.
inline constexpr std::uint64_t kDefaultMaxImageBytes = 1'572'864;
inline constexpr std::uint64_t kMaxImageBytesLimit = 4'194'304;

// The process's shared client, or the error it could not be built with ("HTTP client build failed"),
// which every later call gets again: the client is never rebuilt.
Result<const http::Client*> shared_http_client();

// The request URL of `api_path` under `base_url`: the base trimmed, absolute, without credentials, https
// (or http to localhost, 127.0.0.1 or [::1]); the path without its leading "/" resolved against it, so a
// base path ending in "/" stays in front and a last segment without one is replaced; the base's query and
// fragment are dropped. Errors: "invalid backend base URL: " + the parser's message, "backend base URL must
// not include credentials", "backend base URL must use HTTPS unless it points to localhost", "invalid
// backend API path " + path + ": " + the parser's message.
Result<std::string> endpoint_url(std::string_view base_url, std::string_view api_path);

// The request with "Authorization: Token " + the session token without surrounding white space, and the
// client version header.
http::Request with_client_headers(http::Request request, const agent_host::AgentSettings& settings);

// purpose + "-" + process id + "-" + Unix milliseconds + "-" + a process-wide counter.
std::string client_request_id(std::string_view purpose);

// "timed out", "could not connect", "could not be sent", "returned an unreadable response" or "failed".
std::string_view failure_kind_text(const http::Failure& failure);
// what + " " + the failure kind text.
std::string http_error_text(std::string_view what, const http::Failure& failure);
// The text of a body refused by its cap (a too_large failure): label + " too large: " + length + " bytes > "
// + limit when the announced length alone was over the cap, else label + " exceeded " + limit + " bytes".
std::string body_limit_text(std::string_view label, const http::Failure& too_large);

// The label of a backend reply body refused by its cap, in body_limit_text.
inline constexpr std::string_view kResponseLabel = "backend response";

// 401 and 403: the account's access must be checked again before another request.
bool refuses_account(int status);

// The status code and its standard reason phrase, "404 Not Found".
using http::status_text;

// An error body as it may appear in a message: JSON (decoded leniently as UTF-8) written back compactly
// with every member whose key contains "token", "secret", "api_key" or "authorization" (ASCII case
// ignored) replaced by "<redacted>", at any depth; anything else "<non-json body omitted>".
std::string redacted_error_body(std::string_view body);

// A payload over a local limit before it is uploaded.
struct LocalCapExceeded {
  enum class Kind { audio, image };
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  Kind kind = Kind::audio;

  // "local_audio_cap_exceeded: " (or image) + size + " bytes exceeds local limit of " + limit + " bytes".
  std::string text() const;
};

// The speech upload's file part: "speech.wav", "audio/wav". Error: "invalid STT multipart file metadata: "
// + the error.
Result<http::MultipartPart> stt_file_part(std::string wav_bytes);

// 0 gives kDefaultMaxImageBytes; anything else is bounded above by kMaxImageBytesLimit.
std::uint64_t effective_max_image_bytes(std::uint64_t advertised);

// What a finished configuration request amounts to: the configuration with the effective image size, or
// the attempt's error ("account_access_recheck_required" for 401 and 403, and "PC config rejected: " and
// the status for another 4xx but 429, both final; everything else retryable).
agent::AgentResult<realtime_config::PcConfigResponse> realtime_config_from_reply(
    const http::HttpResult<http::Response>& outcome);

// GET /api/realtime/config/ with the client headers. `settings` must outlive the returned operation.
boost::asio::awaitable<agent::AgentResult<realtime_config::PcConfigResponse>> fetch_realtime_config(
    const agent_host::AgentSettings& settings);

}  // namespace nuvel::runtime::backend
