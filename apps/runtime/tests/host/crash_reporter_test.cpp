#include "application/telemetry/crash_reporter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "application/telemetry/telemetry.hpp"
#include "support/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/test_files.hpp"

namespace nuvel::runtime::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestBackend;

constexpr auto kArrival = 10s;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DsnParsing, AcceptsTheEndpointForms) {
  const struct {
    const char* text;
    Dsn expected;
    const char* store;
  } cases[] = {
      {"https://abc123@o1.ingest.example.com/42",
       {"https", "abc123", "o1.ingest.example.com", std::nullopt, "", "42"},
       "https://o1.ingest.example.com/api/42/store/"},
      {"http://key@127.0.0.1:9000/7",
       {"http", "key", "127.0.0.1", 9000, "", "7"},
       "http://127.0.0.1:9000/api/7/store/"},
      {"HTTPS://key:secret@example.com/sentry/5",
       {"https", "key", "example.com", std::nullopt, "/sentry", "5"},
       "https://example.com/sentry/api/5/store/"},
      {"http://key@[::1]:8080/3", {"http", "key", "[::1]", 8080, "", "3"}, "http://[::1]:8080/api/3/store/"},
  };
  for (const auto& c : cases) {
    const auto dsn = parse_dsn(c.text);
    ASSERT_TRUE(dsn) << c.text << ": " << dsn.error().message;
    EXPECT_EQ(dsn->scheme, c.expected.scheme) << c.text;
    EXPECT_EQ(dsn->public_key, c.expected.public_key) << c.text;
    EXPECT_EQ(dsn->host, c.expected.host) << c.text;
    EXPECT_EQ(dsn->port, c.expected.port) << c.text;
    EXPECT_EQ(dsn->path, c.expected.path) << c.text;
    EXPECT_EQ(dsn->project_id, c.expected.project_id) << c.text;
    EXPECT_EQ(store_url(*dsn), c.store) << c.text;
  }
}

TEST(DsnParsing, RefusesBrokenEndpointsWithoutQuotingThem) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "not a URL"},
      {"no scheme at all", "not a URL"},
      {"ftp://key@example.com/1", "unsupported scheme (expected http or https)"},
      {"https:key@example.com/1", "missing host"},
      {"https://example.com/1", "missing public key"},
      {"https://:secret@example.com/1", "missing public key"},
      {"https://ke%0Ay@example.com/1", "invalid public key"},
      {"https://key@/1", "missing host"},
      {"https://key@example.com:0/1", "invalid port"},
      {"https://key@example.com:70000/1", "invalid port"},
      {"https://key@example.com", "missing project id"},
      {"https://key@example.com/", "missing project id"},
      {"https://key@example.com/1/", "missing project id"},
      {"https://key@example.com/project", "invalid project id"},
      {"https://key@example.com/12345678901234567890", "invalid project id"},
  };
  for (const auto& c : cases) {
    const auto dsn = parse_dsn(c.text);
    ASSERT_FALSE(dsn) << c.text;
    EXPECT_EQ(dsn.error().message, c.error) << c.text;
  }
}

TEST(ReportEvents, HeaderAndBodyCarryTheConfiguredIdentity) {
  const auto dsn = parse_dsn("https://abc123@example.com/42");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(auth_header_value(*dsn),
            "Sentry sentry_version=7, sentry_client=nuvel-runtime/0.1.0, sentry_key=abc123");
  EXPECT_EQ(release_name(), "nuvel-runtime@0.1.0");

  ReportEvent event{"Nuvel Desktop crash_report: {}", EventLevel::fatal,
                    std::chrono::system_clock::time_point{} + std::chrono::seconds(1'772'357'405) + 5ms};
  json::Object tags;
  tags.emplace("component", json::Value("nuvel-runtime"));
  tags.emplace("diagnostics", json::Value("sanitized"));
  EXPECT_EQ(
      json::to_compact(event_body(event, "00112233445566778899aabbccddeeff", tags)),
      R"({"environment":"production","event_id":"00112233445566778899aabbccddeeff","level":"fatal",)"
      R"("message":"Nuvel Desktop crash_report: {}","platform":"native","release":"nuvel-runtime@0.1.0",)"
      R"("tags":{"component":"nuvel-runtime","diagnostics":"sanitized"},)"
      R"("timestamp":"2026-03-01T09:30:05.005+00:00"})");
}

// The whole path through init, the reports and the release of the handle, against the loopback backend.
class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = TestBackend::start();
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = std::move(*backend);
    auto dir = testing::TempDir::create("nuvel-crash-reporter");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    local_env_.emplace("LOCALAPPDATA", (*dir_ / "local").string());
    logging::install_logger(sink_, logging::LogLevel::trace);
  }
  void TearDown() override {
    logging::install_logger(nullptr, logging::LogLevel::off);
    local_env_.reset();
  }

  std::string dsn(std::string_view project = "42") const {
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(backend_->port()) + "/" +
           std::string(project);
  }

  void expect_no_key_in_logs() {
    for (const auto& line : sink_->target_lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  std::unique_ptr<TestBackend> backend_;
  std::optional<testing::TempDir> dir_;
  std::optional<ScopedVariable> local_env_;
  std::shared_ptr<nuvel::testing::LogCapture> sink_ = std::make_shared<nuvel::testing::LogCapture>();
};

// The event's message after its prefix, parsed.
json::Value reported_json(const json::Value& event, std::string_view prefix) {
  const std::string& message = event.find("message")->as_string();
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  auto parsed = json::parse(message.substr(std::min(prefix.size(), message.size())));
  EXPECT_TRUE(parsed) << message;
  return parsed ? *parsed : json::Value();
}

TEST_F(CrashReporterTest, BothReportsReachTheStoreApiWithTheAuthHeader) {
  backend_->add_reply("POST", "/api/42/store/", ScriptedReply{200, {}, R"({"id":"x"})"});
  backend_->add_reply("POST", "/api/42/store/", ScriptedReply{200, {}, R"({"id":"y"})"});
  ScopedVariable variable(kDsnVariable, "  " + dsn() + "\n");
  std::optional<ReportClientHandle> handle = init();
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(active_client().get(), handle->client());

  record_shutdown("runtime_shutdown");
  write_crash_report("PANIC at src/a.cpp:3; payload omitted");
  handle.reset();
  EXPECT_EQ(active_client(), nullptr);

  const std::vector<RecordedRequest> requests = backend_->requests();
  ASSERT_EQ(requests.size(), 2u) << "all sent before the handle's release returned";
  const std::regex event_id("[0-9a-f]{32}");
  const std::regex timestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  std::vector<json::Value> events;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/42/store/");
    EXPECT_EQ(request.header("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_client=nuvel-runtime/0.1.0, sentry_key=" + std::string(kKey));
    EXPECT_EQ(request.header("content-type"), "application/json");
    auto body = json::parse(request.body);
    ASSERT_TRUE(body) << request.body;
    EXPECT_TRUE(std::regex_match(body->find("event_id")->as_string(), event_id));
    EXPECT_TRUE(std::regex_match(body->find("timestamp")->as_string(), timestamp));
    EXPECT_EQ(*body->find("release"), json::Value("nuvel-runtime@0.1.0"));
    EXPECT_EQ(*body->find("environment"), json::Value("production"));
    EXPECT_EQ(*body->find("platform"), json::Value("native"));
    EXPECT_EQ(json::to_compact(*body->find("tags")),
              R"({"component":"nuvel-runtime","diagnostics":"sanitized"})");
    events.push_back(std::move(*body));
  }

  EXPECT_EQ(*events[0].find("level"), json::Value("info"));
  const json::Value telemetry = reported_json(events[0], "Nuvel Desktop local_telemetry: ");
  EXPECT_EQ(*telemetry.find("reason"), json::Value("runtime_shutdown"));
  auto file = json::parse(testing::read_file(*dir_ / "local" / "Nuvel" / "diagnostics" / "telemetry.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(telemetry, *file) << "the event carries the same snapshot as the file";

  EXPECT_EQ(*events[1].find("level"), json::Value("fatal"));
  const json::Value crash = reported_json(events[1], "Nuvel Desktop crash_report: ");
  EXPECT_EQ(*crash.find("kind"), json::Value("crash_report"));
  EXPECT_EQ(*crash.find("panic_summary"), json::Value("PANIC at src/a.cpp:3; payload omitted"));

  const std::vector<std::string> lines = sink_->target_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "nuvel_runtime::telemetry - Sentry diagnostics enabled with sanitized desktop events"),
            lines.end());
  expect_no_key_in_logs();
}

TEST_F(CrashReporterTest, WithoutAnEndpointOrAfterReleaseNothingIsSent) {
  {
    ScopedVariable variable(kDsnVariable, std::nullopt);
    EXPECT_FALSE(init().has_value());
    record_shutdown("runtime_shutdown");
    write_crash_report("PANIC at src/a.cpp:3; payload omitted");
  }
  {
    ScopedVariable variable(kDsnVariable, dsn());
    std::optional<ReportClientHandle> handle = init();
    ASSERT_TRUE(handle.has_value());
    handle->release();
    record_shutdown("runtime_shutdown");
    write_crash_report("PANIC at src/a.cpp:3; payload omitted");
  }
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_TRUE(fs::exists(*dir_ / "local" / "Nuvel" / "diagnostics" / "crash-report.json")) << "still local";
}

TEST_F(CrashReporterTest, AFailedDeliveryIsLoggedWithTheHostOnly) {
  backend_->add_reply("POST", "/sentry/api/9/store/", ScriptedReply{500, {}, "oops"});
  auto dsn_value = parse_dsn(dsn("sentry/9"));
  ASSERT_TRUE(dsn_value);
  auto client = ReportClient::start(*dsn_value);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_TRUE((*client)->capture("Nuvel Desktop local_telemetry: {}", EventLevel::info));
  (*client)->close(kShutdownTimeout);

  ASSERT_EQ(backend_->requests().size(), 1u);
  EXPECT_EQ(backend_->requests()[0].target, "/sentry/api/9/store/");
  const std::vector<std::string> lines = sink_->target_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "nuvel_runtime::telemetry - diagnostics event not accepted by 127.0.0.1: HTTP 500");
  expect_no_key_in_logs();
}

TEST_F(CrashReporterTest, TheQueueHoldsSixteenEventsAndTheRestIsDropped) {
  // The first event stays in flight until the close gives it up, so the sender takes nothing more from the
  // queue while it is filled, however slowly this thread runs.
  ScriptedReply slow{200, {}, "{}"};
  slow.delay = 60s;
  backend_->add_reply("POST", "/api/42/store/", slow);
  auto dsn_value = parse_dsn(dsn());
  ASSERT_TRUE(dsn_value);
  auto client = ReportClient::start(*dsn_value);
  ASSERT_TRUE(client) << client.error().message;

  ASSERT_TRUE((*client)->capture("first", EventLevel::info));
  ASSERT_TRUE(backend_->wait_for_requests(1, kArrival)) << "the first event is in flight";
  int accepted = 0;
  for (int i = 0; i < 20; ++i) accepted += (*client)->capture("more", EventLevel::info) ? 1 : 0;
  EXPECT_EQ(accepted, 16);
  (*client)->close(kShutdownTimeout);
  EXPECT_FALSE((*client)->capture("late", EventLevel::info)) << "a closed client takes nothing";
}

TEST_F(CrashReporterTest, AnEndpointThatNeverAnswersDoesNotHoldUpTheRelease) {
  ScriptedReply never{200, {}, "{}"};
  never.delay = 60s;
  backend_->add_reply("POST", "/api/42/store/", never);
  ScopedVariable variable(kDsnVariable, dsn());
  std::optional<ReportClientHandle> handle = init();
  ASSERT_TRUE(handle.has_value());
  record_shutdown("runtime_shutdown");
  ASSERT_TRUE(backend_->wait_for_requests(1, kArrival));
  handle.reset();
  EXPECT_TRUE(backend_->wait_for_abandoned_replies(1, kArrival)) << "the transfer was given up";
  expect_no_key_in_logs();
}

}  // namespace
}  // namespace nuvel::runtime::telemetry
