// A controller with the real chat and voice jobs for a signed-in user against the test backend; the other
// services are fakes, and the voice player speaks into a scripted sound system with one speaker whose samples
// the test pulls.
#pragma once

#include <memory>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/features/conversation/chat_operations.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "doubles/platform/audio/fake_audio_endpoints.hpp"
#include "gui_test_application.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::desktop {

class ChatControllerFixture : public nuvel::testing::SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    gui_test_application();
    platform::audio::FakeDevice speaker;
    speaker.info = {"speaker", "Speaker"};
    speaker.config = {24000, 1, platform::audio::SampleFormat::i16};
    audio_ = std::make_shared<platform::audio::FakeAudioEndpoints>(
        platform::audio::FakeAudioEndpoints::Script{{}, {speaker}, std::nullopt, "speaker", ""});
    fakes_.store->settings = records::LauncherSettingsSnapshot{};
    player_ = nuvel::conversation::start_player(
        [audio = audio_] { return std::static_pointer_cast<platform::audio::AudioEndpoints>(audio); });
    app_controller::install_services_factory([this] {
      app_controller::DesktopServices services = fakes_.services();
      services.voice = std::make_shared<conversation::TtsVoicePlayer>(player_);
      auto chat = std::make_shared<conversation::ChatOperations>(
          conversation::ChatOperations::Parts{fakes_.operations, fakes_.store, player_, fakes_.runtime});
      services.operations =
          testing::in_front_of(chat, {app_controller::RequestTable::serving(chat)}, fakes_.operations);
      return services;
    });
    controller_ = std::make_unique<app_controller::AppController>();
    controller_->setChat(&chat_);
    controller_->setTtsStatus(&tts_);
    controller_->setAuth(&auth_);
  }
  void TearDown() override {
    controller_.reset();
    app_controller::install_services_factory({});
    (void)nuvel::conversation::shutdown_player(player_);
  }
  // Until no job of the controller is in flight.
  bool settle() {
    return testing::process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }

  testing::Fakes fakes_;
  std::shared_ptr<platform::audio::FakeAudioEndpoints> audio_;
  nuvel::conversation::TtsPlayer player_;
  models::ChatModel chat_;
  models::TtsStatusModel tts_;
  models::AuthModel auth_;
  std::unique_ptr<app_controller::AppController> controller_;
};

}  // namespace nuvel::desktop
