// The backend's speech-to-text endpoint: one utterance as a WAV file in a multipart form, up to three
// attempts that share one idempotency key, and the reply's transcript. Japanese speech goes this way
// instead of through the local recogniser.
//
// The session token travels only in the Authorization header of the shared client's requests (redirects
// to another origin drop it); error bodies reach the texts only redacted.
//
// Threading: transcribe_speech is a coroutine for the agent thread's runtime; it never blocks the thread
// (the waits between attempts are timers). The references passed in must stay valid until it completes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "application/agent_host/agent_host.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::backend {

inline constexpr std::string_view kSpeechTranscriptionsPath = "/api/speech/transcriptions/";
inline constexpr std::uint64_t kMaxSpeechWavBytes = 4'194'304;
inline constexpr std::uint64_t kMaxSpeechReplyBytes = 2'097'152;
inline constexpr std::uint64_t kMaxSpeechErrorReplyBytes = 65'536;
inline constexpr int kSpeechUploadAttempts = 3;
// The waits after the first and the second attempt.
inline constexpr std::chrono::milliseconds kSpeechRetryDelays[] = {std::chrono::milliseconds(250),
                                                                   std::chrono::milliseconds(500)};
inline constexpr std::string_view kSpeechRequestIdPurpose = "stt";

// The transcript of the WAV exactly as the backend gave it ("content"), or the failure's text:
//   "local_audio_cap_exceeded: <n> bytes exceeds local limit of 4194304 bytes" (nothing is sent);
//   the shared client's or endpoint_url's error; "invalid STT multipart file metadata: ...";
//   "PC STT upload <description>" when no reply came (connection, time-out and transfer failures are
//   tried again, a refused request or redirect is not);
//   "account_access_recheck_required" for 401 and 403, at once;
//   "backend response too large: <n> bytes > <limit>" or "backend response exceeded <limit> bytes";
//   "backend returned <status>: <redacted body>" for any other status outside 2xx (429 and 5xx after
//   the third attempt);
//   "backend JSON parse failed: <message>; body=<redacted body>" for a 2xx reply without a transcript.
// Each attempt posts "file" (speech.wav, audio/wav), "language" (the configured text) and
// "client_request_id", with the same id as the "Idempotency-Key" header.
// The wait between two attempts; tests pass one that notes the asked delay instead of sleeping through it.
using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

boost::asio::awaitable<Result<std::string>> transcribe_speech(const std::string& wav,
                                                              const agent_host::AgentSettings& settings,
                                                              RetryWait wait = sleep_for);

}  // namespace nuvel::runtime::backend
