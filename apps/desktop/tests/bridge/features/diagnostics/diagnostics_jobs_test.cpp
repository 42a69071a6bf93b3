// The diagnostics commands through the controller with the program's own services: the summary, an export
// that the stand-in runtime's error reaches only as its code, an export that names the installed speech
// model, and the logs folder made and opened.
#include <gmock/gmock.h>

#include "../settings/program_services_fixture.hpp"
#include "support/json.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs each diagnostics command end to end: a test calls it on the controller, settle() lets its
// job finish, and the outcome is read from the controller's status and error, the diagnostics_
// model and the files on disk. The status is checked twice where the busy text matters, because
// that text is set before the call returns and the final one only when the job has ended. Exported
// reports are parsed back from the file, so the checks cover what was really written. The table of
// open failures at the end needs no controller and calls the text function directly.
class DiagnosticsJobsTest : public testing::ProgramServicesFixture {
 protected:
  // Exports and logs are both looked up below this folder, so it has to match the place where the
  // services write.
  fs::path local_folder() const { return *dir_ / "local" / "Nuvel"; }
  // A missing folder counts as no exports, because directory_iterator throws on a path that does
  // not exist. The iterator gives no fixed order, so callers first assert that there is exactly
  // one file.
  std::vector<fs::path> exports() const {
    std::vector<fs::path> found;
    if (!fs::exists(local_folder() / "diagnostics")) return found;
    for (const auto& entry : fs::directory_iterator(local_folder() / "diagnostics"))
      found.push_back(entry.path());
    return found;
  }
};

TEST_F(DiagnosticsJobsTest, RefreshShowsWhetherLogsExist) {
  controller_->refreshDiagnostics();
  EXPECT_EQ(controller_->status(), QStringLiteral("Checking diagnostics"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Diagnostics ready")) << why();
  EXPECT_FALSE(diagnostics_.logsAvailable());
  // An empty folder is enough to count as logs, and the model is read again only after a second
  // refresh.
  fs::create_directories(local_folder() / "logs");
  controller_->refreshDiagnostics();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(diagnostics_.logsAvailable());
}

TEST_F(DiagnosticsJobsTest, AnExportOfAFailedStartHoldsItsCodeAndNoSecret) {
  // The stand-in's first event is no readiness: the supervisor keeps the coded protocol error.
  script({testing::runtime_event(1, R"({"type":"status","phase":"idle"})"), "@exit 0"});
  controller_->launchRuntime();
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller_->status(), QStringLiteral("Error"));
  // Taken from the supervisor before the export, to compare the report with the error it was made
  // from.
  const std::optional<std::string> last_error =
      controller_->state().services.runtime->read_status().snapshot.last_error;

  controller_->exportDiagnostics();
  EXPECT_EQ(controller_->status(), QStringLiteral("Exporting diagnostics"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Diagnostics exported")) << why();
  const std::vector<fs::path> files = exports();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_THAT(files[0].filename().string(), StartsWith("nuvel-diagnostics-"));
  // The page is told where the report went.
  EXPECT_EQ(diagnostics_.lastExportPath().toStdString(), files[0].string());
  const std::string text = nuvel::testing::read_text(files[0]);
  auto document = json::parse(text);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->find("schemaVersion")->as_u64(), 4U);
  // The name carries the report's own creation time: a createdAtMs of 1700000000000 gives
  // nuvel-diagnostics-1700000000000.json.
  EXPECT_EQ(files[0].filename().string(),
            "nuvel-diagnostics-" + std::to_string(document->find("createdAtMs")->as_u64()) + ".json");
  // The handoff went with the child that ended, so the host is the built-in endpoint's.
  EXPECT_EQ(document->find("backend")->find("host")->as_string(), "api.nuvel.app");
  ASSERT_TRUE(last_error);
  ASSERT_NE(last_error->find(':'), std::string::npos) << *last_error;
  // The code is what stands before the first colon, so "RUNTIME_EXITED: runtime exited" gives
  // "RUNTIME_EXITED".
  const std::string code = last_error->substr(0, last_error->find(':'));
  EXPECT_THAT(text, HasSubstr("Runtime reported " + code + "."));
  // The raw text is searched, not chosen fields, so a token or folder path in any part of the
  // report fails the test.
  for (const std::string& secret : {std::string(nuvel::testing::kToken), dir_->path().string()})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(DiagnosticsJobsTest, AnExportNamesTheInstalledSpeechModel) {
  install_speech_model();
  controller_->exportDiagnostics();
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller_->status(), QStringLiteral("Diagnostics exported")) << why();
  const std::vector<fs::path> files = exports();
  ASSERT_EQ(files.size(), 1U);
  auto document = json::parse(nuvel::testing::read_text(files[0]));
  ASSERT_TRUE(document) << document.error().message;
  const json::Value* model = document->find("speechModel");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->string_or_empty("state"), "ready");
  EXPECT_TRUE(model->bool_or("verified", false));
  EXPECT_EQ(model->string_or_empty("modelId"), "parakeet-tdt-0.6b-v3-int8");
}

TEST_F(DiagnosticsJobsTest, TheLogsFolderIsMadeAndOpened) {
  controller_->openLogsFolder();
  EXPECT_EQ(controller_->status(), QStringLiteral("Opening logs"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Logs opened")) << why();
  EXPECT_TRUE(fs::is_directory(local_folder() / "logs"));
  EXPECT_EQ(opener_->opened, std::vector<std::string>{(local_folder() / "logs").string()});

  opener_->failure =
      platform::shell::OpenFailure{platform::shell::OpenFailure::Kind::no_opener, 0, false, ""};
  controller_->openLogsFolder();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("diagnostics"));
  EXPECT_EQ(why(), diagnostics::kNoExplorer);
}

TEST(DiagnosticsOpenFailures, Texts) {
  using Kind = platform::shell::OpenFailure::Kind;
  // The flag after the number decides how it is read: 4 with false is an exit code, 9 with true is
  // a signal. A program that never started is described by its message instead.
  const fs::path folder = "/tmp/Nuvel/logs";
  EXPECT_EQ(diagnostics::open_failure_text(folder, {Kind::not_started, 0, false, "Permission denied"}),
            "Could not open /tmp/Nuvel/logs: Permission denied");
  EXPECT_EQ(diagnostics::open_failure_text(folder, {Kind::refused, 4, false, ""}),
            "Could not open /tmp/Nuvel/logs: the opener exited with code 4");
  EXPECT_EQ(diagnostics::open_failure_text(folder, {Kind::refused, 9, true, ""}),
            "Could not open /tmp/Nuvel/logs: the opener was ended by signal 9");
}

}  // namespace
}  // namespace nuvel::desktop
