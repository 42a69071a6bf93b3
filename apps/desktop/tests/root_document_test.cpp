// The root document as the program ships it, over the controller's fake services: the window's voice poll
// is what carries a spoken reply to the character's mouth and the voice status back to idle, with nothing
// else calling the controller. (The two QML modules are imported once for this program, in
// qml_types_test.cpp.)
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <memory>
#include <mutex>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/models/tts_status_model.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"

namespace nuvel::desktop {
namespace {

using testing::InstalledFakes;
using testing::process_events_until;

class RootDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    gui_test_application();
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Nuvel/Desktop/qml/Main.qml")));
    ASSERT_EQ(component.status(), QQmlComponent::Ready) << component.errorString().toStdString();
    root_.reset(component.create());
    ASSERT_NE(root_, nullptr) << component.errorString().toStdString();
    ASSERT_NE(qobject_cast<QQuickWindow*>(root_.get()), nullptr);
    controller_ = root_->property("controller").value<AppController*>();
    ASSERT_NE(controller_, nullptr);
    ASSERT_NE(controller_->ttsStatus(), nullptr);
  }
  void TearDown() override {
    root_.reset();
    engine_.reset();
  }

  void set_voice(tts::TtsState state, float mouth_open) {
    std::lock_guard lock(installed_.fakes.voice->mutex);
    installed_.fakes.voice->status.state = state;
    installed_.fakes.voice->status.mouth_open = mouth_open;
  }

  InstalledFakes installed_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> root_;
  AppController* controller_ = nullptr;
};

TEST_F(RootDocumentTest, TheVoicePollMovesTheMouthAndEndsWithThePlayback) {
  controller_->playTts(QStringLiteral("http://127.0.0.1:9/voice/1"));
  ASSERT_EQ(controller_->ttsStatus()->state(), QStringLiteral("loading"));

  set_voice(tts::TtsState::playing, 0.6F);
  ASSERT_TRUE(
      process_events_until([&] { return controller_->ttsStatus()->state() == QStringLiteral("playing"); }));
  ASSERT_TRUE(process_events_until([&] { return controller_->mouthOpen() > 0.5; }))
      << "the mouth follows the player's level";

  set_voice(tts::TtsState::idle, 0.0F);
  ASSERT_TRUE(process_events_until([&] {
    return controller_->ttsStatus()->state() == QStringLiteral("idle");
  })) << "the voice status leaves playing by itself";
  EXPECT_TRUE(process_events_until([&] { return controller_->mouthOpen() < 0.01; }));
}

}  // namespace
}  // namespace nuvel::desktop
