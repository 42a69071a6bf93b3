/*
 * Exercises the backend client from its pure helpers up to a whole configuration fetch over HTTP.
 * The helper tests are tables of inputs and exact results: URL joining, error body redaction,
 * status texts, size limits. The fetch tests each start a scripted TestBackend, point fresh
 * settings at its origin, run the coroutine to its end, and then compare both the result and the
 * requests the server recorded. Errors are compared as a pair of text and retry flag, so a changed
 * wording fails as surely as a changed flag.
 */
#include "agent/transport/backend/backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/run_coroutine.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::runtime::backend {
namespace {

using nuvel::testing::ScriptedReply;
using nuvel::testing::TestBackend;
using test_support::run_coroutine;

// The max_image_bytes of 0 matters: a fetch that returned it unchanged would fail the effective
// size check. The text must also stay shorter than kMaxConfigBodyBytes, because the size limit
// cases pad it with the difference.
constexpr std::string_view kConfig =
    R"({"api_version":"1","default_character":"zo_ruda","default_language":"en","max_image_bytes":0,)"
    R"("voice_socket_path":"/ws/voice/","voice_protocol_version":1,)"
    R"("features":{"streamed_text":true,"streamed_pcm":true}})";

// Returns null after a recorded failure, since a fatal gtest assertion cannot be used in a
// function that returns a value. Callers therefore assert the pointer before they use it.
std::unique_ptr<TestBackend> start_backend() {
  auto backend = TestBackend::start();
  EXPECT_TRUE(backend) << backend.error().message;
  return backend ? std::move(*backend) : nullptr;
}

using testing::scripted_reply;

agent_host::AgentSettings settings_for(const std::string& base_url) {
  agent_host::AgentSettings settings;
  settings.backend_base_url = base_url;
  settings.session_token = " session-token-1\n";  // sent without the white space around it
  return settings;
}

// An empty outcome from the runner becomes an error with a text of its own, which equals none of
// the texts expected below, so a fetch that never finished cannot pass for one that failed as
// intended.
agent::AgentResult<realtime_config::PcConfigResponse> fetch(const agent_host::AgentSettings& settings) {
  auto outcome = run_coroutine(fetch_realtime_config(settings));
  if (!outcome) return agent::AgentError{"test gave up", true};
  return std::move(*outcome);
}

// The path loses its leading slashes and is then resolved as a relative reference. That is why the
// slash at the end of the base decides: "/v1/" keeps its segment and gives "/v1/api/...", while
// "/v1" has its last segment replaced and gives "/api/...".
TEST(BackendEndpointUrl, ResolvesTheApiPathUnderTheBaseUrl) {
  const struct {
    const char* name;
    std::string base;
    std::string path;
    std::string expected;
  } cases[] = {
      {"base path with a trailing slash stays in front", "https://api.nuvel.app/v1/", "/api/realtime/config/",
       "https://api.nuvel.app/v1/api/realtime/config/"},
      {"last segment without a slash is replaced", "https://api.nuvel.app/v1", "/api/realtime/config/",
       "https://api.nuvel.app/api/realtime/config/"},
      {"white space around the base is trimmed", "  https://api.nuvel.app/  ", "api/x/",
       "https://api.nuvel.app/api/x/"},
      {"every leading slash of the path goes", "https://api.nuvel.app/", "//api/x/",
       "https://api.nuvel.app/api/x/"},
      {"query and fragment of the base are dropped", "https://api.nuvel.app/v1/?q=1#top", "/api/x/",
       "https://api.nuvel.app/v1/api/x/"},
      {"plain http to localhost in any case, with a port", "http://LocalHost:8080/", "/api/x/",
       "http://LocalHost:8080/api/x/"},
      {"plain http to 127.0.0.1", "http://127.0.0.1:1234", "/api/x/", "http://127.0.0.1:1234/api/x/"},
      {"plain http to the IPv6 loopback", "http://[::1]:9/", "/api/x/", "http://[::1]:9/api/x/"},
  };
  for (const auto& c : cases) {
    auto url = endpoint_url(c.base, c.path);
    ASSERT_TRUE(url) << c.name << ": " << url.error().message;
    EXPECT_EQ(*url, c.expected) << c.name;
  }
}

// Only the start of each message is compared, because the text for an unparsable URL goes on after
// its colon with a detail this table does not fix.
TEST(BackendEndpointUrl, RefusesUnsafeOrBrokenBaseUrls) {
  const struct {
    const char* name;
    std::string base;
    std::string expected_prefix;
  } cases[] = {
      {"not a URL", "no scheme here", "invalid backend base URL: "},
      {"a user name", "https://user@api.nuvel.app/", "backend base URL must not include credentials"},
      {"a password", "https://:secret@api.nuvel.app/", "backend base URL must not include credentials"},
      {"plain http to a private address", "http://192.168.1.10/",
       "backend base URL must use HTTPS unless it points to localhost"},
      {"another scheme", "ftp://api.nuvel.app/",
       "backend base URL must use HTTPS unless it points to localhost"},
  };
  for (const auto& c : cases) {
    auto url = endpoint_url(c.base, "/api/x/");
    ASSERT_FALSE(url) << c.name;
    // A reverse search limited to position 0 gives 0 when the message starts with the prefix and
    // npos otherwise.
    EXPECT_EQ(url.error().message.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << url.error().message;
  }
}

// Secret names match in any case, and the whole value goes, be it a string, an object, an array or
// null. Members come back sorted by name, so "access_token" precedes "detail" in the expected text
// although it came second. A body that does not parse is left out entirely, since no member can be
// found in it to redact.
TEST(BackendErrorBodies, SecretsAreRedactedAtAnyDepthAndOtherBodiesOmitted) {
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"secret members at two depths",
       R"({"detail":"slow down","access_token":"abc","nested":{"API_KEY":{"k":1},"n":2}})",
       R"({"access_token":"<redacted>","detail":"slow down","nested":{"API_KEY":"<redacted>","n":2}})"},
      {"inside arrays, any value kind", R"([{"Authorization":["x"]},{"client_secret":null,"ok":true}])",
       R"([{"Authorization":"<redacted>"},{"client_secret":"<redacted>","ok":true}])"},
      {"a JSON string stays", R"("busy")", R"("busy")"},
      {"plain text", "Service Unavailable token=abc", "<non-json body omitted>"},
      {"an empty body", "", "<non-json body omitted>"},
      {"invalid UTF-8 inside a string is replaced", "{\"m\":\"a\xFF\"}", "{\"m\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_error_body(c.body), c.expected) << c.name;
}

TEST(BackendHelpers, SmallRulesHoldTheirValues) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  // Zero selects the default of 1.5 MiB, a value above 4 MiB is cut to 4,194,304, and one in
  // between passes unchanged.
  EXPECT_EQ(effective_max_image_bytes(0), 1'572'864u);
  EXPECT_EQ(effective_max_image_bytes(5'000'000), 4'194'304u);
  EXPECT_EQ(effective_max_image_bytes(2'000'000), 2'000'000u);

  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ((LocalCapExceeded{10, 4, LocalCapExceeded::Kind::image}.text()),
            "local_image_cap_exceeded: 10 bytes exceeds local limit of 4 bytes");
  auto part = stt_file_part("RIFF");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->file_name, "speech.wav");
  EXPECT_EQ(part->content_type, "audio/wav");

  // An ID is the prefix, the process ID and a counter. The last check needs the two calls to
  // follow each other with no other ID taken in between, as it expects the second counter to be
  // exactly one higher.
  const std::string first = client_request_id("stt");
  const std::string second = client_request_id("stt");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("stt-" + std::to_string(::getpid()) + "-", 0), 0u) << first;
  EXPECT_EQ(std::stoull(second.substr(second.rfind('-') + 1)),
            std::stoull(first.substr(first.rfind('-') + 1)) + 1);
}

TEST(BackendRealtimeConfig, SendsBothClientHeadersAndReturnsTheEffectiveImageSize) {
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  backend->add_reply("GET", "/api/realtime/config/", scripted_reply(200, std::string(kConfig)));

  auto config = fetch(settings_for(backend->origin()));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->max_image_bytes, 1'572'864u);
  EXPECT_EQ(config->default_character, "zo_ruda");

  const auto requests = backend->requests();
  // Fatal, because the checks below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/realtime/config/");
  // The line break and space that settings_for puts around the token must be gone here; a line
  // break cannot be part of a header value.
  EXPECT_EQ(requests[0].header("authorization"), "Token session-token-1");
  EXPECT_EQ(requests[0].header("x-nuvel-client-version"), "desktop/2.0.0");
  EXPECT_EQ(requests[0].body, "");
}

TEST(BackendRealtimeConfig, RepliesMapToTheirErrorsAndRetryFlags) {
  // Exactly 2,097,152 bytes, the largest body still accepted. Trailing spaces are valid JSON white
  // space, so the padding changes the size but not the configuration.
  const std::string padded_config =
      std::string(kConfig) + std::string(kMaxConfigBodyBytes - kConfig.size(), ' ');
  // Chunked transfer announces no length, so the limit can only be noticed while the body is being
  // read. That is why its error names the limit but no actual size, unlike the row with an
  // announced length.
  ScriptedReply chunked_too_long = scripted_reply(200, padded_config + " ");
  chunked_too_long.chunked = true;
  ScriptedReply hang_up;
  hang_up.close_without_reply = true;

  // For 401 and 403 the status alone decides, so even an oversized body leaves their error
  // unchanged, whereas the same body under 503 reports the size. In the row that is no
  // configuration, the document is 32 characters long and column 32 is its closing brace, where
  // the missing field is noticed; the body quoted there is redacted as well.
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string message;  // empty: the configuration is read
    bool retryable;
  } cases[] = {
      {"401", scripted_reply(401, R"({"detail":"expired"})"), "account_access_recheck_required", false},
      {"403 with a body over the error cap", scripted_reply(403, std::string(kMaxErrorBodyBytes + 1, 'x')),
       "account_access_recheck_required", false},
      {"404", scripted_reply(404, "gone"), "PC config rejected: 404 Not Found", false},
      {"429 with a JSON body", scripted_reply(429, R"({"retry_token":"t","wait":3})"),
       R"(backend returned 429 Too Many Requests: {"retry_token":"<redacted>","wait":3})", true},
      {"503 with a text body", scripted_reply(503, "down for maintenance"),
       "backend returned 503 Service Unavailable: <non-json body omitted>", true},
      {"503 with a body over the error cap", scripted_reply(503, std::string(kMaxErrorBodyBytes + 1, 'x')),
       "backend response too large: 65537 bytes > 65536", true},
      {"200 that is no configuration", scripted_reply(200, R"({"api_version":"1","secret":"s"})"),
       R"(backend JSON parse failed: missing field `default_character` at line 1 column 32; body={"api_version":"1","secret":"<redacted>"})",
       true},
      {"200 of exactly 2 MiB", scripted_reply(200, padded_config), "", true},
      {"200 announced one byte over 2 MiB", scripted_reply(200, padded_config + " "),
       "backend response too large: 2097153 bytes > 2097152", true},
      {"200 growing one byte over 2 MiB", chunked_too_long, "backend response exceeded 2097152 bytes", true},
      {"connection closed without a reply", hang_up, "PC config request returned an unreadable response",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each row lets the request count below start from zero.
    auto backend = start_backend();
    ASSERT_TRUE(backend);
    backend->add_reply("GET", "/api/realtime/config/", c.reply);
    auto config = fetch(settings_for(backend->origin()));
    if (c.message.empty()) {
      EXPECT_TRUE(config) << config.error().message;
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), (agent::AgentError{c.message, c.retryable}));
    }
    EXPECT_EQ(backend->requests().size(), 1u) << "one request, never retried here";
  }
}

TEST(BackendRealtimeConfig, FailuresBeforeAnyReplyAreRetryable) {
  std::string closed_origin;
  {
    // The backend is destroyed at the end of this scope, which leaves an origin that was valid a
    // moment ago but has no listener, so connecting to it is refused.
    auto gone = start_backend();
    ASSERT_TRUE(gone);
    closed_origin = gone->origin();
  }
  auto refused = fetch(settings_for(closed_origin));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (agent::AgentError{"PC config request could not connect", true}));

  // The URL rule's message passes through the fetch unchanged, and it is flagged retryable like
  // the network failures.
  auto bad_base = fetch(settings_for("http://example.com/"));
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error(),
            (agent::AgentError{"backend base URL must use HTTPS unless it points to localhost", true}));
}

TEST(BackendRealtimeConfig, TheSessionTokenFollowsRedirectsOnlyWithinTheOrigin) {
  auto backend = start_backend();
  auto elsewhere = start_backend();
  ASSERT_TRUE(backend && elsewhere);
  // The first hop is a relative location and stays on this server; the second names the other
  // server, which is another origin because it listens elsewhere.
  backend->add_reply("GET", "/api/realtime/config/",
                     scripted_reply(302, "", {{"Location", "/moved/config/"}}));
  backend->add_reply("GET", "/moved/config/",
                     scripted_reply(307, "", {{"Location", elsewhere->url("/api/realtime/config/")}}));
  elsewhere->add_reply("GET", "/api/realtime/config/", scripted_reply(200, std::string(kConfig)));

  // The redirect out of the origin is refused, not followed without the token: the configuration of a
  // server the session never chose is not taken either.
  auto config = fetch(settings_for(backend->origin()));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), (agent::AgentError{"PC config request failed", true}));

  const auto same_origin = backend->requests();
  // The original request and the one redirect inside the origin. The second must still carry the
  // token, which shows that it is not simply dropped at every redirect.
  ASSERT_EQ(same_origin.size(), 2u);
  EXPECT_EQ(same_origin[1].header("authorization"), "Token session-token-1") << "kept within the origin";
  EXPECT_TRUE(elsewhere->requests().empty()) << "nothing reaches another origin";
}

TEST(BackendRealtimeConfig, AThirdRedirectIsNotFollowed) {
  auto backend = start_backend();
  ASSERT_TRUE(backend);
  // The first two hops are within the limit; the one from "/b/" to "/c/" is the third and ends the
  // fetch with the same error as a redirect out of the origin.
  const std::vector<std::pair<std::string, std::string>> hops = {
      {"/api/realtime/config/", "/a/"}, {"/a/", "/b/"}, {"/b/", "/c/"}};
  for (const auto& [from, to] : hops)
    backend->add_reply("GET", from, scripted_reply(302, "", {{"Location", to}}));
  auto config = fetch(settings_for(backend->origin()));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), (agent::AgentError{"PC config request failed", true}));
}

}  // namespace
}  // namespace nuvel::runtime::backend
