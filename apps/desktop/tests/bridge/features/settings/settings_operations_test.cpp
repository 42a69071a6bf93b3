// The settings jobs against fake services, for what the real runtime cannot be made to show on demand: the
// restart after a save in each runtime state, which character state a refresh and a save hand back, and the
// choice of a character with the runtime started again on it.
#include "bridge/features/settings/settings_operations.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "features/settings/launcher_settings.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Sets the two fields that decide whether a restart happens and whether a session follows it; the
// rest of the status keeps its defaults.
records::RuntimeStatus status_in(records::RuntimeProcessState state, bool session_active) {
  records::RuntimeStatus status;
  status.snapshot.state = state;
  status.snapshot.session_active = session_active;
  return status;
}

TEST(RuntimeRestartAfterSettings, EachRuntimeState) {
  using State = records::RuntimeProcessState;
  // The expected calls are compared in order, so a start before the stop would fail the case.
  struct Case {
    const char* name;
    State state;
    bool session_active;
    std::vector<std::string> calls;
    bool restarted;
  };
  // Only a runtime that is starting or running is restarted. A session is started again only where
  // one was active: the starting case has none and ends after two calls, the running case makes a
  // third.
  const Case cases[] = {
      {"not running is left alone", State::not_running, false, {}, false},
      {"stopping is left alone", State::stopping, false, {}, false},
      {"crashed is left alone", State::crashed, false, {}, false},
      {"starting is restarted", State::starting, false, {"stop_runtime", "start_runtime"}, true},
      {"running with a session gets its session back",
       State::running,
       true,
       {"stop_runtime", "start_runtime", "start_session"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new supervisor for each case, because the fake keeps adding to its list of calls.
    testing::FakeSupervisor runtime;
    runtime.status = status_in(c.state, c.session_active);
    const settings::RuntimeRestart restart = settings::restart_runtime_after_settings(runtime, std::nullopt);
    EXPECT_EQ(runtime.lifecycle_calls_made(), c.calls);
    EXPECT_EQ(restart.restarted, c.restarted);
    // A status is returned just when a restart was made, so a caller can tell "nothing was done"
    // from a result to show.
    EXPECT_EQ(restart.status.has_value(), c.restarted);
    EXPECT_FALSE(restart.error);
  }
}

TEST(RuntimeRestartAfterSettings, AFailedStepEndsItWithTheStatusReadAfterwards) {
  testing::FakeSupervisor runtime;
  runtime.status = status_in(records::RuntimeProcessState::running, true);
  // Runs before the fake answers each call. The stop passes through untouched, and the failure is
  // set only when the start is reached, so the sequence breaks at its second step.
  runtime.before_answer = [&](const std::string& what) {
    if (what != "start_runtime") return;
    std::lock_guard lock(runtime.mutex);
    runtime.lifecycle_failure = "RUNTIME_START_FAILED: no runtime beside the desktop";
    // The state changes together with the failure, so a status read before the start would still
    // say running and the last check would notice.
    runtime.status = status_in(records::RuntimeProcessState::crashed, false);
  };
  const settings::RuntimeRestart restart = settings::restart_runtime_after_settings(runtime, std::nullopt);
  // The runtime had an active session, but start_session is missing: after a failed start there is
  // nothing to open a session on.
  EXPECT_THAT(runtime.lifecycle_calls_made(), ElementsAre("stop_runtime", "start_runtime"));
  // True although the start failed: the flag says that a restart was undertaken, and the error
  // says how it ended.
  EXPECT_TRUE(restart.restarted);
  EXPECT_EQ(restart.error, std::optional<std::string>("RUNTIME_START_FAILED: no runtime beside the desktop"));
  ASSERT_TRUE(restart.status);
  EXPECT_EQ(restart.status->snapshot.state, records::RuntimeProcessState::crashed);
}

// Runs the settings jobs directly, without a controller or a Qt event loop. The neighbours are
// fakes, while the settings and character files are real ones in a temporary folder.
class SettingsOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = nuvel::testing::TempDir::create("nuvel-settings-operations");
    ASSERT_TRUE(dir);
    // The folder is moved into a member because the local variable would take it away at the end
    // of SetUp.
    dir_.emplace(std::move(*dir));
    // The operations object already exists at this point, so the jobs must look up these folders
    // when they run and not when they are built.
    env_.set("APPDATA", (dir_->path() / "roaming").string())
        .set("LOCALAPPDATA", (dir_->path() / "local").string());
    // The fake store gives the active character and reads the settings the jobs write.
    fakes_.store->active.id = "amy";
    // This version is what tells the two sources of a character state apart: 1.4.0 means built for
    // the active character, 9.9.9 means reported by the runtime.
    fakes_.store->active.version = "1.4.0";
    fakes_.store->settings =
        records::LauncherSettingsSnapshot{1, nuvel::settings::default_settings(), "", {}};
  }
  // Runs one request to its end. A coroutine that does not finish becomes an ordinary error, so
  // the tests report it like any other failed job.
  Result<tasks::DesktopSnapshot> run(app_controller::ControllerRequest request) {
    auto out = runtime::test_support::run_coroutine(operations_->run(std::move(request)));
    if (!out) return fail("the operation did not finish");
    return std::move(*out);
  }

  std::optional<nuvel::testing::TempDir> dir_;
  nuvel::testing::ScopedEnv env_;
  testing::Fakes fakes_;
  std::shared_ptr<platform::audio::FakeAudioEndpoints> audio_ =
      std::make_shared<platform::audio::FakeAudioEndpoints>(platform::audio::FakeAudioEndpoints::Script{});
  // Members are initialized in the order they are declared, so this one has to stay below fakes_
  // and audio_, which it is built from.
  std::shared_ptr<settings::SettingsOperations> operations_ =
      std::make_shared<settings::SettingsOperations>(settings::SettingsOperations::Parts{
          fakes_.operations, fakes_.account, fakes_.store, fakes_.runtime, fakes_.voice, audio_, {}});
};

// A valid state as a running runtime reports it.
runtime_control::CharacterState runtime_character_state() {
  runtime_control::CharacterState state;
  state.sequence = 41;
  state.observed_at_ms = 1767225600000;
  state.character_id = "amy";
  state.asset_revision = "9.9.9";
  // The mouth carries the same observation time as the state around it.
  state.mouth = runtime_control::MouthState{0, 0, state.observed_at_ms};
  state.motion = "idle";
  // validate() returns something only when it finds a problem. The check guards the tests below:
  // an invalid state could be dropped for a reason they are not about.
  EXPECT_FALSE(state.validate());
  return state;
}

TEST_F(SettingsOperationsTest, TheRefreshTakesTheRuntimesCharacterStateOnlyWhileItRuns) {
  fakes_.runtime->status = status_in(records::RuntimeProcessState::running, false);
  fakes_.runtime->status.snapshot.character_state = runtime_character_state();
  auto running = run(app_controller::RefreshRequest{});
  ASSERT_TRUE(running) << running.error().message;
  ASSERT_TRUE(running->character_state);
  EXPECT_EQ(running->character_state->asset_revision, "9.9.9");
  EXPECT_EQ(running->active_character, std::optional<std::string>("amy"));
  EXPECT_EQ(running->status, "Ready");

  // Only the process state changes; the reported character state stays in the snapshot. A job that
  // used it without looking at the process state would still answer 9.9.9.
  fakes_.runtime->status.snapshot.state = records::RuntimeProcessState::crashed;
  auto crashed = run(app_controller::RefreshRequest{});
  ASSERT_TRUE(crashed && crashed->character_state);
  EXPECT_EQ(crashed->character_state->asset_revision, "1.4.0") << "built for the active character";
  EXPECT_EQ(crashed->character_state->character_id, "amy");

  // An empty entry has no id, so there is no character to build a state for. The refresh must
  // still succeed, with both fields left out.
  fakes_.store->active = records::CharacterEntry{};
  auto unknown = run(app_controller::RefreshRequest{});
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_FALSE(unknown->character_state) << "no active character yet: nothing to show";
  EXPECT_FALSE(unknown->active_character);
}

TEST_F(SettingsOperationsTest, ASaveRefusedByTheReaderTouchesNothing) {
  records::LauncherSettings settings = nuvel::settings::default_settings();
  // The request carries JSON, so valid settings are written out and parsed back, which leaves a
  // single field to spoil.
  json::Writer writer;
  settings.serialize(writer);
  auto value = json::parse(writer.text());
  ASSERT_TRUE(value);
  // A word in place of a number, which the settings reader has to refuse.
  value->set("splitRatio", "wide");
  // A running runtime with a session is the case in which a save restarts it, so the empty call
  // list below shows that the refusal came first.
  fakes_.runtime->status = status_in(records::RuntimeProcessState::running, true);
  auto refused = run(app_controller::SaveSettingsRequest{*value, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("Settings are invalid: "));
  EXPECT_TRUE(fakes_.runtime->lifecycle_calls_made().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_->path() / "roaming" / "Nuvel" / "launcher-settings.json"));

  // The same value with its one bad field repaired, so this save gets through to the restart.
  value->set("splitRatio", 0.5);
  // Now the stop is what fails. The settings are stored before the restart is tried, so the save
  // still counts as done and the failure is added as a warning.
  fakes_.runtime->lifecycle_failure = "RUNTIME_STOP_FAILED: timed out";
  auto saved = run(app_controller::SaveSettingsRequest{*value, std::nullopt});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->status, "Settings saved");
  EXPECT_EQ(saved->error, std::optional<std::string>(std::string(settings::kRestartFailedLead) +
                                                     "RUNTIME_STOP_FAILED: timed out"));
  EXPECT_TRUE(saved->runtime_status) << "the status read after the failure";
  ASSERT_TRUE(saved->character_state);
  // The runtime status carries no character state here, so the job builds one for the active
  // character.
  EXPECT_EQ(saved->character_state->asset_revision, "1.4.0");
  EXPECT_TRUE(std::filesystem::exists(dir_->path() / "roaming" / "Nuvel" / "launcher-settings.json"));
}

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, which the text searches below then report as a failure.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SettingsOperationsTest, ChoosingACharacterStoresItAndStartsARunningRuntimeAgainOnIt) {
  const std::filesystem::path active_file =
      dir_->path() / "roaming" / "Nuvel" / "characters" / "active-character.json";
  // With an active session the switch has to make all three calls: stop, start and session.
  fakes_.runtime->status = status_in(records::RuntimeProcessState::running, true);
  auto chosen = run(app_controller::SelectCharacterRequest{"ozhena", std::nullopt});
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->status, "Character selected");
  EXPECT_FALSE(chosen->error);
  // The store was set up with "amy", so this answer comes from the choice just made.
  EXPECT_EQ(chosen->active_character, std::optional<std::string>("ozhena"));
  EXPECT_THAT(fakes_.runtime->lifecycle_calls_made(),
              ElementsAre("stop_runtime", "start_runtime", "start_session"));
  EXPECT_TRUE(chosen->runtime_status);
  ASSERT_TRUE(chosen->character_state);
  EXPECT_EQ(chosen->character_state->character_id, "ozhena");
  EXPECT_FALSE(chosen->settings) << "the settings and their revision stay as they are";
  ASSERT_TRUE(chosen->characters);
  // The list returned with the answer must already mark the new character as active, so the page
  // needs no second request.
  const auto entry = std::find_if(chosen->characters->begin(), chosen->characters->end(),
                                  [](const records::CharacterEntry& c) { return c.id == "ozhena"; });
  ASSERT_NE(entry, chosen->characters->end());
  EXPECT_EQ(entry->status, "active");
  // Kept as the reference for the refused choice that follows.
  const std::string written = file_text(active_file);
  EXPECT_NE(written.find("\"characterId\": \"ozhena\""), std::string::npos) << written;

  // A refused choice leaves the file and the runtime alone.
  auto refused = run(app_controller::SelectCharacterRequest{"nobody", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Character is not available in this build");
  EXPECT_EQ(file_text(active_file), written);
  // The list of calls grows over the whole test, so three means that only the first choice has
  // touched the runtime.
  EXPECT_EQ(fakes_.runtime->lifecycle_calls_made().size(), 3u);

  // A runtime that cannot be started again still leaves the choice made, with the reason beside it.
  fakes_.runtime->lifecycle_failure = "RUNTIME_STOP_FAILED: timed out";
  auto unswitched = run(app_controller::SelectCharacterRequest{"kessa", std::nullopt});
  ASSERT_TRUE(unswitched) << unswitched.error().message;
  EXPECT_EQ(unswitched->status, "Character selected");
  EXPECT_EQ(unswitched->active_character, std::optional<std::string>("kessa"));
  // The message has its own lead for a character switch, followed by the supervisor's reason
  // unchanged.
  EXPECT_EQ(unswitched->error, std::optional<std::string>(std::string(settings::kVoiceSwitchFailedLead) +
                                                          "RUNTIME_STOP_FAILED: timed out"));
  // The file names the new character although the runtime could not be stopped, so the choice is
  // stored before the restart and is not taken back.
  EXPECT_NE(file_text(active_file).find("\"kessa\""), std::string::npos);
}

}  // namespace
}  // namespace nuvel::desktop
