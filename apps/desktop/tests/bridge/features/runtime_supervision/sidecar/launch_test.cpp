/*
 * Launches runtimes from a staged folder through start_runtime and checks what the caller gets
 * back. The launch cases set up a StagedRuntime, often with a script for the fake child, and start
 * it with its own supervisor and sources. A launch returns a running status after the child's
 * ready event, or fails with a message that names the reason. Repeated launches on one supervisor
 * show what the first leaves for the next: the same child while it runs, and a block after three
 * unexpected exits. The final case runs the real binary.
 */
#include "bridge/features/runtime_supervision/sidecar/launch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "staged_runtime.hpp"
#include "testing/build_paths.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::desktop::sidecar {
namespace {

namespace fs = std::filesystem;
using records::RuntimeProcessState;
using namespace testing_support;

TEST(RuntimeLaunch, StartsTheStagedRuntimeWithItsOwnEnvironmentAndWaitsForReadiness) {
  StagedRuntime staged(fake_runtime());
  // Readiness lets the launch return, and waiting for a shutdown line keeps the child alive for
  // the second launch below.
  staged.script({kReadyLine, "@await shutdown"});
  const auto started = start_runtime(staged.supervisor, staged.sources());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->snapshot.state, RuntimeProcessState::running);
  EXPECT_EQ(started->snapshot.executable_path,
            std::optional<std::string>(fs::canonical(staged.stage() / "nuvel-runtime").string()));
  // getcwd gives the path with links resolved, so the stage folder is made canonical before
  // comparing. The log is complete by now, since the fake writes it before its ready event.
  EXPECT_EQ(read_file(staged.stage() / "fake-runtime-cwd.log"), fs::canonical(staged.stage()).string());
  EXPECT_TRUE(fs::exists(staged.handoff()));

  const auto names = staged.child_environment_names();
  for (const char* name :
       {"NUVEL_RUNTIME_HANDOFF_PATH", "NUVEL_BACKEND_BASE_URL", "ORT_DYLIB_PATH", "APPDATA"})
    EXPECT_TRUE(names.contains(name)) << name;
  for (const char* name : {"NUVEL_QT_RESOURCE_DIR", "NUVEL_SPEECH_MODEL_DIR",
                           "NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE", "NUVEL_LCU_DIR"})
    EXPECT_FALSE(names.contains(name)) << name;
  const std::string env = read_file(staged.stage() / "fake-runtime-env.log");
  // The line feed is part of the search, so a longer value that merely starts like this one does
  // not pass.
  EXPECT_NE(env.find("NUVEL_RUNTIME_HANDOFF_PATH=" + staged.handoff().string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("NUVEL_BACKEND_BASE_URL=http://127.0.0.1:9\n"), std::string::npos);

  // A second launch returns the same child and starts nothing.
  const auto again = start_runtime(staged.supervisor, staged.sources());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->snapshot.pid, started->snapshot.pid);
}

TEST(RuntimeLaunch, StagingFailuresNameTheMissingFile) {
  {
    StagedRuntime staged(fake_runtime(), false);
    const auto refused = start_runtime(staged.supervisor, staged.sources());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "RUNTIME_ONNX_MISSING: libonnxruntime.so.1 is not staged with Nuvel");
    EXPECT_FALSE(fs::exists(staged.handoff()));
  }
  {
    StagedRuntime staged(fake_runtime());
    fs::remove(staged.stage() / "nuvel-runtime");
    const auto refused = start_runtime(staged.supervisor, staged.sources());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "RUNTIME_BINARY_MISSING: nuvel-runtime is not staged with Nuvel");
  }
}

// A failure after the process has started but before readiness reaches the caller as the launch
// error and counts towards the crash loop. The second script has the right sequence number 1, so
// only its event type is wrong.
TEST(RuntimeLaunch, AChildThatFailsBeforeReadinessFailsTheLaunch) {
  const struct {
    const char* name;
    std::vector<std::string> script;
    std::string expected;
  } cases[] = {
      {"exit 3", {"@exit 3"}, "RUNTIME_EXITED: runtime exited unexpectedly with exit code: 3"},
      {"status first",
       {R"({"schemaVersion":3,"sequence":1,"event":{"type":"status","phase":"idle","transportReady":false,"sessionActive":false,"visionEnabled":false,"visionSource":"screen"}})",
        "@ignore-input"},
       "RUNTIME_PROTOCOL_ERROR: first runtime event was not readiness"},
  };
  for (const auto& c : cases) {
    StagedRuntime staged(fake_runtime());
    staged.script(c.script);
    const auto refused = start_runtime(staged.supervisor, staged.sources());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.expected) << c.name;
    const auto status = read_status(staged.supervisor);
    EXPECT_EQ(status.snapshot.state, RuntimeProcessState::crashed) << c.name;
    EXPECT_EQ(status.snapshot.crash_loop.exit_count, 1U) << c.name;
    EXPECT_FALSE(fs::exists(staged.handoff())) << c.name;
  }
}

TEST(RuntimeLaunch, ThreeFailedLaunchesBlockTheNextUnlessOverridden) {
  StagedRuntime staged(fake_runtime());
  staged.script({"@exit 3"});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(start_runtime(staged.supervisor, staged.sources()));
  // If the child ran a fourth time the error would be RUNTIME_EXITED again, so the different
  // message shows that the launch was stopped before it.
  auto refused = start_runtime(staged.supervisor, staged.sources());
  ASSERT_FALSE(refused);
  // Refers into refused, so it must not be used after refused is assigned again below.
  const std::string& text = refused.error().message;
  EXPECT_EQ(
      text.rfind("RUNTIME_CRASH_LOOP_DETECTED: runtime launch blocked after 3 unexpected exits; retry after "
                 "cooldown (blocked until ",
                 0),
      0U)
      << text;
  EXPECT_TRUE(text.ends_with(" ms since Unix epoch)")) << text;
  EXPECT_EQ(read_status(staged.supervisor).snapshot.last_error, std::optional<std::string>(text));

  testing::ScopedEnv env;
  env.set("NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE", "2");
  refused = start_runtime(staged.supervisor, staged.sources());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("RUNTIME_CRASH_LOOP_DETECTED: ", 0), 0U);
  env.set("NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE", "  YeS ");
  // The override only lifts the block. The script has to change too, or the child would exit with
  // code 3 again.
  staged.script({kReadyLine, "@await shutdown"});
  const auto started = start_runtime(staged.supervisor, staged.sources());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->snapshot.state, RuntimeProcessState::running);
}

// Blanks at the ends are trimmed and case is ignored, but the whole value must be 1, on, yes or
// true. nullptr is what getenv returns for an unset variable, and it counts as not set.
TEST(CrashLoopOverride, AcceptsOnlyTheFourWords) {
  for (const char* value : {"1", "on", "YES", " true\t", "On"})
    EXPECT_TRUE(crash_loop_override_set(value)) << value;
  for (const char* value : {"2", "", "no", "yes please", "\xff"})
    EXPECT_FALSE(crash_loop_override_set(value)) << value;
  EXPECT_FALSE(crash_loop_override_set(nullptr));
}

TEST(RuntimeLaunch, TheRealRuntimePublishesReadiness) {
  StagedRuntime staged(fs::path(testing::build_paths::kBinDir) / "nuvel-runtime");
  fs::remove(staged.stage() / "libonnxruntime.so.1");
  // create_symlink fails when the name is taken, which is why the staged library is removed first.
  fs::create_symlink(testing::build_paths::kOrtTestLibrary, staged.stage() / "libonnxruntime.so.1");
  const auto started = start_runtime(staged.supervisor, staged.sources());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->snapshot.state, RuntimeProcessState::running);
  // Readiness is event 1, and the real runtime may already have sent more by the time the status
  // is taken.
  EXPECT_GE(started->snapshot.event_sequence, 1U);
}

}  // namespace
}  // namespace nuvel::desktop::sidecar
