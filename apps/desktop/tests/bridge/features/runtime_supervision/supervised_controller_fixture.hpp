// A controller whose runtime is the real supervisor over a staged folder holding the stand-in runtime (which
// follows the script the test writes and logs what it was sent); the other services are fakes, for a
// signed-in user whose active companion is Tamsel. `start_controller` makes the controller with the account,
// chat and runtime status models; the tests that fork for Qt call it in the child.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
#include "testing/test_files.hpp"

namespace nuvel::desktop {

class SupervisedControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_application();
    auto dir = ::nuvel::testing::TempDir::create("nuvel-supervision");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    std::filesystem::create_directories(stage());
    std::filesystem::copy_file(std::filesystem::path(::nuvel::testing::build_paths::kBinDir).parent_path() /
                                   "tests" / "nuvel-fake-runtime",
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
  }
  void TearDown() override {
    controller_.reset();
    app_controller::install_services_factory({});
  }

  void start_controller() {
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

  std::filesystem::path stage() const { return *dir_ / "stage"; }
  // What the stand-in runtime does, a line a step.
  void script(const std::vector<std::string>& lines) const {
    std::ofstream out(stage() / "fake-runtime-script.txt");
    for (const auto& line : lines) out << line << '\n';
  }
  // What the stand-in runtime was sent on its standard input.
  std::string received() const { return ::nuvel::testing::read_file(stage() / "fake-runtime-stdin.log"); }

  std::optional<::nuvel::testing::TempDir> dir_;
  ::nuvel::testing::ScopedEnv env_;
  testing::Fakes fakes_;
  models::AuthModel auth_;
  models::ChatModel chat_;
  models::RuntimeStatusModel runtime_;
  std::unique_ptr<app_controller::AppController> controller_;
};

}  // namespace nuvel::desktop
