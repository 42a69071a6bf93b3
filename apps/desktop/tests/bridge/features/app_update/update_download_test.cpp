// The update check and download through the controller with the program's own update operations, against a
// TLS stand-in for the download host: a signed release found by the check, downloaded with its progress
// shown, verified and handed on to the installer's start (recorded here rather than made).
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/features/app_update/update_operations.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"
#include "testing/update_host.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::process_events_until;

class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_application();
    auto folder = nuvel::testing::TempDir::create("nuvel-desktop-update");
    ASSERT_TRUE(folder) << folder.error().message;
    folder_.emplace(std::move(*folder));
    nuvel::app_update::AppUpdater updater;
    updater.root = *folder_ / "updates";
    updates_ = std::make_shared<app_update::UpdateOperations>(fakes_.operations, updater);
    installer_ = std::make_shared<testing::RecordedInstallerStart>(updates_);
    app_controller::install_services_factory([this] {
      app_controller::DesktopServices services = fakes_.services();
      // The update serves no request of the controller's jobs: the fakes serve them all.
      services.operations = testing::in_front_of(installer_, {}, fakes_.operations);
      return services;
    });
    controller_ = std::make_unique<app_controller::AppController>();
    controller_->setAppUpdate(&update_);
  }
  void TearDown() override {
    controller_.reset();
    app_controller::install_services_factory({});
  }

  nuvel::testing::UpdateHost host_;
  std::optional<nuvel::testing::TempDir> folder_;
  testing::Fakes fakes_;
  std::shared_ptr<app_update::UpdateOperations> updates_;
  std::shared_ptr<testing::RecordedInstallerStart> installer_;
  models::AppUpdateModel update_;
  std::unique_ptr<app_controller::AppController> controller_;
};

TEST_F(UpdateDownloadTest, ASignedReleaseIsDownloadedWithItsProgressVerifiedAndHandedToTheInstaller) {
  // Large enough to arrive in several pieces, each reported.
  std::string bytes(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  host_.offer(bytes);

  controller_->checkAppUpdate();
  ASSERT_TRUE(process_events_until([&] { return update_.state() == QStringLiteral("available"); }))
      << update_.statusMessage().toStdString();
  EXPECT_EQ(update_.availableVersion(), QStringLiteral("2.1.0"));
  EXPECT_EQ(update_.totalBytes(), bytes.size());

  std::vector<quint64> shown;
  QObject::connect(&update_, &models::AppUpdateModel::downloadedBytesChanged,
                   [&] { shown.push_back(update_.downloadedBytes()); });
  QSignalSpy shutdown(controller_.get(), &app_controller::AppController::shutdownReady);
  controller_->downloadAppUpdate();
  ASSERT_TRUE(process_events_until([&] { return shutdown.count() == 1; }))
      << update_.state().toStdString() << ": " << update_.errorMessage().toStdString();
  EXPECT_EQ(update_.errorMessage(), QString());
  EXPECT_EQ(update_.downloadedBytes(), bytes.size());
  EXPECT_EQ(installer_->starts.load(), 1);
  const fs::path installer = *folder_ / "updates" / "2.1.0" / nuvel::app_update::installer_file_name("2.1.0");
  EXPECT_EQ(nuvel::testing::read_file(installer), bytes);
  EXPECT_EQ(updates_->updater().state->ready_installer, installer);
  // The pieces' reports reached the model on the way.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_LT(shown.front(), bytes.size());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

}  // namespace
}  // namespace nuvel::desktop
