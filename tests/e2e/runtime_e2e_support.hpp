// What the end-to-end tests of nuvel-runtime share: command lines in the control protocol's form, the
// handoff file, the stored sign-in under a per-run protection key, the program's start-up options, driving
// a started program over its standard input and output, and reading event lines and files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/token_protection.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/signed_in_session.hpp"
#include "testing/test_files.hpp"

namespace nuvel::e2e {

// How long a test waits for one expected line, event or exit of the program.
inline constexpr std::chrono::seconds kTimeout{20};
// The exit code of a run whose controller failed.
inline constexpr int kExitControllerFailed = 70;
// The stored sign-in's session token and the backend's configuration path.
inline constexpr std::string_view kToken = "e2e-session-token";
inline constexpr std::string_view kConfigPath = "/api/realtime/config/";
// The caption shown while the account's access is checked again.
inline constexpr std::string_view kRecheckCaption =
    "Checking your account. Return to the launcher to continue.";

// The request id of the n-th command: 32 hexadecimal digits.
inline std::string request_id(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

inline std::string command_line(int n, const std::string& command) {
  return R"({"schemaVersion":3,"requestId":")" + request_id(n) + R"(","command":)" + command + "}\n";
}

// A handoff configuration for the backend at `backend` and `character`, push-to-talk, screen as the vision
// source.
inline std::string handoff(const std::string& backend, bool vision_on = false,
                           const std::string& character = "zo_ruda", bool skip_all_permissions = false) {
  return R"({"schemaVersion":1,"backendBaseUrl":")" + backend + R"(","character":")" + character +
         R"(","language":"en","visionSource":"screen","micDevice":null,)"
         R"("speakerDevice":null,"micMode":"push_to_talk","openMicConsentAccepted":false,"speechModelDir":null,)"
         R"("visionDefaultOn":)" +
         (vision_on ? "true" : "false") + R"(,"overlayRenderQuality":"low","skipAllPermissions":)" +
         (skip_all_permissions ? "true" : "false") + "}";
}

using testing::store_signed_in_session;

using nuvel::testing::read_file;

// A string member of an event, or "<none>".
inline std::string text_member(const json::Value& event, std::string_view key) {
  const auto* v = event.find(key);
  return v && v->is_string() ? v->as_string() : "<none>";
}

inline std::string type_of(const json::Value& event) { return text_member(event, "type"); }

// The runtime as the desktop starts it, for a test: its folders under `dir` ("local", "roaming" and
// "config", where the protection key lives), the handoff file, the backend, info-level logs, and neither
// the test agent nor crash reporting.
inline testing::ChildOptions runtime_options(const std::filesystem::path& dir,
                                             const std::filesystem::path& handoff_path,
                                             const std::string& backend_base_url) {
  testing::ChildOptions options;
  options.program = std::filesystem::path(::nuvel::testing::build_paths::kBinDir) / "nuvel-runtime";
  options.environment["LOCALAPPDATA"] = (dir / "local").string();
  options.environment["APPDATA"] = (dir / "roaming").string();
  options.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
  options.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = handoff_path.string();
  options.environment["NUVEL_BACKEND_BASE_URL"] = backend_base_url;
  options.environment["NUVEL_TEST_AGENT"] = std::nullopt;
  options.environment["NUVEL_SENTRY_DSN"] = std::nullopt;
  options.environment["NUVEL_LOG_LEVEL"] = "info";
  return options;
}

// A started runtime driven over its standard input and output, for a fixture to derive from: every event
// read is kept in `events_`, in order.
class RuntimeDriver {
 public:
  static constexpr std::chrono::milliseconds kDriverTimeout{20'000};

 protected:
  // Starts the program and reads its first event, which must be "ready".
  void start_program(const testing::ChildOptions& options) {
    auto child = testing::ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
    auto ready = next_event(kDriverTimeout);
    ASSERT_TRUE(ready);
    ASSERT_EQ(type_of(*ready), "ready");
  }

  void send_command(const std::string& line) {
    auto written = child_->write_stdin(line);
    ASSERT_TRUE(written) << written.error().message;
  }

  // The next event, or nothing when none arrives within `timeout`.
  std::optional<json::Value> next_event(std::chrono::milliseconds timeout) {
    auto line = child_->read_line(timeout);
    if (!line) return std::nullopt;
    auto value = json::parse(*line);
    if (!value || !value->find("event")) {
      ADD_FAILURE() << "not an event line: " << *line;
      return std::nullopt;
    }
    events_.push_back(*value->find("event"));
    return events_.back();
  }

  // Reads events until `wanted` holds for one (returned) or `timeout` passes.
  std::optional<json::Value> event_where(const std::function<bool(const json::Value&)>& wanted,
                                         std::chrono::milliseconds timeout = kDriverTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = next_event(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) return std::nullopt;
      if (wanted(*event)) return event;
    }
    return std::nullopt;
  }

  // Reads whatever arrives for `how_long`, or until the output ends.
  void drain_for(std::chrono::milliseconds how_long) {
    const auto deadline = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!next_event(
              std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) &&
          child_->stdout_stop() != testing::ReadStop::timeout)
        return;
    }
  }

  // Shuts the runtime down normally: "stopped", the end of its output and exit status 0.
  void shut_down() {
    send_command(command_line(99, R"({"type":"shutdown","reason":"test_done"})"));
    EXPECT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "stopped"; }));
    (void)child_->read_to_end(kDriverTimeout);
    EXPECT_EQ(child_->wait_exit(kDriverTimeout), testing::ExitStatus::exited(0));
  }

  std::optional<testing::ChildProcess> child_;
  std::vector<json::Value> events_;
};

}  // namespace nuvel::e2e
