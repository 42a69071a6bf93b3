// The home page's voice message with the real controller, its runtime supervisor and the scripted stand-in
// runtime program: holding the microphone button switches the launcher microphone on, releasing it
// switches it off, and of the transcripts the runtime reports afterwards only the first is sent; a
// runtime that crashes while the button is held ends the recording.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPointF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "gui_test_application.hpp"
#include "supervised_controller_fixture.hpp"
#include "testing/build_paths.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::process_events_until;

std::string voice_event(std::uint64_t sequence, const std::string& body) {
  return R"({"schemaVersion":3,"sequence":)" + std::to_string(sequence) + R"(,"event":)" + body + "}";
}
const std::string kVoiceReady =
    R"({"schemaVersion":3,"sequence":1,"event":{"type":"ready","pid":78,"capabilities":["lifecycle"]}})";
const std::string kVoiceListening =
    R"({"type":"status","phase":"listening","transportReady":true,"sessionActive":true,"visionEnabled":false,"visionSource":"screen"})";

// The scenarios run in a child process that ends with _Exit: this program's one Qt application is a static
// that is destroyed after Qt Gui's own statics, and the clean-up a real window leaves for its destructor
// then finds them gone. A scenario returns what went wrong, or nothing when all held.
#define VOICE_CHECK(condition, what) \
  do {                               \
    if (!(condition)) return what;   \
  } while (false)

void end_voice_scenario(const std::string& error) {
  if (!error.empty()) {
    std::cerr << "home page voice: " << error << std::endl;
    std::_Exit(1);
  }
  std::_Exit(0);
}

// A left-button press or release in the window, as the window system delivers it. (QTest's mouse
// functions take the application for a QApplication when Qt Widgets is linked, which this program's is
// not.)
void send_mouse_button(QWindow& window, QEvent::Type type, QPointF at) {
  QMouseEvent event(type, at, window.mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &event);
}

class HomePageVoiceTest : public SupervisedControllerFixture {
 protected:
  // Everything Qt is made in the child process, after the fork.
  std::string open_page() {
    start_controller();
    auth_.setState(QStringLiteral("signed_in"));
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine_.get(),
                            QUrl::fromLocalFile(QString::fromUtf8(::nuvel::testing::build_paths::kSourceDir) +
                                                "/apps/desktop/tests/qml/home_chat_window.qml"));
    window_.reset(component.createWithInitialProperties(
        {{QStringLiteral("controller"), QVariant::fromValue(static_cast<QObject*>(controller_.get()))}}));
    auto* window = qobject_cast<QQuickWindow*>(window_.get());
    if (!window) return "no window: " + component.errorString().toStdString();
    if (!QTest::qWaitForWindowExposed(window)) return "the window is not shown";
    return {};
  }

  QObject* page() const { return qvariant_cast<QObject*>(window_->property("page")); }
  QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(window_.get()); }
  bool page_flag(const char* name) const { return page()->property(name).toBool(); }
  int message_count() const { return page()->property("messageCount").toInt(); }
  QString entry_text(int index) const {
    QVariant text;
    QMetaObject::invokeMethod(window_.get(), "entryText", Q_RETURN_ARG(QVariant, text),
                              Q_ARG(QVariant, index));
    return text.toString();
  }
  QPointF mic_centre() const {
    auto* mic = page()->findChild<QQuickItem*>(QStringLiteral("launcherMicButton"));
    if (!mic) return {};
    return mic->mapToScene(QPointF(mic->width() / 2, mic->height() / 2));
  }
  std::string launch_and_wait_for_the_session() {
    controller_->launchRuntime();
    if (!process_events_until([&] { return runtime_.sessionActive() && runtime_.voiceReady(); }))
      return "no session: " + controller_->errorMessage().toStdString();
    // The history load of the page's creation has ended too, so no rebuild comes in between.
    if (!process_events_until([&] { return controller_->state().operations.in_flight.empty(); }))
      return "an operation does not end";
    return {};
  }

  std::string transcript_sent_once();
  std::string crash_ends_the_recording();

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> window_;
};

std::string HomePageVoiceTest::transcript_sent_once() {
  script({kVoiceReady, "@await start_session", voice_event(2, kVoiceListening), "@await \"active\":true",
          "@await \"active\":false",
          voice_event(3, R"({"type":"transcript","text":"  turn on the lights  "})"),
          "@await set_vision_enabled", voice_event(4, R"({"type":"transcript","text":"and the fan"})"),
          "@await shutdown", voice_event(5, R"({"type":"stopped","reason":"ui_host_shutdown"})"), "@exit 0"});
  if (std::string error = open_page(); !error.empty()) return error;
  if (std::string error = launch_and_wait_for_the_session(); !error.empty()) return error;

  send_mouse_button(*window(), QEvent::MouseButtonPress, mic_centre());
  VOICE_CHECK(page_flag("micRecording"), "holding the button does not record");
  // The release may already let the transcript in before it returns, so the wait itself is not asserted.
  send_mouse_button(*window(), QEvent::MouseButtonRelease, mic_centre());
  VOICE_CHECK(!page_flag("micRecording"), "the release does not end the recording");
  VOICE_CHECK(process_events_until([&] { return message_count() >= 2; }), "the transcript is not sent");
  VOICE_CHECK(entry_text(0) == QStringLiteral("turn on the lights"),
              "the transcript is not the message: " + entry_text(0).toStdString());
  VOICE_CHECK(process_events_until([&] { return !page_flag("chatBusy"); }), "the send does not end");
  // A further transcript, such as one of the spoken conversation, arrives while nothing is awaited: the
  // stand-in reports it once it is told something else.
  VOICE_CHECK(controller_->setRuntimeVisionEnabled(true), "the runtime takes no command");
  VOICE_CHECK(process_events_until([&] { return runtime_.transcript() == QStringLiteral("and the fan"); }),
              "the later transcript does not arrive");
  VOICE_CHECK(message_count() == 2, "a transcript that nothing awaited was sent");
  const std::string commands = received();
  VOICE_CHECK(commands.find("\"active\":true") != std::string::npos, "the microphone was not switched on");
  VOICE_CHECK(commands.find("\"transcriptToLauncher\":true") != std::string::npos,
              "the transcript is not addressed to the launcher");
  controller_->shutdown();
  VOICE_CHECK(process_events_until([&] { return controller_->state().operations.in_flight.empty(); }),
              "the shutdown does not end");
  return {};
}

std::string HomePageVoiceTest::crash_ends_the_recording() {
  script({kVoiceReady, "@await start_session", voice_event(2, kVoiceListening), "@await \"active\":true",
          "@exit 9"});
  if (std::string error = open_page(); !error.empty()) return error;
  if (std::string error = launch_and_wait_for_the_session(); !error.empty()) return error;
  // The monitor brings a crashed runtime back; this one does not come back, so the session stays gone.
  script({"@exit 3"});
  // The press may already let the crash in before it returns, so the recording itself is shown by the
  // microphone command the runtime received.
  send_mouse_button(*window(), QEvent::MouseButtonPress, mic_centre());
  VOICE_CHECK(process_events_until([&] { return received().find("\"active\":true") != std::string::npos; }),
              "holding the button does not switch the microphone on");
  VOICE_CHECK(process_events_until([&] { return !page_flag("micRecording"); }),
              "the crash does not end the recording");
  VOICE_CHECK(!page_flag("awaitingTranscript"), "a transcript is awaited from a crashed runtime");
  send_mouse_button(*window(), QEvent::MouseButtonRelease, mic_centre());
  VOICE_CHECK(!page_flag("awaitingTranscript"), "releasing afterwards starts a wait");
  return {};
}

TEST_F(HomePageVoiceTest, AHeldMicrophoneSendsTheFirstTranscriptOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_voice_scenario(transcript_sent_once()), ::testing::ExitedWithCode(0), "");
}

TEST_F(HomePageVoiceTest, ACrashWhileTheButtonIsHeldEndsTheRecording) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_voice_scenario(crash_ends_the_recording()), ::testing::ExitedWithCode(0), "");
}

#undef VOICE_CHECK

}  // namespace
}  // namespace nuvel::desktop
