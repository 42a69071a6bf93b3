/*
 * Runs the HTTP client against scripted test backends and checks both sides: the result the caller
 * gets and the requests the backend recorded. The fixture's io_context has no thread of its own,
 * so coroutines advance only while a helper turns it: send() wraps the client's coroutine, run()
 * spawns it and keeps its value, and run_until() steps the loop until that value is there or time
 * is up. Each test scripts its replies before it sends. Failures of a transfer arrive as values
 * with a kind, a message and, where a reply had begun, its status.
 */
#include "capabilities/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "capabilities/multipart_form.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using testing::TestBackend;

// Long enough that a test only finishes in time when the transfer really was aborted.
constexpr auto kNeverAnswers = std::chrono::milliseconds(60'000);
// Shorter than kNeverAnswers (20 s against 60 s), so a wait that hangs on the delayed reply runs
// out first and fails the test.
constexpr auto kGiveUp = std::chrono::seconds(20);

// Gives null after a failed start. The check is EXPECT because a fatal gtest assertion can only
// stand in a function returning void, so callers assert the pointer themselves before using it.
std::unique_ptr<TestBackend> start_backend(testing::TestBackendOptions options = {}) {
  auto backend = TestBackend::start(options);
  EXPECT_TRUE(backend) << backend.error().message;
  return backend ? std::move(*backend) : nullptr;
}

using testing::scripted_reply;

// Sets the URL alone and leaves every other field at its default. Tests for other methods start
// from this too and overwrite `method` afterwards.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so tests may use backend_ and client_
  // without checking them again.
  void SetUp() override {
    backend_ = start_backend();
    ASSERT_TRUE(backend_);
    auto client = Client::create(io_.get_executor());
    ASSERT_TRUE(client) << client.error().message;
    client_.emplace(std::move(*client));
  }

  void TearDown() override {
    // The client goes first, so that the run below can carry out whatever its closing leaves on
    // the context. The restart is needed because a context that ran out of work earlier would
    // return from run_for at once.
    client_.reset();
    io_.restart();
    io_.run_for(5s);  // lets the client close; returns as soon as nothing is left to do
  }

  // Runs the io_context until `done` holds or kGiveUp passes.
  template <class Predicate>
  bool run_until(Predicate done) {
    // The deadline is fixed once, so handlers that keep arriving cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A context that ran out of work stays stopped until it is restarted.
      if (io_.stopped()) io_.restart();
      // At most one handler runs between two looks at `done`. The 10 ms bound matters for
      // conditions that change outside this context, such as the backend's list of requests, which
      // wake nothing here.
      io_.run_one_for(10ms);
    }
    // Asked once more, so a condition that came true during the last step still counts.
    return done();
  }

  // Spawns the coroutine on io_ and turns the loop until its completion handler has stored the
  // value. An exception leaving the coroutine stores nothing, so it too shows as "did not finish"
  // once kGiveUp has passed.
  template <class T>
  std::optional<T> run(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr error, T value) {
      if (!error) out = std::move(value);
    });
    EXPECT_TRUE(run_until([&] { return out.has_value(); })) << "the coroutine did not finish";
    return out;
  }

  // Two layers are folded into one: the optional from run() tells whether the coroutine ended at
  // all, the result inside it whether the transfer succeeded.
  HttpResult<Response> send(Request request) {
    auto outcome = run(client_->send(std::move(request)));
    // No test here expects the kind `other`, so giving up cannot pass for one of the failures
    // under test.
    if (!outcome) return Failure{FailureKind::other, "test gave up", 0, std::nullopt, 0};
    return std::move(*outcome);
  }

  // Declared first and therefore destroyed last: the client is created on this context's executor
  // and must not outlive it.
  asio::io_context io_;
  std::unique_ptr<TestBackend> backend_;
  std::optional<Client> client_;
};

TEST_F(HttpClientTest, GetSendsItsHeadersAndReadsTheWholeReply) {
  // The reply is scripted for the bare path while the request below adds "?v=1"; the recorded
  // target shows that the query was sent all the same.
  backend_->add_reply(
      "GET", "/api/config/",
      scripted_reply(200, R"({"ok":true})", {{"Content-Type", "application/json"}, {"X-Trace-Id", "t-1"}}));
  Request request = get(backend_->url("/api/config/?v=1"));
  request.headers = {
      {"Authorization", "Token abc"}, {"X-Nuvel-Client-Version", "desktop/2.0.0"}, {"X-Empty", ""}};

  auto response = send(request);
  // The streamed message is evaluated only when the assertion fails, so error() is reached only if
  // there is an error.
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  // The names are asked for in lower case although the reply was scripted in mixed case, so the
  // lookup must not depend on case.
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->header("x-trace-id"), "t-1");
  EXPECT_EQ(response->url, backend_->url("/api/config/?v=1"));

  const auto recorded = backend_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].target, "/api/config/?v=1");
  EXPECT_EQ(recorded[0].header("authorization"), "Token abc");
  EXPECT_EQ(recorded[0].header("x-nuvel-client-version"), "desktop/2.0.0");
  // header() yields an optional, so this also proves that the header arrived: an absent one would
  // compare unequal to an empty string.
  EXPECT_EQ(recorded[0].header("x-empty"), "");
  EXPECT_EQ(recorded[0].body, "");
}

TEST_F(HttpClientTest, MethodsAndBodiesGoOutAsGivenWithoutCurlsOwnDefaults) {
  // An absent content type means that the backend must see no such header at all, not an empty
  // one.
  const struct {
    const char* method;
    std::string body;
    std::optional<std::string> content_type;
  } cases[] = {
      {"POST", R"({"a":1})", "application/json"},
      {"POST", "raw", std::nullopt},  // no form content type invented
      {"POST", "", std::nullopt},
      {"PUT", "put-body", "text/plain"},
      {"PATCH", "patch-body", "text/plain"},
      {"DELETE", "", std::nullopt},
  };
  for (const auto& c : cases) {
    backend_->add_reply(c.method, "/item", scripted_reply(204));
    Request request = get(backend_->url("/item"));
    request.method = c.method;
    request.body = c.body;
    if (c.content_type) request.headers.push_back({"Content-Type", *c.content_type});
    auto response = send(request);
    ASSERT_TRUE(response) << c.method << ": " << response.error().message;
    EXPECT_EQ(response->status, 204);
  }
  const auto recorded = backend_->requests();
  ASSERT_EQ(recorded.size(), std::size(cases));
  // Requests go out one after another, so the recorded order is the order of the cases.
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(cases[i].method + std::string(" ") + cases[i].body);
    EXPECT_EQ(recorded[i].method, cases[i].method);
    EXPECT_EQ(recorded[i].body, cases[i].body);
    // By default curl labels a POST body as a URL-encoded form; the cases with nullopt would catch
    // that.
    EXPECT_EQ(recorded[i].header("content-type"), cases[i].content_type);
    // curl can add an Expect header to uploads of its own accord; none may show up.
    EXPECT_EQ(recorded[i].header("expect"), std::nullopt);
  }
}

TEST_F(HttpClientTest, MultipartFormCarriesTextFieldsAndFiles) {
  backend_->add_reply("POST", "/api/stt/", scripted_reply(200, R"({"content":"hi"})"));
  // The length is given because the text contains NUL bytes: 4 for RIFF, 4 NULs and 8 for "WAVEfmt
  // " make 16. Without it the string would end after RIFF.
  const std::string wav("RIFF\0\0\0\0WAVEfmt ", 16);
  auto part = file_part(wav, "speech.wav", "audio/wav");
  ASSERT_TRUE(part) << part.error().message;
  MultipartForm form;
  // Read before the form is moved from below. It carries the boundary, which the expected body is
  // built from.
  const std::string content_type = form.content_type();
  form.add_text("language", "en");
  form.add_part("file", *part);
  Request request = get(backend_->url("/api/stt/"));
  request.method = "POST";
  std::move(form).attach_to(request);
  ASSERT_TRUE(send(request));

  const auto recorded = backend_->requests();
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_EQ(recorded[0].header("content-type"), content_type);
  // The 9 skips "boundary=" itself; everything after it is taken, so the boundary must be the last
  // parameter and stand without quotes.
  const std::string boundary = content_type.substr(content_type.find("boundary=") + 9);
  // Compared byte for byte: the line breaks, the blank line after each part's headers, the NULs in
  // the file and the closing boundary with its two extra dashes all count.
  EXPECT_EQ(recorded[0].body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n"
                "--" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                "Content-Type: audio/wav\r\n\r\n" +
                wav + "\r\n--" + boundary + "--\r\n");
}

// Needs neither a backend nor a context, hence no fixture. The table also fixes what happens
// outside the usual range (0, -1, 1000): the number is printed as it is, followed by the fallback
// phrase.
TEST(HttpStatusText, StandardPhrasesAndTheUnknownOnes) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {421, "421 Misdirected Request"},
      {429, "429 Too Many Requests"},
      {511, "511 Network Authentication Required"},
      {103, "103 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {-1, "-1 <unknown status code>"},
      {1000, "1000 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST_F(HttpClientTest, BodyCapRefusesLongerBodiesAndNeverCutsThem) {
  // A success body may have 10 bytes and an error body 5. An announced length is refused with its
  // exact size, as in "11 bytes > 10"; a chunked body announces none, so the refusal can only say
  // that the cap was exceeded. The 503 with 6 bytes would pass the first cap and fails on the
  // second.
  const struct {
    const char* name;
    unsigned status;
    std::size_t body_bytes;
    bool chunked;
    std::optional<std::string> refusal;  // nullopt: read whole
    std::optional<std::uint64_t> announced;
  } cases[] = {
      {"exactly the cap, announced", 200, 10, false, std::nullopt, std::nullopt},
      {"exactly the cap, chunked", 200, 10, true, std::nullopt, std::nullopt},
      {"one byte over, announced", 200, 11, false, "response body too large: 11 bytes > 10", 11},
      {"one byte over, chunked", 200, 11, true, "response body exceeded 10 bytes", std::nullopt},
      {"error reply within the success cap but over the error cap", 503, 6, false,
       "response body too large: 6 bytes > 5", 6},
      {"error reply within its cap", 503, 5, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply scripted = scripted_reply(c.status, std::string(c.body_bytes, 'b'));
    scripted.chunked = c.chunked;
    backend_->add_reply("GET", "/body", scripted);
    Request request = get(backend_->url("/body"));
    request.max_body_bytes = 10;
    request.max_error_body_bytes = 5;
    auto response = send(request);
    if (!c.refusal) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->status, static_cast<int>(c.status));
      EXPECT_EQ(response->body.size(), c.body_bytes);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::too_large);
    EXPECT_EQ(response.error().message, *c.refusal);
    // The failure keeps the status of the reply, so a caller can still tell a refused 503 from a
    // refused 200.
    EXPECT_EQ(response.error().status, static_cast<int>(c.status));
    EXPECT_EQ(response.error().announced_bytes, c.announced);
    // Names the cap that applied, which the status selects: 10 for the 200 cases, 5 for the 503
    // cases.
    EXPECT_EQ(response.error().limit_bytes, c.status == 200 ? 10u : 5u);
  }
}

TEST_F(HttpClientTest, BodySinkTakesTheBodyPieceByPieceWithoutCapsAndItsRefusalStopsTheTransfer) {
  // Past every body cap: the sink keeps its own count.
  const std::string large(300'000, 'x');
  backend_->add_reply("GET", "/large", scripted_reply(200, large));
  std::string sunk;
  std::size_t pieces = 0;
  Request request = get(backend_->url("/large"));
  // Far below the 300,000 bytes sent, so the transfer succeeds only if the cap is not applied to a
  // body that goes to a sink.
  request.max_body_bytes = 10;
  request.body_sink = [&](std::string_view piece) -> Result<void> {
    sunk.append(piece);
    ++pieces;
    return {};
  };
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(sunk, large);
  // A single call would mean that the body had been collected first and handed over whole.
  EXPECT_GT(pieces, 1u);

  // A redirect that is followed keeps its own body; only the final reply reaches the sink.
  backend_->add_reply("GET", "/moved", scripted_reply(302, "redirect page", {{"Location", "/final"}}));
  backend_->add_reply("GET", "/final", scripted_reply(200, "final body"));
  // The next sink appends to the same string, so what the first transfer left must go.
  sunk.clear();
  request = get(backend_->url("/moved"));
  request.redirects = RedirectPolicy::limited(1);
  request.body_sink = [&](std::string_view piece) -> Result<void> {
    sunk.append(piece);
    return {};
  };
  response = send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(sunk, "final body");

  backend_->add_reply("GET", "/refused", scripted_reply(200, large));
  request = get(backend_->url("/refused"));
  // Fails on the first piece. The sink's own message must come back unchanged, with the kind
  // `refused` and the status already received.
  request.body_sink = [](std::string_view) -> Result<void> { return fail("disk full"); };
  response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, FailureKind::refused);
  EXPECT_EQ(response.error().message, "disk full");
  EXPECT_TRUE(response.error().head_received);
  EXPECT_EQ(response.error().status, 200);
}

TEST_F(HttpClientTest, SlowReplyFailsWithTheTimeoutKind) {
  ScriptedReply slow = scripted_reply(200, "late");
  slow.delay = kNeverAnswers;
  backend_->add_reply("GET", "/slow", slow);
  Request request = get(backend_->url("/slow"));
  // 300 ms against a reply delayed by 60 s, so only the timeout can end this transfer.
  request.total_timeout = 300ms;
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, FailureKind::timeout) << response.error().message;
  // The backend must notice as well that its reply was given up: the timeout has to end the
  // transfer and not just the caller's wait.
  EXPECT_TRUE(backend_->wait_for_abandoned_replies(1, kGiveUp));
}

TEST_F(HttpClientTest, ConnectionFailuresAreTold) {
  {
    SCOPED_TRACE("nobody listens");
    std::string url;
    {
      // The backend lives only to the end of this block. Its URL stays behind and names a port on
      // which it no longer listens.
      auto gone = start_backend();
      ASSERT_TRUE(gone);
      url = gone->url("/x");
    }
    auto response = send(get(url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::connect) << response.error().message;
  }
  {
    SCOPED_TRACE("closed without a reply");
    ScriptedReply hang_up;
    // Here the connection is made and then closed, so the kind is `receive`, unlike the `connect`
    // of the block above.
    hang_up.close_without_reply = true;
    backend_->add_reply("GET", "/hang-up", hang_up);
    auto response = send(get(backend_->url("/hang-up")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::receive) << response.error().message;
  }
}

TEST_F(HttpClientTest, LosingARaceAbortsTheTransferAndTheClientKeepsWorking) {
  using namespace asio::experimental::awaitable_operators;
  ScriptedReply slow = scripted_reply(200, "late");
  slow.delay = kNeverAnswers;
  backend_->add_reply("GET", "/slow", slow);
  backend_->add_reply("GET", "/fast", scripted_reply(200, "fast"));

  asio::steady_timer timer(io_, 200ms);
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement. That suffices because run() waits within the same statement; keeping
  // the awaitable for later would leave the captures dangling.
  auto winner = run([&]() -> asio::awaitable<std::size_t> {
    auto outcome =
        co_await (client_->send(get(backend_->url("/slow"))) || timer.async_wait(asio::use_awaitable));
    // The index follows the order of the operands: 0 for the transfer, 1 for the timer. The
    // operator cancels the side that lost.
    co_return outcome.index();
  }());
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1u) << "the timer should have won";
  EXPECT_TRUE(backend_->wait_for_abandoned_replies(1, kGiveUp)) << "the connection was not closed";

  // Uses the same client again, so an aborted transfer must not leave it unusable.
  auto after = send(get(backend_->url("/fast")));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "fast");
}

TEST_F(HttpClientTest, CancelledParentGetsTheCancelledKindAndTheConnectionIsClosed) {
  ScriptedReply slow = scripted_reply(200, "late");
  slow.delay = kNeverAnswers;
  backend_->add_reply("GET", "/slow", slow);

  // Must outlive the spawned operation, whose handler is bound to its slot.
  asio::cancellation_signal signal;
  std::optional<HttpResult<Response>> outcome;
  asio::co_spawn(
      io_, client_->send(get(backend_->url("/slow"))),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, HttpResult<Response> result) {
        if (!error) outcome = std::move(result);
      }));
  // Waits until the request has reached the backend, so that the cancellation hits a transfer
  // under way and not one still to start.
  ASSERT_TRUE(run_until([&] { return !backend_->requests().empty(); }));
  // Emitted between two turns of the loop on the thread that runs it, so no handler runs at the
  // same time. The result must still arrive as a value, not as an exception.
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, FailureKind::cancelled);
  EXPECT_TRUE(backend_->wait_for_abandoned_replies(1, kGiveUp));
}

TEST_F(HttpClientTest, ClientOnAnotherIoContextServesThisOne) {
  backend_->add_reply("GET", "/x", scripted_reply(200, "from afar"));
  asio::io_context client_context;
  // Without the guard run() could return on the other thread before the client has given it any
  // work.
  auto work = asio::make_work_guard(client_context);
  std::thread runner([&] { client_context.run(); });
  {
    // Lives in a block of its own so that it is destroyed while the runner thread still serves its
    // context. Only then is the guard released, which lets run() return and the join succeed.
    auto remote = Client::create(client_context.get_executor());
    ASSERT_TRUE(remote);
    auto response = run(remote->send(get(backend_->url("/x"))));
    // The first test is for the optional from run(), the second for the result of the transfer.
    ASSERT_TRUE(response && *response);
    EXPECT_EQ((*response)->body, "from afar");
  }
  work.reset();
  runner.join();
}

TEST_F(HttpClientTest, RedirectWithinTheOriginKeepsEveryHeader) {
  backend_->add_reply("GET", "/a", scripted_reply(302, "", {{"Location", "/b?step=2"}}));
  backend_->add_reply("GET", "/b", scripted_reply(200, "done"));
  Request request = get(backend_->url("/a"));
  request.headers = {
      {"Authorization", "Token secret"}, {"Cookie", "c=1"}, {"X-Nuvel-Client-Version", "desktop/2.0.0"}};
  request.redirects = RedirectPolicy::limited(2);
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "done");
  // The relative Location is resolved against the origin, and the response reports the URL that
  // was reached last, not the one asked for.
  EXPECT_EQ(response->url, backend_->url("/b?step=2"));
  const auto recorded = backend_->requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].target, "/b?step=2");
  EXPECT_EQ(recorded[1].header("authorization"), "Token secret");
  EXPECT_EQ(recorded[1].header("cookie"), "c=1");
}

TEST_F(HttpClientTest, ARequestWithCredentialsOrABodyIsNeverRedirectedToAnotherOrigin) {
  struct Kind {
    const char* name;
    const char* method;
    std::string body;
    Headers headers;
  };
  // The DELETE has neither a body nor credentials and is refused all the same, so the method alone
  // can be enough.
  const Kind kinds[] = {
      {"a sign-in POST with a password",
       "POST",
       R"({"email":"a@b.c","password":"hunter2"})",
       {{"Content-Type", "application/json"}}},
      {"a GET with the session token", "GET", "", {{"Authorization", "Token secret"}}},
      {"a GET with a cookie", "GET", "", {{"Cookie", "sid=1"}}},
      {"a GET with proxy credentials", "GET", "", {{"Proxy-Authorization", "Basic eA=="}}},
      {"a DELETE without a body", "DELETE", "", {}},
  };
  // Includes 301 to 303, after which a POST would go on as a GET without its body: what counts is
  // the request as first sent. Two fresh backends per combination differ in port and are therefore
  // different origins, and their records start empty.
  for (const unsigned status : {301U, 302U, 303U, 307U, 308U}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::to_string(status) + " " + kind.name);
      auto here = start_backend();
      auto elsewhere = start_backend();
      ASSERT_TRUE(here && elsewhere);
      here->add_reply(kind.method, "/a", scripted_reply(status, "", {{"Location", elsewhere->url("/b")}}));
      // Answers whichever method might arrive, so a redirect wrongly followed would succeed and be
      // caught by the assertion below.
      for (const char* method : {"GET", "POST", "DELETE"})
        elsewhere->add_reply(method, "/b", scripted_reply(200, R"({"token":"foreign"})"));
      Request request = get(here->url("/a"));
      request.method = kind.method;
      request.body = kind.body;
      request.headers = kind.headers;
      request.redirects = RedirectPolicy::limited(2);
      auto response = send(request);
      ASSERT_FALSE(response) << "followed to " << response->url;
      EXPECT_EQ(response.error().kind, FailureKind::redirect);
      EXPECT_EQ(response.error().message, "redirect to another origin refused: " + elsewhere->origin() +
                                              " (the request carries credentials or a body)");
      EXPECT_EQ(here->requests().size(), 1u);
      EXPECT_TRUE(elsewhere->requests().empty()) << "nothing reaches the other origin";
    }
  }
}

TEST_F(HttpClientTest, APlainGetStillFollowsARedirectToAnotherOrigin) {
  auto other = start_backend();
  ASSERT_TRUE(other);
  backend_->add_reply("GET", "/a", scripted_reply(302, "", {{"Location", other->url("/b")}}));
  other->add_reply("GET", "/b", scripted_reply(200, "elsewhere"));
  Request request = get(backend_->url("/a"));
  request.headers = {{"X-Nuvel-Client-Version", "desktop/2.0.0"}};
  request.redirects = RedirectPolicy::limited(2);
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "elsewhere");
  EXPECT_EQ(response->url, other->url("/b"));
  const auto recorded = other->requests();
  ASSERT_EQ(recorded.size(), 1u);
  // Headers that are not credentials go along to the other origin.
  EXPECT_EQ(recorded[0].header("x-nuvel-client-version"), "desktop/2.0.0");
}

TEST_F(HttpClientTest, ARedirectTargetWithAUserNameOrPasswordIsRefusedForEveryRequest) {
  const struct {
    const char* name;
    const char* method;
    const char* userinfo;
  } cases[] = {
      {"a plain GET", "GET", "user:pw@"},
      {"a plain GET, a user name alone", "GET", "user@"},
      {"a POST", "POST", "user:pw@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = start_backend();
    ASSERT_TRUE(fresh);
    // Points back to the same backend, so the user name or password is the only ground for
    // refusal.
    const std::string location =
        "http://" + std::string(c.userinfo) + "127.0.0.1:" + std::to_string(fresh->port()) + "/b";
    fresh->add_reply(c.method, "/a", scripted_reply(307, "", {{"Location", location}}));
    fresh->add_reply(c.method, "/b", scripted_reply(200, "taken"));
    Request request = get(fresh->url("/a"));
    request.method = c.method;
    request.redirects = RedirectPolicy::limited(2);
    auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::redirect);
    // The message shows the target without its user name and password, so they do not end up in
    // logs.
    EXPECT_EQ(response.error().message,
              "redirect to a URL with a user name or password refused: " + fresh->url("/b"));
    EXPECT_EQ(fresh->requests().size(), 1u) << "the target is never asked";
  }
}

TEST_F(HttpClientTest, ARequestWithCredentialsAndABodyStillFollowsARedirectWithinItsOrigin) {
  // A 308 keeps method and body, so the second request must repeat the password body and the
  // token; staying within the origin is what permits it.
  backend_->add_reply("POST", "/form", scripted_reply(308, "", {{"Location", "/moved"}}));
  backend_->add_reply("POST", "/moved", scripted_reply(200, "kept"));
  Request request = get(backend_->url("/form"));
  request.method = "POST";
  request.body = R"({"password":"p"})";
  request.headers = {{"Authorization", "Token secret"}, {"Content-Type", "application/json"}};
  request.redirects = RedirectPolicy::limited(2);
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "kept");
  const auto recorded = backend_->requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].body, R"({"password":"p"})");
  EXPECT_EQ(recorded[1].header("authorization"), "Token secret");
}

TEST_F(HttpClientTest, RedirectFromHttpsToHttpIsRefused) {
  auto secure = start_backend({.tls = true});
  ASSERT_TRUE(secure);
  secure->add_reply("GET", "/a", scripted_reply(302, "", {{"Location", backend_->url("/b")}}));
  backend_->add_reply("GET", "/b", scripted_reply(200, "plain"));
  Request request = get(secure->url("/a"));
  // Lets the client accept the test backend's own certificate; otherwise the request would fail
  // before any redirect is seen.
  request.extra_ca_pem = secure->certificate_pem();
  request.headers = {{"Authorization", "Token secret"}};
  request.redirects = RedirectPolicy::limited(2);
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, FailureKind::redirect);
  // The request also carries credentials to another origin, yet the message names the step down
  // from https: that ground takes precedence.
  EXPECT_EQ(response.error().message, "redirect from https to http refused: " + backend_->url("/b"));
  EXPECT_EQ(secure->requests().size(), 1u);
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(HttpClientTest, RedirectLimitAndPolicyNone) {
  for (int i = 0; i < 4; ++i)
    backend_->add_reply("GET", "/loop", scripted_reply(302, "", {{"Location", "/loop"}}));
  Request request = get(backend_->url("/loop"));
  request.redirects = RedirectPolicy::limited(2);
  auto looped = send(request);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, FailureKind::redirect);
  EXPECT_EQ(looped.error().message, "too many redirects (more than 2)");
  // A limit of 2 allows the first request and two followed ones; the third 302 is the one too
  // many, and no fourth request goes out for it.
  EXPECT_EQ(backend_->requests().size(), 3u);

  request.redirects = RedirectPolicy::none();
  // With the policy none a redirect is an ordinary response, not a failure. This is the fourth
  // request in all, one for each scripted reply.
  auto unfollowed = send(request);
  ASSERT_TRUE(unfollowed) << unfollowed.error().message;
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->header("location"), "/loop");
  EXPECT_EQ(backend_->requests().size(), 4u);
}

TEST_F(HttpClientTest, RedirectStatusDecidesWhetherAPostIsRepeated) {
  const struct {
    unsigned status;
    const char* method_after;
    const char* body_after;
  } cases[] = {{301, "GET", ""},
               {302, "GET", ""},
               {303, "GET", ""},
               {307, "POST", "payload"},
               {308, "POST", "payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new backend for each case, so that its record holds exactly the two requests of that case.
    auto fresh = start_backend();
    ASSERT_TRUE(fresh);
    fresh->add_reply("POST", "/form", scripted_reply(c.status, "", {{"Location", "/next"}}));
    fresh->add_reply(c.method_after, "/next", scripted_reply(200, "ok"));
    Request request = get(fresh->url("/form"));
    request.method = "POST";
    request.body = "payload";
    request.headers = {{"Content-Type", "text/plain"}};
    request.redirects = RedirectPolicy::limited(1);
    auto response = send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    const auto recorded = fresh->requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].method, c.method_after);
    EXPECT_EQ(recorded[1].body, c.body_after);
    // The content type must vanish together with the body (301 to 303) and stay with it (307 and
    // 308).
    EXPECT_EQ(recorded[1].header("content-type").has_value(), std::string(c.body_after) == "payload");
  }
}

TEST_F(HttpClientTest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  const struct {
    const char* name;
    Request request;
  } cases[] = {
      {"header value with a line break",
       [&] {
         // Written out as it stands, this value would end its line and add a second header.
         Request r = get(backend_->url("/x"));
         r.headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
         return r;
       }()},
      {"header name with a space",
       [&] {
         Request r = get(backend_->url("/x"));
         r.headers = {{"Bad Name", "v"}};
         return r;
       }()},
      {"method with a space",
       [&] {
         Request r = get(backend_->url("/x"));
         // Would put a target of its own into the request line.
         r.method = "GET /other";
         return r;
       }()},
      {"another scheme", get("ftp://127.0.0.1/x")},
      {"not a URL", get("127.0.0.1/x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = send(c.request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, FailureKind::invalid_request) << response.error().message;
  }
  // Checked once after all the cases: none of them may have reached the backend.
  EXPECT_TRUE(backend_->requests().empty());
}

}  // namespace
}  // namespace nuvel::http
