// The supervision tests' shared pieces: event lines, waiting on the status, and a staged runtime folder
// for the launch, command and stop tests with the stand-in runtime or the real one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/features/runtime_supervision/sidecar/launch.hpp"
#include "testing/build_paths.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::desktop::sidecar::testing_support {

namespace fs = std::filesystem;

inline const std::string kReadyLine =
    R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":77,"capabilities":["lifecycle"]}})";

inline std::string event(std::uint64_t sequence, const std::string& body) {
  return R"({"schemaVersion":3,"sequence":)" + std::to_string(sequence) + R"(,"event":)" + body + "}";
}

// Reads the status until `done` holds, woken by the reader or every 25 ms for an exit; 30 s at most.
inline RuntimeStatus wait_for(const RuntimeSupervisor& supervisor,
                              const std::function<bool(const RuntimeStatus&)>& done) {
  Waiter waiter = supervisor.waiters().register_waiter();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    RuntimeStatus status = read_status(supervisor);
    if (done(status) || std::chrono::steady_clock::now() > deadline) return status;
    waiter.wait_for(std::chrono::milliseconds(25));
  }
}

using ::nuvel::testing::read_file;

// A staged runtime folder holding `program` as the runtime and a stand-in library, and an application data
// folder for the handoff file.
class StagedRuntime {
 public:
  explicit StagedRuntime(const fs::path& program, bool with_library = true,
                         util::WallClock clock = util::system_wall_clock)
      : supervisor(new_shared_state(clock)) {
    auto dir = ::nuvel::testing::TempDir::create("nuvel-launch");
    EXPECT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    fs::create_directories(stage());
    fs::copy_file(program, stage() / "nuvel-runtime");
    if (with_library) std::ofstream(stage() / "libonnxruntime.so.1") << "stand-in";
    env_.set("APPDATA", (*dir_ / "appdata").string());
    env_.set("NUVEL_QT_RESOURCE_DIR", "/not/for/the/runtime");
    // The outside helper's folder is the runtime's own to be given; the desktop does not pass it on.
    env_.set("NUVEL_LCU_DIR", "/not/for/the/runtime");
    env_.unset("NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE");
  }
  ~StagedRuntime() {
    (void)supervisor.with_state([this](RuntimeSupervisorState& state) {
      if (state.running) give_up_child(state, "test over", supervisor.now_ms());
    });
  }
  StagedRuntime(const StagedRuntime&) = delete;
  StagedRuntime& operator=(const StagedRuntime&) = delete;

  fs::path stage() const { return *dir_ / "stage"; }
  fs::path handoff() const { return *dir_ / "appdata" / "Nuvel" / "runtime" / "runtime-config-v1.json"; }
  void script(const std::vector<std::string>& lines) const {
    std::ofstream out(stage() / "fake-runtime-script.txt");
    for (const auto& line : lines) out << line << '\n';
  }
  LaunchSources sources(std::string backend = "http://127.0.0.1:9") const {
    records::LauncherSettings settings;
    settings.language = "en";
    return {{.backend_base_url = [backend] { return Result<std::string>(backend); },
             .active_character_id = [] { return std::string("tamsel"); },
             .speech_model_dir = [] { return std::optional<fs::path>(); },
             .launcher_settings = [settings] { return Result<records::LauncherSettings>(settings); }},
            stage()};
  }
  std::set<std::string> child_environment_names() const {
    std::set<std::string> names;
    std::istringstream lines(read_file(stage() / "fake-runtime-env.log"));
    for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
    return names;
  }

  RuntimeSupervisor supervisor;

 private:
  std::optional<::nuvel::testing::TempDir> dir_;
  ::nuvel::testing::ScopedEnv env_;
};

inline fs::path fake_runtime() {
  return fs::path(::nuvel::testing::build_paths::kBinDir).parent_path() / "tests" / "nuvel-fake-runtime";
}

}  // namespace nuvel::desktop::sidecar::testing_support
