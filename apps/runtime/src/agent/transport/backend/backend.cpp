/*
 * Makes requests to the backend and turns their outcomes into values or error texts. The
 * configuration fetch is the full path: it takes the process-wide client, resolves the URL, adds
 * the client headers, awaits the reply and hands the outcome to a separate function that does no
 * I/O. That function judges the status before the body and marks each error as final or retryable.
 * Reply bodies pass through redaction before they enter an error text. The state shared between
 * calls is the client, built on first use, and the counter behind the request identifiers.
 */
#include "agent/transport/backend/backend.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url.hpp>
#include <optional>
#include <thread>

#include "desktop_records/event_variants.hpp"
#include "features/identity/backend_url.hpp"
#include "support/json.hpp"
#include "support/named_thread.hpp"
#include "support/time_format.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::backend {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

constexpr std::string_view kConfigRequestLabel = "PC config request";
constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kNonJsonBody = "<non-json body omitted>";
// Linux keeps at most 15 bytes of a thread name.
constexpr util::ThreadName kHttpThreadName{"nuvel-http"};

// The shared client, made once for the process.
struct SharedClient {
  // Null exactly when the build failed; error then holds the text that callers receive.
  http::Client* client = nullptr;
  std::string error;
};

// The object is allocated and never deleted, so the pointers handed out stay valid until the
// process ends, with no destructor running during static teardown.
SharedClient* build_shared_client() {
  auto* shared = new SharedClient;
  auto started = http::start_process_client(kHttpThreadName);
  if (!started) {
    shared->error = "HTTP client build " + std::string(failure_kind_text(started.error()));
    return shared;
  }
  shared->client = *started;
  return shared;
}

// Matches by substring after ASCII lower-casing, so "Access_Token" and "token_expiry" both count
// as secret.
bool key_is_secret(std::string_view key) {
  const std::string lower = util::to_lower_ascii(key);
  for (std::string_view word : {"token", "secret", "api_key", "authorization"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Works in place and depth first. A secret key loses its whole value, even an object or array, so
// nothing nested below it needs a visit; scalars under other keys stay as they are.
void redact(json::Value& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.as_object()) {
      if (key_is_secret(key)) {
        member = json::Value(kRedacted);
      } else {
        redact(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) redact(element);
  }
}

// A client error that trying again cannot mend; 429 asks exactly for trying again later.
bool rejects_request(int status) { return status >= 400 && status <= 499 && status != 429; }

agent::AgentError final_error(std::string message) { return {std::move(message), false}; }
agent::AgentError retryable_error(std::string message) { return {std::move(message), true}; }

// The answers that end the attempt whatever the body held, so the body is never looked at.
std::optional<agent::AgentError> refusal_of(int status) {
  // Must come before the general 4xx test, which also covers 401 and 403 and would replace the
  // recheck text that callers look for with an ordinary rejection. A 404 passes this line and ends
  // below as "PC config rejected: 404 Not Found"; 429 and 503 give nothing.
  if (refuses_account(status)) return final_error(std::string(agent::kAccountRecheckRequired));
  if (rejects_request(status)) return final_error("PC config rejected: " + status_text(status));
  return std::nullopt;
}

}  // namespace

Result<const http::Client*> shared_http_client() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the others wait for it. A failed build is kept as well.
  static SharedClient* const shared = build_shared_client();
  if (!shared->client) return fail(shared->error);
  return shared->client;
}

Result<std::string> endpoint_url(std::string_view base_url, std::string_view api_path) {
  const std::string_view trimmed = util::trim_unicode_whitespace(base_url);
  // Parses an absolute URI, so a base without a scheme fails here. The result is a view into
  // base_url, which must therefore stay alive until the resolved copy is made.
  auto parsed = urls::parse_uri(trimmed);
  if (!parsed) return fail("invalid backend base URL: " + parsed.error().message());
  const urls::url_view& base = *parsed;
  if (!base.encoded_user().empty() || base.has_password())
    return fail("backend base URL must not include credentials");
  const std::string scheme = util::to_lower_ascii(base.scheme());
  // Plain http is allowed for this machine alone, because the session token travels in a header of
  // these requests.
  const bool loopback_http =
      scheme == "http" && identity::is_local_host_name(util::to_lower_ascii(base.encoded_host()));
  if (scheme != "https" && !loopback_http)
    return fail("backend base URL must use HTTPS unless it points to localhost");

  // All leading slashes go, not just one: a single slash would discard the base path, and a double
  // slash would be read as the start of a new host. With base path "/app/" the path "/api/x/"
  // resolves to "/app/api/x/"; with "/app" it resolves to "/api/x/".
  std::string_view relative = api_path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  auto reference = urls::parse_relative_ref(relative);
  if (!reference)
    return fail("invalid backend API path " + std::string(api_path) + ": " + reference.error().message());
  urls::url resolved;
  if (auto done = urls::resolve(base, *reference, resolved); !done)
    return fail("invalid backend API path " + std::string(api_path) + ": " + done.error().message());
  return std::string(resolved.buffer());
}

http::Request with_client_headers(http::Request request, const agent_host::AgentSettings& settings) {
  // Trimming keeps a stray line break or space around the stored token out of the header value.
  request.set_header("Authorization",
                     "Token " + std::string(util::trim_unicode_whitespace(settings.session_token)));
  request.set_header(kClientVersionHeader, kClientVersionHeaderValue);
  return request;
}

std::string client_request_id(std::string_view purpose) {
  // The process ID separates processes, the time separates runs that reuse an ID, and the counter
  // separates calls within one millisecond. The first call for "stt" in process 4321 could give
  // "stt-4321-1700000000000-0".
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t number = counter.fetch_add(1);
  return std::string(purpose) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(util::saturate_u64(util::now_unix_ms())) + "-" + std::to_string(number);
}

std::string_view failure_kind_text(const http::Failure& failure) {
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // that has no text yet.
  switch (failure.kind) {
    case http::FailureKind::timeout:
      return "timed out";
    case http::FailureKind::connect:
    case http::FailureKind::tls:
      return "could not connect";
    case http::FailureKind::send:
      return "could not be sent";
    case http::FailureKind::receive:
    case http::FailureKind::protocol:
    case http::FailureKind::too_large:
      return "returned an unreadable response";
    case http::FailureKind::invalid_request:
    case http::FailureKind::redirect:
    case http::FailureKind::refused:
    case http::FailureKind::cancelled:
    case http::FailureKind::other:
      break;
  }
  return "failed";
}

std::string http_error_text(std::string_view what, const http::Failure& failure) {
  return std::string(what) + " " + std::string(failure_kind_text(failure));
}

std::string body_limit_text(std::string_view label, const http::Failure& too_large) {
  const std::string limit = std::to_string(too_large.limit_bytes);
  // The announced length is optional, since a body may pass the cap without having declared its
  // size. A limit of 65536 gives "too large: 70000 bytes > 65536" with an announced length and
  // "exceeded 65536 bytes" without one.
  if (too_large.announced_bytes)
    return std::string(label) + " too large: " + std::to_string(*too_large.announced_bytes) + " bytes > " +
           limit;
  return std::string(label) + " exceeded " + limit + " bytes";
}

bool refuses_account(int status) { return status == 401 || status == 403; }

std::string redacted_error_body(std::string_view body) {
  // Invalid UTF-8 is replaced before parsing, so a few bad bytes do not by themselves hide an
  // otherwise readable JSON error.
  auto parsed = json::parse(records::utf8_lossy(body));
  if (!parsed) return std::string(kNonJsonBody);
  redact(*parsed);
  return json::to_compact(*parsed);
}

std::string LocalCapExceeded::text() const {
  const std::string_view code = kind == Kind::audio ? "local_audio_cap_exceeded" : "local_image_cap_exceeded";
  return std::string(code) + ": " + std::to_string(size) + " bytes exceeds local limit of " +
         std::to_string(limit) + " bytes";
}

Result<http::MultipartPart> stt_file_part(std::string wav_bytes) {
  auto part = http::file_part(std::move(wav_bytes), "speech.wav", "audio/wav");
  if (!part) return fail("invalid STT multipart file metadata: " + part.error().message);
  return part;
}

std::uint64_t effective_max_image_bytes(std::uint64_t advertised) {
  if (advertised == 0) return kDefaultMaxImageBytes;
  // There is no lower bound apart from zero: 500 stays 500, while 8000000 becomes 4194304.
  return std::min(advertised, kMaxImageBytesLimit);
}

agent::AgentResult<realtime_config::PcConfigResponse> realtime_config_from_reply(
    const http::HttpResult<http::Response>& outcome) {
  if (!outcome) {
    const http::Failure& failure = outcome.error();
    if (failure.kind != http::FailureKind::too_large)
      return retryable_error(http_error_text(kConfigRequestLabel, failure));
    // The client refuses an oversized body while reading it; the status it came with still decides first.
    if (auto refused = refusal_of(failure.status)) return *refused;
    return retryable_error(body_limit_text(kResponseLabel, failure));
  }
  const http::Response& response = *outcome;
  if (auto refused = refusal_of(response.status)) return *refused;
  // What reaches this point outside 2xx is chiefly 429, 5xx and redirects that were not followed,
  // all worth another attempt.
  if (response.status < 200 || response.status > 299) {
    return retryable_error("backend returned " + status_text(response.status) + ": " +
                           redacted_error_body(response.body));
  }
  // A 2xx body that cannot be read is retryable too, and its redacted form is added to the message
  // for diagnosis.
  auto config = realtime_config::PcConfigResponse::deserialize(response.body);
  if (!config) {
    return retryable_error("backend JSON parse failed: " + config.error().message +
                           "; body=" + redacted_error_body(response.body));
  }
  // Replaces the advertised size, so later users of the configuration need not handle zero or an
  // excessive value.
  config->max_image_bytes = effective_max_image_bytes(config->max_image_bytes);
  return std::move(*config);
}

asio::awaitable<agent::AgentResult<realtime_config::PcConfigResponse>> fetch_realtime_config(
    const agent_host::AgentSettings& settings) {
  auto client = shared_http_client();
  // Failures before sending are reported as retryable as well, even though the client error stays
  // the same for the life of the process.
  if (!client) co_return retryable_error(client.error().message);
  auto url = endpoint_url(settings.backend_base_url, kRealtimeConfigPath);
  if (!url) co_return retryable_error(url.error().message);

  http::Request request;
  request.method = "GET";
  request.url = std::move(*url);
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_body_bytes = kMaxConfigBodyBytes;
  request.max_error_body_bytes = kMaxErrorBodyBytes;
  request.redirects = http::RedirectPolicy::limited(kMaxRedirects);
  request = with_client_headers(std::move(request), settings);

  // The request is moved into the send, so it must be complete here, headers included.
  auto outcome = co_await (*client)->send(std::move(request));
  co_return realtime_config_from_reply(outcome);
}

}  // namespace nuvel::runtime::backend
