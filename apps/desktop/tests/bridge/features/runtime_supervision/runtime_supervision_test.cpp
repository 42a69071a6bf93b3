// The controller with the real runtime supervisor and a scripted stand-in runtime program: the launch
// shows "Nuvel started" and the monitor brings every event to the models, a finished voice turn reaches
// the history once, a crash is brought back with the session, and the quit stops the program.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/features/runtime_supervision/runtime_supervisor.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"
#include "testing/build_paths.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::process_events_until;

std::string event(std::uint64_t sequence, const std::string& body) {
  return R"({"schemaVersion":3,"sequence":)" + std::to_string(sequence) + R"(,"event":)" + body + "}";
}
const std::string kReady =
    R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":77,"capabilities":["lifecycle"]}})";
const std::string kListening =
    R"({"type":"status","phase":"listening","transportReady":true,"sessionActive":true,"visionEnabled":false,"visionSource":"screen"})";
const std::string kTurn =
    R"({"type":"turn_completed","turn":{"turnId":"t-1","userText":"hello","assistantText":"hi","completionStatus":"completed"}})";
const std::string kStopped = R"({"type":"stopped","reason":"ui_host_shutdown"})";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RuntimeSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_application();
    auto dir = ::nuvel::testing::TempDir::create("nuvel-supervision");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    fs::create_directories(stage());
    fs::copy_file(
        fs::path(::nuvel::testing::build_paths::kBinDir).parent_path() / "tests" / "nuvel-fake-runtime",
        stage() / "nuvel-runtime");
    std::ofstream(stage() / "libonnxruntime.so.1") << "stand-in";
    env_.set("APPDATA", (*dir_ / "appdata").string());
    env_.set("LOCALAPPDATA", (*dir_ / "localappdata").string());
    env_.set("NUVEL_QT_RESOURCE_DIR", stage().string());
    env_.unset("NUVEL_RUNTIME_CRASH_LOOP_OVERRIDE");

    fakes_.account->session =
        app_controller::AccountSession{"token", "http://127.0.0.1:9", "verified", "", ""};
    records::LauncherSettingsSnapshot settings;
    settings.settings.language = "en";
    fakes_.store->settings = settings;
    fakes_.store->active.id = "tamsel";
    app_controller::DesktopServices services = fakes_.services();
    services.runtime = runtime_supervision::make_runtime_supervisor(fakes_.account, fakes_.store);
    app_controller::install_services_factory([services] { return services; });

    controller_ = std::make_unique<app_controller::AppController>();
    controller_->setAuth(&auth_);
    controller_->setChat(&chat_);
    controller_->setRuntimeStatus(&runtime_);
    controller_->setActiveCharacter(QStringLiteral("tamsel"));
    auth_.setBackendBaseUrl(QStringLiteral("http://127.0.0.1:9"));
    auth_.setEmail(QStringLiteral("ada@example.test"));
  }
  void TearDown() override {
    controller_.reset();
    app_controller::install_services_factory({});
  }

  fs::path stage() const { return *dir_ / "stage"; }
  void script(const std::vector<std::string>& lines) const {
    std::ofstream out(stage() / "fake-runtime-script.txt");
    for (const auto& line : lines) out << line << '\n';
  }
  std::string received() const { return read_text(stage() / "fake-runtime-stdin.log"); }
  // The turns the history was given so far, read under the store's lock.
  auto recorded_turns() {
    std::lock_guard lock(fakes_.store->mutex);
    return fakes_.store->voice_turns;
  }
  bool settle() {
    return process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }

  std::optional<::nuvel::testing::TempDir> dir_;
  ::nuvel::testing::ScopedEnv env_;
  testing::Fakes fakes_;
  models::AuthModel auth_;
  models::ChatModel chat_;
  models::RuntimeStatusModel runtime_;
  std::unique_ptr<app_controller::AppController> controller_;
};

TEST_F(RuntimeSupervisionTest, TheInstalledSpeechModelsFolderReachesTheHandoffAndTheEnvironment) {
  script({kReady, "@await shutdown", event(2, kStopped), "@exit 0"});
  const fs::path model = *dir_ / "content/packages/speech.parakeet-tdt-0.6b-v3-int8/1.0.0";
  auto supervisor =
      runtime_supervision::make_runtime_supervisor(fakes_.account, fakes_.store, util::system_wall_clock,
                                                   [model] { return std::optional<fs::path>(model); });
  auto started = supervisor->start_runtime(stage());
  ASSERT_TRUE(started) << started.error().message;
  const std::string handoff = read_text(*dir_ / "appdata/Nuvel/runtime/runtime-config-v1.json");
  EXPECT_NE(handoff.find("\"speechModelDir\": \"" + model.string() + "\""), std::string::npos) << handoff;
  EXPECT_EQ(count_of(read_text(stage() / "fake-runtime-env.log"),
                     "NUVEL_SPEECH_MODEL_DIR=" + model.string() + "\n"),
            1u);
  (void)supervisor->stop_runtime();  // the stand-in ends on the shutdown command
}

TEST_F(RuntimeSupervisionTest, ALaunchedRuntimesEventsReachTheModelsAndItsTurnTheHistoryOnce) {
  script({kReady, "@await start_session", event(2, kListening), event(3, kTurn),
          event(4, R"({"type":"caption","text":"hi"})"), "@await shutdown", event(5, kStopped), "@exit 0"});
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Nuvel started"))
      << controller_->errorMessage().toStdString();

  // The caption and the finished turn reach the desktop by different paths, in either order.
  ASSERT_TRUE(process_events_until(
      [&] { return runtime_.caption() == QStringLiteral("hi") && !recorded_turns().empty(); }));
  EXPECT_EQ(runtime_.state(), QStringLiteral("running"));
  EXPECT_EQ(runtime_.phase(), QStringLiteral("listening"));
  EXPECT_TRUE(runtime_.sessionActive());
  const auto turns = recorded_turns();
  ASSERT_EQ(turns.size(), 1U);
  EXPECT_EQ(turns[0].turn.turn_id, "t-1");
  EXPECT_EQ(turns[0].character_id, "tamsel");

  QSignalSpy ready(controller_.get(), &app_controller::AppController::shutdownReady);
  controller_->shutdown();
  ASSERT_TRUE(settle());
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(controller_->status(), QStringLiteral("Ready to quit"));
  EXPECT_EQ(controller_->state().services.runtime->read_status().snapshot.state,
            records::RuntimeProcessState::not_running);
  EXPECT_EQ(count_of(received(), R"("type":"shutdown")"), 1U);
  EXPECT_EQ(recorded_turns().size(), 1U);
}

TEST_F(RuntimeSupervisionTest, AnUnexpectedExitIsBroughtBackWithTheSessionByTheMonitor) {
  script({kReady, "@await start_session", event(2, kListening), "@await set_vision_enabled", "@exit 3"});
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller_->status(), QStringLiteral("Nuvel started"))
      << controller_->errorMessage().toStdString();
  ASSERT_TRUE(process_events_until([&] { return runtime_.phase() == QStringLiteral("listening"); }));
  const std::optional<std::uint32_t> first =
      controller_->state().services.runtime->read_status().snapshot.pid;

  // The next child the restore starts serves the session until the quit.
  script({kReady, "@await set_vision_enabled", event(2, kListening), "@await shutdown", event(3, kStopped),
          "@exit 0"});
  ASSERT_TRUE(controller_->setRuntimeVisionEnabled(true));
  ASSERT_TRUE(process_events_until([&] {
    const records::RuntimeStatus status = controller_->state().services.runtime->read_status();
    // Its status comes once it has read the whole replay.
    return status.snapshot.pid != first && status.snapshot.event_sequence == 2;
  }));
  ASSERT_TRUE(process_events_until([&] { return runtime_.state() == QStringLiteral("running"); }));
  EXPECT_EQ(count_of(received(), R"("type":"start_session")"), 2U);
  EXPECT_EQ(controller_->state().services.runtime->read_status().snapshot.crash_loop.exit_count, 1U);

  controller_->shutdown();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Ready to quit"));
}

TEST_F(RuntimeSupervisionTest, WithoutASessionTheLaunchShowsTheAccountsText) {
  fakes_.account->session = fail("Sign in to send launcher messages.");
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("runtime"));
  EXPECT_NE(controller_->errorMessage().indexOf(QStringLiteral("Sign in")), -1)
      << controller_->errorMessage().toStdString();
  EXPECT_FALSE(fs::exists(stage() / "fake-runtime-stdin.log"));
}

}  // namespace
}  // namespace nuvel::desktop
