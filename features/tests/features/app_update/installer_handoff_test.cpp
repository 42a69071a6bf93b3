/*
 * Follows an update from its download to a running installer, using a fake installer that writes
 * what it saw into a record file. The fixture offers that installer through a test update host and
 * runs the check and the download, which leave a verified release and a ready installer in the
 * updater's state. start_installer needs both and refuses with a different message for each one
 * that is absent, so the tests call it before, after and around the download. Since the installer
 * runs as a process of its own, the tests learn about it by polling the record.
 */
#include "features/app_update/installer_handoff.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/process_job/process_job.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/content_signing.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"
#include "testing/update_host.hpp"

namespace nuvel::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::test_support::run_coroutine;
using testing::TempDir;

// The fixtures sit beside the bin folder, not in it: a bin folder of /build/bin gives
// /build/tests/fixtures.
fs::path fixtures() { return fs::path(testing::build_paths::kBinDir).parent_path() / "tests" / "fixtures"; }

// Waits for the fake installer's record to hold `line`; the record grows while it runs.
bool installer_record_has(const fs::path& record, const std::string& line,
                          std::chrono::seconds give_up = 20s) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + give_up;
  while (std::chrono::steady_clock::now() < deadline) {
    // The added newline keeps a half-written line from counting. The start of the line is not
    // checked, so `line` must not be the tail of another line in the record.
    if (fs::exists(record) && testing::read_file(record).find(line + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class InstallerHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, so when several tests share one process join() has to succeed
    // again on a repeated call.
    ASSERT_TRUE(platform::process_job::process_job().join());
    auto folder = TempDir::create("nuvel-handoff");
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    // Gives the environment check something to find: without a NUVEL_ variable set here, its
    // absence from the record would prove nothing.
    host_.env().set("NUVEL_SECRET_TEST_SETTING", "must not reach the installer");
    updater_.root = *folder_ / "updates";
    installer_bytes_ = testing::read_file(fixtures() / "nuvel-fake-installer");
    // An unreadable fixture would otherwise be offered as an empty installer and fail later with a
    // misleading message.
    ASSERT_FALSE(installer_bytes_.empty());
  }
  // The fake installer offered as 2.1.0, checked and downloaded.
  void download_fake_installer() {
    host_.offer(installer_bytes_);
    // Two layers are tested: the outer value is empty when the coroutine gave no result, the inner
    // one holds the error of the check itself.
    const auto checked = run_coroutine(check_for_update(updater_));
    ASSERT_TRUE(checked && *checked) << (checked ? checked->error().message : "no check");
    const auto downloaded = run_coroutine(download_update(updater_, {}));
    ASSERT_TRUE(downloaded && *downloaded) << (downloaded ? downloaded->error().message : "no download");
  }
  fs::path installer() const { return updater_.root / "2.1.0" / installer_file_name("2.1.0"); }
  fs::path record() const { return updater_.root / "2.1.0" / "installer-record.txt"; }

  testing::UpdateHost host_;
  // Optional because creating the folder can fail and happens only in SetUp. Members are destroyed
  // in reverse order, so the updater goes before the folder and the host it works with.
  std::optional<TempDir> folder_;
  AppUpdater updater_;
  std::string installer_bytes_;
};

TEST_F(InstallerHandoffTest,
       TheVerifiedInstallerRunsWithItsArgumentsInASessionOfItsOwnAndAScrubbedEnvironment) {
  EXPECT_EQ(start_installer(updater_).error().message,
            "The verified application update is no longer available");
  download_fake_installer();
  ASSERT_TRUE(start_installer(updater_));
  // Waiting for "finished" before reading keeps the checks below from judging a record that is
  // still being written.
  ASSERT_TRUE(installer_record_has(record(), "finished"));
  const std::string text = testing::read_file(record());
  // Matching the two arguments together with the start of the "sid" line also shows their order
  // and that no third argument follows them.
  EXPECT_NE(text.find("arg /S\narg /RESTART=1\nsid "), std::string::npos) << text;
  // The closing newline matters: without it a session id of 12 would also be found in "sid 123".
  EXPECT_EQ(text.find("sid " + std::to_string(::getsid(0)) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("env NUVEL_"), std::string::npos) << text;
  EXPECT_EQ(text.find("env LD_"), std::string::npos) << text;
  // The update state is left as it was.
  EXPECT_TRUE(updater_.state->verified_release.has_value());
  EXPECT_EQ(updater_.state->ready_installer, installer());
}

// An installer that is a script ("#!/bin/sh") starts too: its interpreter reads the verified file through
// the descriptor it was checked on, never by its path.
TEST_F(InstallerHandoffTest, AScriptInstallerRunsFromTheVerifiedFile) {
  // Has to be set before download_fake_installer(), which offers these bytes and has them
  // verified. The record path stands in single quotes in the script, so it must not contain one.
  installer_bytes_ =
      "#!/bin/sh\n"
      "record='" +
      record().string() +
      "'\n"
      "echo \"read from $0\" >> \"$record\"\n"
      "for argument in \"$@\"; do echo \"arg $argument\" >> \"$record\"; done\n"
      "echo finished >> \"$record\"\n";
  download_fake_installer();
  ASSERT_TRUE(start_installer(updater_));
  ASSERT_TRUE(installer_record_has(record(), "finished"));
  const std::string text = testing::read_file(record());
  // $0 is the path the shell was given for its script, so this prefix shows that it was handed a
  // descriptor and not the installer's file name.
  EXPECT_TRUE(text.starts_with("read from /proc/self/fd/")) << text;
  EXPECT_TRUE(text.ends_with("\narg /S\narg /RESTART=1\nfinished\n")) << text;
}

TEST_F(InstallerHandoffTest, AnInstallerChangedAfterItsDownloadNeverRuns) {
  download_fake_installer();
  {
    std::fstream file(installer(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(installer_bytes_.size() / 2));
    // Flipping one bit always changes the byte but leaves the size alone, so only the hash can
    // catch it. The enclosing block closes the file, and so writes the byte out, before the start
    // is tried.
    file.put(static_cast<char>(installer_bytes_[installer_bytes_.size() / 2] ^ 0x20));
  }
  const Result<void> refused = start_installer(updater_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "downloaded application update failed signed size or SHA-256 verification");
  // Cut short after the download: the same.
  fs::resize_file(installer(), installer_bytes_.size() - 1);
  // Getting the verification message again also shows that the first refusal did not clear the
  // ready installer, which would give the "has not finished downloading" text.
  EXPECT_EQ(start_installer(updater_).error().message,
            "downloaded application update failed signed size or SHA-256 verification");
  // That something does not happen cannot be polled for, so an installer started by mistake gets
  // 200 ms to create its record.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record()));

  // Before the download finished in this run of the program.
  AppUpdater fresh;
  // Same folder and same verified release, but no ready installer: a file lying in the right place
  // is not enough to be started.
  fresh.root = updater_.root;
  fresh.state->verified_release = updater_.state->verified_release;
  EXPECT_EQ(start_installer(fresh).error().message, "The application update has not finished downloading");
}

TEST_F(InstallerHandoffTest, TheInstallerOutlivesTheProgramThatStartedIt) {
  download_fake_installer();
  // Must exist before the installer starts. It keeps the fake installer between "started" and
  // "finished", so that the probe can be killed while the installer is still running.
  std::ofstream(updater_.root / "2.1.0" / "installer-hold").flush();
  // The probe validates the release itself, so the signature has to cover exactly the bytes
  // written to feed.json; both files are therefore written in binary mode from the same string.
  const std::string feed = testing::update_feed_text(testing::update_feed_for(installer_bytes_));
  std::ofstream(*folder_ / "feed.json", std::ios::binary) << feed;
  std::ofstream(*folder_ / "feed.json.sig", std::ios::binary) << testing::sign_with_test_key(feed);

  testing::ChildOptions options;
  options.program = fixtures() / "nuvel-update-handoff-probe";
  options.arguments = {installer().string(), (*folder_ / "feed.json").string(),
                       (*folder_ / "feed.json.sig").string(), testing::test_public_key_text()};
  auto probe = testing::ChildProcess::start(options);
  ASSERT_TRUE(probe) << probe.error().message;
  const std::optional<std::string> said = probe->read_line(20s);
  ASSERT_TRUE(said);
  // "started " is eight characters long, which is why substr(8) further down leaves the session
  // id: "started 4711" gives "4711".
  ASSERT_TRUE(said->starts_with("started ")) << *said;
  ASSERT_TRUE(installer_record_has(record(), "started"));

  probe->send_signal(SIGKILL);
  const auto ended = probe->wait_exit(20s);
  ASSERT_TRUE(ended);
  // Shows that the probe was ended by the signal and did not return by itself. Only after this is
  // the installer released, so its "finished" line is written when its starter is already gone.
  EXPECT_EQ(*ended, testing::ExitStatus::killed_by(SIGKILL));

  std::ofstream(updater_.root / "2.1.0" / "installer-release").flush();
  ASSERT_TRUE(installer_record_has(record(), "finished"));
  const std::string text = testing::read_file(record());
  EXPECT_NE(text.find("arg /S\narg /RESTART=1\n"), std::string::npos) << text;
  // Its own session, not the one of the program that started it.
  EXPECT_EQ(text.find("sid " + said->substr(8) + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace nuvel::app_update
