// The root document as the program ships it, over the controller's fake services: the window's voice poll
// is what carries a spoken reply to the character's mouth and the voice status back to idle, with nothing
// else calling the controller. (The two QML modules are imported once for this program, in
// qml_types_test.cpp.)
//
// The window runs in a child process that ends with _Exit: this program's one Qt application is a static
// that is destroyed after Qt Gui's own statics, and the clean-up a real window leaves for its destructor
// then finds them gone.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <cstdlib>
#include <iostream>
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

// Says what went wrong on the standard error and ends the child with 1, or with 0 when all held.
[[noreturn]] void voice_poll_scenario() {
  const auto fail = [](const char* what) {
    std::cerr << "root document: " << what << std::endl;
    std::_Exit(1);
  };
  qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
  InstalledFakes installed;
  gui_test_application();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Nuvel/Desktop/qml/Main.qml")));
  if (component.status() != QQmlComponent::Ready) fail(qPrintable(component.errorString()));
  const std::unique_ptr<QObject> root(component.create());
  if (!root || !qobject_cast<QQuickWindow*>(root.get())) fail("the root object is not a window");
  auto* controller = root->property("controller").value<app_controller::AppController*>();
  if (!controller || !controller->ttsStatus()) fail("no controller with a voice status model");

  const auto set_voice = [&](nuvel::conversation::TtsState state, float mouth_open) {
    std::lock_guard lock(installed.fakes.voice->mutex);
    installed.fakes.voice->status.state = state;
    installed.fakes.voice->status.mouth_open = mouth_open;
  };
  const auto state_is = [&](const char* state) {
    return controller->ttsStatus()->state() == QString::fromLatin1(state);
  };

  controller->playTts(QStringLiteral("http://127.0.0.1:9/voice/1"));
  if (!state_is("loading")) fail("a reply's voice does not start loading");
  set_voice(nuvel::conversation::TtsState::playing, 0.6F);
  if (!process_events_until([&] { return state_is("playing"); })) fail("the voice status stays loading");
  if (!process_events_until([&] { return controller->mouthOpen() > 0.5; }))
    fail("the mouth does not follow the player's level");
  set_voice(nuvel::conversation::TtsState::idle, 0.0F);
  if (!process_events_until([&] { return state_is("idle"); })) fail("the voice status stays playing");
  if (!process_events_until([&] { return controller->mouthOpen() < 0.01; })) fail("the mouth stays open");
  std::_Exit(0);
}

TEST(RootDocumentTest, TheVoicePollMovesTheMouthAndEndsWithThePlayback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(voice_poll_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nuvel::desktop
