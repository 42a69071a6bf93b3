/*
 * Uploads one recorded utterance and returns its transcript, trying again when the reply or the
 * transfer failure suggests that this may help. The size cap, client, URL and request identifier
 * are settled once before the loop; the form and request are rebuilt for each attempt. Within an
 * attempt, the retry test comes first, then the account refusal, and only then is the body read or
 * a failure text made. The wait between attempts is passed in by the caller.
 */
#include "agent/transport/backend/speech_transcription.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent_error.hpp"
#include "agent/transport/backend/backend.hpp"
#include "agent/transport/realtime_config/realtime_config.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::backend {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUploadLabel = "PC STT upload";

// Other 4xx answers would repeat for the same request, so they end the upload at once.
bool asks_for_retry(int status) { return status == 429 || (status >= 500 && status <= 599); }

// No reply came back, and trying again may help. A request that could not be built, and a redirect the
// client refused, would fail the same way again.
bool retryable_transfer_failure(http::FailureKind kind) { return http::no_reply_arrived(kind); }

// Expects a reply that needs no further retry and is not an account refusal, because it turns
// every status outside 2xx into a plain failure text.
Result<std::string> transcript_of(const http::Response& response) {
  if (response.status < 200 || response.status > 299) {
    return fail("backend returned " + status_text(response.status) + ": " +
                redacted_error_body(response.body));
  }
  auto reply = realtime_config::PcSttResponse::deserialize(response.body);
  if (!reply) {
    return fail("backend JSON parse failed: " + reply.error().message +
                "; body=" + redacted_error_body(response.body));
  }
  return std::move(reply->content);
}

http::Request upload_request(const std::string& url, const std::string& request_id,
                             const agent_host::AgentSettings& settings) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_body_bytes = kMaxSpeechReplyBytes;
  request.max_error_body_bytes = kMaxSpeechErrorReplyBytes;
  request.redirects = http::RedirectPolicy::limited(kMaxRedirects);
  request = with_client_headers(std::move(request), settings);
  request.set_header("Idempotency-Key", request_id);
  return request;
}

}  // namespace

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  // The timer lives in the coroutine frame and so outlasts the wait. Cancelling the wait surfaces
  // as an exception, because use_awaitable throws on error.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<std::string>> transcribe_speech(const std::string& wav,
                                                       const agent_host::AgentSettings& settings,
                                                       RetryWait wait) {
  if (wav.size() > kMaxSpeechWavBytes) {
    co_return fail(LocalCapExceeded{wav.size(), kMaxSpeechWavBytes, LocalCapExceeded::Kind::audio}.text());
  }
  NUVEL_CO_TRY(client, shared_http_client());
  NUVEL_CO_TRY(url, endpoint_url(settings.backend_base_url, kSpeechTranscriptionsPath));
  // Made once, outside the loop, so all attempts carry the same identifier and the backend can
  // recognise a repeat of an upload it already handled.
  const std::string request_id = client_request_id(kSpeechRequestIdPurpose);

  for (int attempt = 1;; ++attempt) {
    // Also guards the delay table, which has two entries for three attempts: attempt 1 waits 250
    // ms, attempt 2 waits 500 ms, and attempt 3 must not index it.
    const bool last_attempt = attempt == kSpeechUploadAttempts;
    // The WAV is copied for each attempt, because the part takes ownership of its bytes and the
    // send consumes the request.
    NUVEL_CO_TRY(part, stt_file_part(wav));
    http::Request request = upload_request(url, request_id, settings);
    http::MultipartForm form;
    form.add_part("file", part);
    form.add_text("language", settings.language);
    form.add_text("client_request_id", request_id);
    std::move(form).attach_to(request);

    auto outcome = co_await client->send(std::move(request));
    if (outcome) {
      const int status = outcome->status;
      // On the last attempt a 429 or 5xx falls through and becomes the "backend returned" text.
      if (asks_for_retry(status) && !last_attempt) {
        co_await wait(kSpeechRetryDelays[attempt - 1]);
        continue;
      }
      if (refuses_account(status)) co_return fail(std::string(agent::kAccountRecheckRequired));
      co_return transcript_of(*outcome);
    }
    const http::Failure& failure = outcome.error();
    if (failure.kind == http::FailureKind::too_large) {
      // The reply's status still decides first; only its body was refused.
      if (asks_for_retry(failure.status) && !last_attempt) {
        co_await wait(kSpeechRetryDelays[attempt - 1]);
        continue;
      }
      if (refuses_account(failure.status)) co_return fail(std::string(agent::kAccountRecheckRequired));
      co_return fail(body_limit_text(kResponseLabel, failure));
    }
    if (retryable_transfer_failure(failure.kind) && !last_attempt) {
      co_await wait(kSpeechRetryDelays[attempt - 1]);
      continue;
    }
    co_return fail(http_error_text(kUploadLabel, failure));
  }
}

}  // namespace nuvel::runtime::backend
