// The home page's conversation with the real controller and its chat and voice jobs, against the test
// backend: the user types "hello" and presses Enter in the page's composer, the backend's turn comes back,
// and the page shows the user's bubble and the reply; with voice replies on, the reply's audio is fetched
// from the backend to be played.
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "chat_controller_fixture.hpp"
#include "gui_test_application.hpp"
#include "testing/build_paths.hpp"
#include "window_events.hpp"

namespace nuvel::desktop {
namespace {

using testing::process_events_until;

// 100 ms of silence at 24 kHz, mono, 16-bit: enough for the player to accept the reply's audio.
std::string home_reply_wav() {
  std::string out = "RIFF";
  auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  const std::uint32_t samples = 2400;
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(24000);
  u32(48000);
  u16(2);
  u16(16);
  out += "data";
  u32(samples * 2);
  out.append(samples * 2, '\0');
  return out;
}

using testing::send_key_click;

class HomePageChatTest : public ChatControllerFixture {
 protected:
  void SetUp() override {
    ChatControllerFixture::SetUp();
    auth_.setState(QStringLiteral("signed_in"));
    auth_.setEmail(QStringLiteral("ada@example.com"));
    auth_.setBackendBaseUrl(QString::fromStdString(backend_->origin()));
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
  void TearDown() override {
    window_.reset();
    engine_.reset();
    ChatControllerFixture::TearDown();
  }

  // The window with the page, which asks for the companion's history as it is created.
  QQuickWindow* open_page() {
    QQmlComponent component(engine_.get(),
                            QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                                "/apps/desktop/tests/qml/home_chat_window.qml"));
    window_.reset(component.createWithInitialProperties(
        {{QStringLiteral("controller"), QVariant::fromValue(static_cast<QObject*>(controller_.get()))}}));
    if (!window_) std::cerr << component.errorString().toStdString() << std::endl;
    return qobject_cast<QQuickWindow*>(window_.get());
  }
  QObject* page() const { return qvariant_cast<QObject*>(window_->property("page")); }
  // The page asks for the history once it is shown, which a loaded machine may not have done yet when the
  // window is: wait for the request itself, then for its end. The lobby's rewards load at the same time and
  // may write the controller's status last, so the status cannot tell.
  bool history_load_ended() {
    return process_events_until([&] { return has_request_for("/bot/history/"); }) && settle();
  }
  QString entry_text(int index) const {
    QVariant text;
    QMetaObject::invokeMethod(window_.get(), "entryText", Q_RETURN_ARG(QVariant, text),
                              Q_ARG(QVariant, index));
    return text.toString();
  }
  QString entry_author(int index) const {
    QVariant author;
    QMetaObject::invokeMethod(window_.get(), "entryAuthor", Q_RETURN_ARG(QVariant, author),
                              Q_ARG(QVariant, index));
    return author.toString();
  }
  bool has_request_for(const std::string& target) const {
    for (const auto& request : backend_->requests())
      if (request.target == target) return true;
    return false;
  }

  std::string hello_with_voice();
  std::string reply_without_voice();

  // Types the text into the composer and presses Enter, as the user does.
  void type_and_send(QQuickWindow& window, const QString& text) {
    QMetaObject::invokeMethod(page(), "focusComposer");
    for (const QChar c : text) send_key_click(window, Qt::Key_A + (c.toLower().unicode() - 'a'), QString(c));
    send_key_click(window, Qt::Key_Return, QStringLiteral("\r"));
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> window_;
};

// The scenarios run in a child process that ends with _Exit: this program's one Qt application is a static
// that is destroyed after Qt Gui's own statics, and the clean-up a real window leaves for its destructor
// then finds them gone. A scenario returns what went wrong, or nothing when all held.
#define HOME_CHECK(condition, what) \
  do {                              \
    if (!(condition)) return what;  \
  } while (false)

void exit_with(const std::string& error) {
  if (!error.empty()) {
    std::cerr << "home page chat: " << error << std::endl;
    std::_Exit(1);
  }
  std::_Exit(0);
}

std::string HomePageChatTest::hello_with_voice() {
  reply("POST", "/bot/history/", 200, R"({"user":[],"kessa":[]})");
  reply("POST", "/api/zo-ruda/turn/", 200,
        R"({"answer":"Hello! Nice to see you.","tts_url":"/media/r.wav"})");
  nuvel::testing::ScriptedReply audio;
  audio.body = home_reply_wav();
  audio.headers.emplace_back("Content-Type", "audio/wav");
  backend_->add_reply("GET", "/media/r.wav", audio);

  QQuickWindow* window = open_page();
  HOME_CHECK(window != nullptr, "no window");
  HOME_CHECK(QTest::qWaitForWindowExposed(window), "the window is not shown");
  window->requestActivate();
  HOME_CHECK(QTest::qWaitForWindowActive(window), "the window is not active");
  HOME_CHECK(history_load_ended(), "the history load at creation does not end");
  HOME_CHECK(controller_->errorMessage().isEmpty(),
             "the history did not load: " + controller_->errorMessage().toStdString());

  QObject* home = page();
  HOME_CHECK(home != nullptr, "no page");
  home->setProperty("ttsEnabled", true);
  type_and_send(*window, QStringLiteral("hello"));
  HOME_CHECK(controller_->chatBusy(), "Enter sent nothing");
  HOME_CHECK(entry_author(0) == QStringLiteral("user") && entry_text(0) == QStringLiteral("hello"),
             "no bubble of the user's");
  HOME_CHECK(entry_text(1) == QStringLiteral("Thinking…"), "no pending entry");

  HOME_CHECK(process_events_until([&] { return entry_text(1) == QStringLiteral("Hello! Nice to see you."); }),
             "no reply: " + controller_->errorMessage().toStdString());
  HOME_CHECK(home->property("messageCount").toInt() == 2, "not one bubble and one reply");
  HOME_CHECK(entry_text(0) == QStringLiteral("hello") && entry_author(1) == QStringLiteral("companion"),
             "the bubbles are out of order");
  auto* draft = home->findChild<QQuickItem*>(QStringLiteral("messageDraft"));
  HOME_CHECK(draft != nullptr, "no composer");
  HOME_CHECK(draft->property("text").toString().isEmpty(), "the sent text stays in the composer");

  bool turn_seen = false;
  for (const auto& request : backend_->requests()) {
    if (request.target == "/api/zo-ruda/turn/") {
      turn_seen = true;
      HOME_CHECK(request.body.find("\"hello\"") != std::string::npos, "the turn does not carry the text");
    }
  }
  HOME_CHECK(turn_seen, "no turn reached the backend");
  HOME_CHECK(process_events_until([&] { return has_request_for("/media/r.wav"); }),
             "voice replies on, but the reply's audio is not fetched");
  return {};
}

std::string HomePageChatTest::reply_without_voice() {
  reply("POST", "/bot/history/", 200, R"({"user":[],"kessa":[]})");
  reply("POST", "/api/zo-ruda/turn/", 200, R"({"answer":"Quietly.","tts_url":"/media/r.wav"})");
  QQuickWindow* window = open_page();
  HOME_CHECK(window != nullptr, "no window");
  HOME_CHECK(QTest::qWaitForWindowExposed(window), "the window is not shown");
  window->requestActivate();
  HOME_CHECK(QTest::qWaitForWindowActive(window), "the window is not active");
  HOME_CHECK(history_load_ended(), "the history load at creation does not end");
  type_and_send(*window, QStringLiteral("hello"));
  HOME_CHECK(process_events_until([&] { return entry_text(1) == QStringLiteral("Quietly."); }), "no reply");
  // The speech would be asked for on the turn after the reply; two turns later nothing has been asked.
  bool turned = false;
  QTimer::singleShot(0, [&] { QTimer::singleShot(0, [&] { turned = true; }); });
  HOME_CHECK(process_events_until([&] { return turned; }), "the event loop does not turn");
  HOME_CHECK(settle(), "an operation does not end");
  HOME_CHECK(!has_request_for("/media/r.wav"), "voice replies off, but the reply's audio is fetched");
  return {};
}

TEST_F(HomePageChatTest, TypingHelloAndEnterShowsTheBubbleAndTheReplyAndFetchesItsVoice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with(hello_with_voice()), ::testing::ExitedWithCode(0), "");
}

TEST_F(HomePageChatTest, WithVoiceRepliesOffTheReplyIsNotSpoken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with(reply_without_voice()), ::testing::ExitedWithCode(0), "");
}

#undef HOME_CHECK

}  // namespace
}  // namespace nuvel::desktop
