// The runtime's local telemetry through its real interfaces: every run of nuvel-runtime that reaches its
// end, normally or with a controller error, leaves telemetry.json in the diagnostics folder and, with a
// crash-report endpoint in its environment, sends the same snapshot there before it exits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "runtime_e2e_support.hpp"
#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_backend.hpp"
#include "testing/test_files.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::TempDir;

constexpr std::string_view kShutdownCommand =
    R"({"schemaVersion":3,"requestId":"fedcba9876543210fedcba9876543210",)"
    R"("command":{"type":"shutdown","reason":"done"}})"
    "\n";
// Both endpoint tests put this before the @ of the address and afterwards search the log for it.
constexpr std::string_view kKey = "f00dfeedf00dfeedf00dfeedf00dfeed";

// The fraction may be missing or have 3, 6 or 9 digits. The offset must be spelled +00:00; a
// trailing Z does not match.
const std::regex kUtcTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

using nuvel::testing::file_mode;

using nuvel::testing::read_file;

// Keys come in the object's own iteration order. A value that is no object gives an empty list, so
// the comparison with the expected keys fails instead of as_object() being called on the wrong
// type.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& entry : object.as_object()) keys.push_back(entry.first);
  return keys;
}

// The telemetry.json that one run left: owner-only, indented, every member present and nothing recorded.
void expect_clean_shutdown_telemetry(const fs::path& diagnostics) {
  // A failed ASSERT here leaves only this helper, not the calling test, so callers make it their
  // last step.
  const fs::path file = diagnostics / "telemetry.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(file_mode(diagnostics), 0700u);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_FALSE(fs::exists(diagnostics / "crash-report.json")) << "no panic, no crash report";

  const std::string text = read_file(file);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << text;
  const json::Value& report = *parsed;
  // Writing the parsed value out again must give the same bytes, so a different indentation or an
  // extra line break fails even though the JSON is equal.
  EXPECT_EQ(text, json::to_pretty(report)) << "indented, keys in byte order, no line break at the end";
  const std::vector<std::string> expected_keys = {"app_version",    "counters",   "generated_at",
                                                  "kind",           "latency_ms", "reason",
                                                  "schema_version", "started_at", "uptime_seconds"};
  EXPECT_EQ(keys_of(report), expected_keys);
  EXPECT_EQ(*report.find("app_version"), json::Value("2.0.0"));
  EXPECT_EQ(*report.find("kind"), json::Value("local_telemetry"));
  // The reason is the same for a run ended by a controller error; only the exit code tells the two
  // apart.
  EXPECT_EQ(*report.find("reason"), json::Value("runtime_shutdown"));
  EXPECT_EQ(*report.find("schema_version"), json::Value(1));
  EXPECT_TRUE(report.find("uptime_seconds")->is_number());
  EXPECT_TRUE(std::regex_match(report.find("started_at")->as_string(), kUtcTime));
  EXPECT_TRUE(std::regex_match(report.find("generated_at")->as_string(), kUtcTime));
  // Comparing as text works because the fields have fixed widths and the offset is the same.
  // Fractions of different length still sort correctly, since '+' comes before '.' and the digits:
  // ".123+00:00" sorts before ".123456+00:00".
  EXPECT_LE(report.find("started_at")->as_string(), report.find("generated_at")->as_string());

  const json::Value& counters = *report.find("counters");
  // The exact count means that adding or removing a counter requires changing this number; the
  // same goes for the latency entries below.
  EXPECT_EQ(counters.as_object().size(), 16u);
  for (const auto& entry : counters.as_object()) EXPECT_EQ(entry.second, json::Value(0)) << entry.first;
  const json::Value& latency = *report.find("latency_ms");
  EXPECT_EQ(latency.as_object().size(), 13u);
  for (const auto& entry : latency.as_object())
    EXPECT_EQ(json::to_compact(entry.second), R"({"count":0,"max":0,"p50":0,"p95":0})") << entry.first;
}

class TelemetryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-e2e-telemetry");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    // Only composed here, not created, so the modes checked later are those the program gave the
    // folder and its file.
    diagnostics_ = *dir_ / "local" / "Nuvel" / "diagnostics";
  }

  // No handoff file: a normal start ends in the controller's configuration error.
  ChildOptions options() const {
    ChildOptions o;
    o.program = fs::path(::nuvel::testing::build_paths::kBinDir) / "nuvel-runtime";
    o.environment["LOCALAPPDATA"] = (*dir_ / "local").string();
    o.environment["APPDATA"] = (*dir_ / "roaming").string();
    o.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = std::nullopt;
    o.environment["NUVEL_LOG_LEVEL"] = "info";
    o.environment["NUVEL_SENTRY_DSN"] = std::nullopt;
    return o;
  }

  // Returns nothing when the start fails, which equals no expected status. Output is read to its
  // end before the wait, so a full pipe cannot hold up the program's exit.
  static std::optional<ExitStatus> run_to_end(const ChildOptions& options) {
    auto child = ChildProcess::start(options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return std::nullopt;
    child->close_stdin();
    (void)child->read_to_end(kTimeout);
    return child->wait_exit(kTimeout);
  }

  std::string log_text() const { return read_file(*dir_ / "local" / "Nuvel" / "logs" / "nuvel-overlay.log"); }

  std::optional<TempDir> dir_;
  fs::path diagnostics_;
};

TEST_F(TelemetryEndToEndTest, AContractTestRunEndedByShutdownLeavesItsTelemetry) {
  auto o = options();
  o.arguments = {"--control-contract-test"};
  auto child = ChildProcess::start(o);
  ASSERT_TRUE(child) << child.error().message;
  // Waits for the first line before sending the command. Standard input stays open, so it is the
  // shutdown command that ends this run and not the end of input, hence status 0.
  ASSERT_TRUE(child->read_line(kTimeout).has_value()) << "ready";
  ASSERT_TRUE(child->write_stdin(kShutdownCommand));
  (void)child->read_to_end(kTimeout);
  EXPECT_EQ(child->wait_exit(kTimeout), ExitStatus::exited(0));
  expect_clean_shutdown_telemetry(diagnostics_);
}

TEST_F(TelemetryEndToEndTest, ARunEndedByAControllerErrorAlsoLeavesItsTelemetry) {
  EXPECT_EQ(run_to_end(options()), ExitStatus::exited(kExitControllerFailed));
  expect_clean_shutdown_telemetry(diagnostics_);
}

TEST_F(TelemetryEndToEndTest, AConfiguredEndpointReceivesTheSameSnapshotBeforeTheProcessEnds) {
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend) << backend.error().message;
  (*backend)->add_reply("POST", "/api/17/store/", testing::ScriptedReply{200, {}, R"({"id":"1"})"});

  auto o = options();
  // Replaces the unset value from options(). The last path segment, 17, is the project id, and it
  // reappears in the path /api/17/store/ for which the backend has its reply.
  o.environment["NUVEL_SENTRY_DSN"] =
      "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string((*backend)->port()) + "/17";
  EXPECT_EQ(run_to_end(o), ExitStatus::exited(kExitControllerFailed));

  // Read only after run_to_end has seen the exit, so a request found here was sent while the
  // process was still running.
  const auto requests = (*backend)->requests();
  ASSERT_EQ(requests.size(), 1u) << "sent before the process ended";
  EXPECT_EQ(requests[0].header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=nuvel-runtime/0.1.0, sentry_key=" + std::string(kKey));
  auto event = json::parse(requests[0].body);
  ASSERT_TRUE(event) << requests[0].body;
  EXPECT_EQ(*event->find("level"), json::Value("info"));
  const std::string& message = event->find("message")->as_string();
  const std::string prefix = "Nuvel Desktop local_telemetry: ";
  // Must hold before the prefix is cut off: what follows it is parsed as the snapshot's JSON.
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  auto sent = json::parse(message.substr(prefix.size()));
  auto written = json::parse(read_file(diagnostics_ / "telemetry.json"));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(written);
  // Values are compared, not text, so layout does not matter. The members include generated_at, so
  // a second snapshot taken at another time would differ.
  EXPECT_EQ(*sent, *written);

  const std::string log = log_text();
  EXPECT_NE(
      log.find(
          " INFO  nuvel_runtime::telemetry - Sentry diagnostics enabled with sanitized desktop events\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the key never reaches the log";
}

TEST_F(TelemetryEndToEndTest, AnInvalidEndpointIsLoggedOnceAndTheRunGoesOnLocally) {
  auto o = options();
  // The address is well formed up to its last path segment, which is not accepted as a project id;
  // the warning below names that as the reason.
  o.environment["NUVEL_SENTRY_DSN"] = "https://" + std::string(kKey) + "@example.invalid/not-a-project";
  EXPECT_EQ(run_to_end(o), ExitStatus::exited(kExitControllerFailed));

  const std::string log = log_text();
  const std::string warning =
      " WARN  nuvel_runtime::telemetry - Sentry diagnostics disabled; invalid DSN: invalid project id\n";
  // The second search starts one character after the first match, so it finds only a repetition.
  // If there is no match at all, npos + 1 wraps to 0 and the second search covers the whole log,
  // leaving the first check to report the failure.
  const auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warn line";
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the key never reaches the log";
  // A refused endpoint stops only the sending; the local file is still written.
  EXPECT_TRUE(fs::exists(diagnostics_ / "telemetry.json"));
}

}  // namespace
}  // namespace nuvel::e2e
