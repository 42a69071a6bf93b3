/*
 * Checks the WAV encoder byte by byte, then drives the speech upload against a local backend that
 * plays back queued replies and records the requests it gets. A test queues replies with reply(),
 * runs the upload coroutine to its end, and inspects the returned text or error together with the
 * recorded requests. Replies have to be queued before the upload that uses them. The settings must
 * point at the current backend, so fresh_backend() replaces both together. After each fixture test
 * the captured log is searched for the session token.
 */
#include "agent/transport/backend/speech_transcription.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agent/speech/local_speech/cloud_stt.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::backend {
namespace {

using nuvel::testing::RecordedRequest;
using nuvel::testing::ScriptedReply;
using nuvel::testing::TestBackend;
using test_support::run_coroutine;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::string_view kToken = "stt-session-token-42";

// Assembles a little-endian value from its highest byte down: 24 7D 00 00 gives 0x7D24, or 32036.
// The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the upper
// bits. The string must hold four bytes from offset on.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Both bytes are promoted to int for the shift and the OR, hence the narrowing cast around the
// result.
std::uint16_t u16_at(const std::string& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

TEST(EncodeWav, WritesTheRiffHeaderAndLittleEndianSamples) {
  // One second is 16000 samples of 2 bytes, so 32000 bytes of data follow a 44-byte header. The
  // RIFF size at offset 4 leaves out the first 8 bytes: 32044 - 8 = 32036.
  auto one_second = local_speech::encode_wav(std::vector<std::int16_t>(16000, 0), 16000);
  ASSERT_TRUE(one_second);
  EXPECT_EQ(one_second->size(), 32044u);
  EXPECT_EQ(one_second->substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(*one_second, 4), 32036u);
  EXPECT_EQ(one_second->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(*one_second, 16), 16u);
  // Format 1 is uncompressed PCM; the next field is the channel count.
  EXPECT_EQ(u16_at(*one_second, 20), 1u);
  EXPECT_EQ(u16_at(*one_second, 22), 1u);
  EXPECT_EQ(u32_at(*one_second, 24), 16000u);
  // Bytes per second are 16000 samples x 1 channel x 2 bytes. The two fields after it are the
  // bytes per sample frame and the bits per sample.
  EXPECT_EQ(u32_at(*one_second, 28), 32000u);
  EXPECT_EQ(u16_at(*one_second, 32), 2u);
  EXPECT_EQ(u16_at(*one_second, 34), 16u);
  EXPECT_EQ(one_second->substr(36, 4), "data");
  EXPECT_EQ(u32_at(*one_second, 40), 32000u);

  // No samples is valid input and gives the bare header, with a data size of 0 and a RIFF size of
  // 44 - 8 = 36.
  auto empty = local_speech::encode_wav({}, 16000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 44u);
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(u32_at(*empty, 40), 0u);

  const std::vector<std::int16_t> samples = {1, -2, 32767, -32768};
  auto small = local_speech::encode_wav(samples, 16000);
  ASSERT_TRUE(small);
  // The explicit length of 8 is needed because the expected bytes contain zeros, at which a plain
  // C string would end. In two's complement -2 is FFFE, stored as fe ff, and -32768 is 8000,
  // stored as 00 80.
  EXPECT_EQ(small->substr(44), std::string("\x01\x00\xfe\xff\xff\x7f\x00\x80", 8));
}

// One part of a multipart body: its header lines and its content.
struct FormPart {
  // Lines are joined by CRLF, without the blank line that ends them.
  std::string headers;
  std::string content;
};

// Takes the boundary from the Content-Type header and cuts the body at each delimiter. The
// boundary is read as everything after "boundary=", so it must be unquoted and the last parameter.
// A missing boundary or a part that is cut short gives an empty list, which the callers' size
// checks then catch.
std::vector<FormPart> form_parts(const RecordedRequest& request) {
  const std::string content_type(request.header("content-type").value_or(""));
  const std::string marker = "boundary=";
  const auto at = content_type.find(marker);
  if (at == std::string::npos) return {};
  const std::string delimiter = "--" + content_type.substr(at + marker.size());
  std::vector<FormPart> parts;
  std::size_t pos = request.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // The closing delimiter is the ordinary one followed by two more dashes.
    if (request.body.compare(pos, 2, "--") == 0) break;
    const std::size_t header_end = request.body.find("\r\n\r\n", pos);
    // If no header end was found, this search starts at npos and finds nothing either, so one
    // check covers both.
    const std::size_t next = request.body.find("\r\n" + delimiter, header_end);
    if (header_end == std::string::npos || next == std::string::npos) return {};
    // Skips the 2 bytes of CRLF after the delimiter, and the 4 bytes of the blank line between
    // headers and content. The CRLF before the next delimiter belongs to the delimiter, not to the
    // content.
    parts.push_back({request.body.substr(pos + 2, header_end - pos - 2),
                     request.body.substr(header_end + 4, next - header_end - 4)});
    pos = request.body.find(delimiter, next);
  }
  return parts;
}

class SpeechUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_backend();
    settings_.session_token = std::string(kToken);
    settings_.language = "JA";
    // Trace level lets even the most detailed lines reach the capture, so the token check in
    // TearDown covers them.
    logging::install_logger(log_, logging::LogLevel::trace);
  }

  // Dropping the old backend also drops its recorded requests and any unused replies, so
  // table-driven tests call this for each case to count requests from zero.
  void fresh_backend() {
    auto backend = TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    settings_.backend_base_url = backend_->origin();
  }

  void TearDown() override {
    // The capture is detached before its lines are read.
    logging::install_logger(nullptr, logging::LogLevel::off);
    for (const auto& line : log_->target_lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
  }

  // Replies queued for the same path are served in the order they were added. A chunked reply
  // carries no Content-Length, so the client learns its size only by reading it.
  void reply(unsigned status, std::string body, bool chunked = false) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.chunked = chunked;
    r.headers = {{"Content-Type", "application/json"}};
    backend_->add_reply("POST", kSpeechTranscriptionsPath, std::move(r));
  }

  // There are two layers of result: the outer one is empty if the coroutine did not finish, the
  // inner one is the upload's own text or error.
  Result<std::string> upload(const std::string& wav) {
    auto outcome = run_coroutine(transcribe_speech(wav, settings_));
    if (!outcome) return fail("test gave up");
    return std::move(*outcome);
  }

  std::unique_ptr<TestBackend> backend_;
  agent_host::AgentSettings settings_;
  std::shared_ptr<nuvel::testing::LogCapture> log_ = std::make_shared<nuvel::testing::LogCapture>();
};

TEST_F(SpeechUpload, PostsTheWavLanguageAndRequestIdAsAForm) {
  reply(200, R"({"content":"  konnichiwa  ","extra":1})");
  auto wav = local_speech::encode_wav(std::vector<std::int16_t>{1, 2, 3}, 16000);
  ASSERT_TRUE(wav);
  auto text = upload(*wav);
  ASSERT_TRUE(text) << text.error().message;
  // The transcript comes back as the backend wrote it; trimming is the worker's.
  EXPECT_EQ(*text, "  konnichiwa  ");

  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/speech/transcriptions/");
  EXPECT_EQ(request.header("authorization"), "Token " + std::string(kToken));
  EXPECT_EQ(request.header("x-nuvel-client-version"), "desktop/2.0.0");
  // Only the prefix with the process id is fixed. The whole key is compared below with the
  // client_request_id form field, which must repeat it.
  const std::string key(request.header("idempotency-key").value_or(""));
  EXPECT_THAT(key, StartsWith("stt-" + std::to_string(::getpid()) + "-"));
  EXPECT_THAT(std::string(request.header("content-type").value_or("")),
              StartsWith("multipart/form-data; boundary="));

  const auto parts = form_parts(request);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(
      parts[0].headers,
      "Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\nContent-Type: audio/wav");
  EXPECT_EQ(parts[0].content, *wav);
  EXPECT_EQ(parts[1].headers, "Content-Disposition: form-data; name=\"language\"");
  EXPECT_EQ(parts[1].content, "JA");
  EXPECT_EQ(parts[2].headers, "Content-Disposition: form-data; name=\"client_request_id\"");
  EXPECT_EQ(parts[2].content, key);
}

TEST_F(SpeechUpload, RetriesBusyAndFailingStatusesWithTheSameKey) {
  reply(503, R"({"detail":"busy"})");
  reply(429, R"({"detail":"slow down"})");
  reply(200, R"({"content":"third time"})");
  auto text = upload("wav");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "third time");
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto key = requests[0].header("idempotency-key");
  // Two absent headers would compare equal in the loop, so the key must first be shown to exist.
  ASSERT_TRUE(key);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("idempotency-key"), key);
    const auto parts = form_parts(request);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].content, *key);
  }
}

TEST_F(SpeechUpload, WaitsAQuarterAndThenHalfASecondBetweenTheAttempts) {
  struct Case {
    const char* name;
    std::vector<unsigned> statuses;
    std::vector<std::chrono::milliseconds> waits;
  };
  // A wait comes before each retry, so a case has one wait fewer than it has statuses. The third
  // attempt is the last, whatever its status.
  const std::vector<Case> cases = {
      {"two busy replies, then the transcript", {503, 429, 200}, {250ms, 500ms}},
      {"three failing replies: no wait after the last", {500, 502, 503}, {250ms, 500ms}},
      {"one busy reply", {503, 200}, {250ms}},
      {"a refused request is not waited for", {400}, {}},
  };
  for (const Case& c : cases) {
    fresh_backend();
    for (unsigned status : c.statuses) reply(status, status == 200 ? R"({"content":"ok"})" : "{}");
    std::vector<std::chrono::milliseconds> waits;
    // Stands in for the real delay: it records the requested duration and returns at once, so the
    // test does not sleep.
    auto note_wait = [&waits](std::chrono::milliseconds delay) -> asio::awaitable<void> {
      waits.push_back(delay);
      co_return;
    };
    auto outcome = run_coroutine(transcribe_speech("wav", settings_, note_wait));
    // Checks only that the coroutine finished; two of the cases rightly end in an upload error.
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(backend_->requests().size(), c.statuses.size()) << c.name;
  }
}

TEST_F(SpeechUpload, MapsFinalRepliesToTheirTexts) {
  // An empty error marks the case whose message is checked only by its start and end, leaving the
  // JSON parser's own wording open. The expected bodies have their keys in alphabetical order, not
  // in the order sent: "detail" goes out first but is shown after "api_key". Redaction also
  // reaches objects nested inside arrays.
  const struct {
    const char* name;
    std::vector<std::pair<unsigned, std::string>> replies;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"three 503s give the third body, redacted",
       {{503, "{}"}, {503, "{}"}, {503, R"({"detail":"down","api_key":"k"})"}},
       R"(backend returned 503 Service Unavailable: {"api_key":"<redacted>","detail":"down"})",
       3},
      {"401 at once", {{401, "{}"}}, "account_access_recheck_required", 1},
      {"403 on the second attempt", {{500, "{}"}, {403, "{}"}}, "account_access_recheck_required", 2},
      {"400 is not retried and its token is redacted",
       {{400, R"({"error":"bad","token":"t-1","nested":[{"Authorization":"x"}]})"}},
       R"(backend returned 400 Bad Request: {"error":"bad","nested":[{"Authorization":"<redacted>"}],"token":"<redacted>"})",
       1},
      {"a status without a phrase",
       {{499, "not json"}},
       "backend returned 499 <unknown status code>: <non-json body omitted>",
       1},
      {"2xx without content", {{200, R"({"text":"x"})"}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_backend();
    for (const auto& [status, body] : c.replies) reply(status, body);
    auto text = upload("wav");
    ASSERT_FALSE(text);
    if (c.error.empty()) {
      EXPECT_THAT(text.error().message, StartsWith("backend JSON parse failed: "));
      EXPECT_THAT(text.error().message, EndsWith(R"(; body={"text":"x"})"));
    } else {
      EXPECT_EQ(text.error().message, c.error);
    }
    EXPECT_EQ(backend_->requests().size(), c.requests);
  }
}

// Successful and error bodies have separate caps, 2 MiB and 64 KiB. The first reply announces its
// length, so the error can name the full size.
TEST_F(SpeechUpload, CapsTheReplyBodies) {
  reply(200, std::string(3'000'000, ' '));
  auto announced = upload("wav");
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message, "backend response too large: 3000000 bytes > 2097152");

  // One byte over the cap, with no length announced: the excess shows up only while reading, so
  // the message names the cap but no total.
  reply(404, std::string(65'537, 'x'), /*chunked=*/true);
  auto streamed = upload("wav");
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, "backend response exceeded 65536 bytes");

  // An error body of exactly the cap is read and shown (as not JSON).
  reply(404, std::string(65'536, 'x'));
  auto at_cap = upload("wav");
  ASSERT_FALSE(at_cap);
  EXPECT_EQ(at_cap.error().message, "backend returned 404 Not Found: <non-json body omitted>");
}

TEST_F(SpeechUpload, RefusesAWavOverFourMebibytesBeforeSending) {
  // 2097131 samples x 2 bytes + 44 bytes of header = 4194306. A sample is 2 bytes, so this is the
  // smallest WAV above the limit; one sample fewer lands exactly on it and must be sent.
  auto over = local_speech::encode_wav(std::vector<std::int16_t>(2'097'131, 0), 16000);
  ASSERT_TRUE(over);
  auto refused = upload(*over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "local_audio_cap_exceeded: 4194306 bytes exceeds local limit of 4194304 bytes");
  EXPECT_TRUE(backend_->requests().empty());

  reply(200, R"({"content":"ok"})");
  auto at_cap = local_speech::encode_wav(std::vector<std::int16_t>(2'097'130, 0), 16000);
  ASSERT_TRUE(at_cap);
  ASSERT_EQ(at_cap->size(), 4'194'304u);
  auto sent = upload(*at_cap);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, "ok");
}

TEST_F(SpeechUpload, GivesUpOnARefusedConnectionAfterThreeAttempts) {
  // A port that was just open and is now closed refuses connections.
  const std::string origin = backend_->origin();
  backend_.reset();
  settings_.backend_base_url = origin;
  auto refused = upload("wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "PC STT upload could not connect");
}

TEST_F(SpeechUpload, NamesAnUnusableBaseUrl) {
  // Plain HTTP to a host other than localhost is refused, and the reason comes back as an ordinary
  // error result.
  settings_.backend_base_url = "http://example.com/";
  auto refused = upload("wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "backend base URL must use HTTPS unless it points to localhost");
}

}  // namespace
}  // namespace nuvel::runtime::backend
