// The sign-in and settings pages in a real window over the controller with the program's own services,
// against the test backend on 127.0.0.1 and a temporary APPDATA, driven by mouse clicks and typed keys:
// from the credentials through the e-mail code to the signed-in state, a lock after too many codes that
// counts down and ends in a new challenge, a theme saved to launcher-settings.json, an account deletion
// the backend refuses and then accepts, and the first run in the application window itself, from the
// sign-in through the code to the layout chosen on the onboarding.
//
// Each window runs in a child process that ends with _Exit, as the root document's test does: this
// program's one Qt application outlives Qt Gui's own statics, which a real window's clean-up needs. The
// child runs the fixture's set-up itself, so its backend and folders are its own.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/models/auth_model.hpp"
#include "bridge/models/settings_model.hpp"
#include "gui_test_application.hpp"
#include "support/json_codecs.hpp"
#include "testing/account_routes.hpp"
#include "testing/build_paths.hpp"
#include "testing/signed_in_fixture.hpp"
#include "window_events.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_events_until;

[[noreturn]] void scenario_fail(const std::string& what) {
  std::cerr << "account pages: " << what << std::endl;
  std::_Exit(1);
}

void scenario_check(bool holds, const std::string& what) {
  if (!holds) scenario_fail(what);
}

// The page's items by object name, through the object tree and the item tree (a popup's content hangs from
// the window's overlay).
QObject* find_named(QObject* from, const QString& name) {
  if (from->objectName() == name) return from;
  for (QObject* child : from->children())
    if (QObject* found = find_named(child, name)) return found;
  if (auto* item = qobject_cast<QQuickItem*>(from))
    for (QQuickItem* child : item->childItems())
      if (QObject* found = find_named(child, name)) return found;
  return nullptr;
}

// A member of the settings file, which may sit inside the file's envelope.
const json::Value* find_in(const json::Value& document, std::string_view key) {
  if (const json::Value* direct = document.find(key)) return direct;
  if (!document.is_object()) return nullptr;
  for (const auto& member : document.as_object())
    if (const json::Value* found = find_in(member.second, key)) return found;
  return nullptr;
}
std::string member_in(const json::Value& document, std::string_view key) {
  const json::Value* found = find_in(document, key);
  return found && found->is_string() ? found->as_string() : std::string();
}

class PagesWindow {
 public:
  explicit PagesWindow(const QUrl& document) {
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine_.get(), document);
    root_.reset(component.create());
    if (!root_) scenario_fail(component.errorString().toStdString());
    window_ = qobject_cast<QQuickWindow*>(root_.get());
    scenario_check(window_ != nullptr, "the harness is not a window");
    controller_ = qvariant_cast<app_controller::AppController*>(root_->property("controller"));
    scenario_check(controller_ != nullptr, "no controller");
    scenario_check(QTest::qWaitForWindowExposed(window_), "the window is not exposed");
  }

  app_controller::AppController& controller() { return *controller_; }

  // A popup's content hangs from the window's overlay, beside the content item, and is made on its first
  // opening.
  QObject* object(const char* name) {
    const QString wanted = QString::fromLatin1(name);
    QObject* found = nullptr;
    process_events_until(
        [&] {
          QQuickItem* top = window_->contentItem()->parentItem() ? window_->contentItem()->parentItem()
                                                                 : window_->contentItem();
          return (found = find_named(top, wanted)) != nullptr ||
                 (found = find_named(root_.get(), wanted)) != nullptr;
        },
        5000ms);
    if (!found) scenario_fail(std::string("no object ") + name);
    return found;
  }
  QQuickItem* item(const char* name) {
    auto* item = qobject_cast<QQuickItem*>(object(name));
    if (!item) scenario_fail(std::string("no item ") + name);
    return item;
  }
  QObject& root() { return *root_; }
  QString text_of(const char* name) { return item(name)->property("text").toString(); }

  // Waits for the frame that lays the item out, then clicks its middle.
  void click(const char* name) {
    QQuickItem* target = item(name);
    scenario_check(
        process_events_until([&] { return target->isVisible() && target->isEnabled(); }),
        std::string(name) + " is not shown enabled (visible " + std::to_string(target->isVisible()) +
            ", enabled " + std::to_string(target->isEnabled()) + ", auth busy " +
            std::to_string(controller_->authBusy()) + ", status " + controller_->status().toStdString() +
            ", update " + root_->property("appUpdateState").toString().toStdString() + ")");
    settle_frame();
    const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    testing::send_mouse_click(*window_, middle);
  }
  // Keys reach an item only once its window is active, which the platform reports after the window shows,
  // and later still on a busy machine: the input is focused again until it holds the active focus.
  void type_into(const char* name, const QString& text) {
    QQuickItem* input = item(name);
    scenario_check(process_events_until([&] {
                     window_->requestActivate();
                     input->forceActiveFocus();
                     return input->hasActiveFocus();
                   }),
                   std::string(name) + " never holds the active focus");
    for (const QChar character : text) testing::send_character(*window_, character);
    scenario_check(process_events_until([&] { return input->property("text").toString().contains(text); }),
                   std::string(name) + " shows \"" + input->property("text").toString().toStdString() +
                       "\" after typing");
  }
  void press_enter() { testing::send_key_click(*window_, Qt::Key_Return, QStringLiteral("\r")); }

  // Every operation ended and the pages' deferred steps ran.
  void settle() {
    scenario_check(process_events_until([&] { return controller_->state().operations.in_flight.empty(); }),
                   "an operation did not end");
    settle_frame();
  }
  void settle_frame() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // The page's clock moves by whole seconds, each delivered as the clock's tick.
  void advance(int seconds) {
    QObject* clock = find_named(root_.get(), QStringLiteral("verificationClock"));
    scenario_check(clock != nullptr, "no verification clock");
    for (int i = 0; i < seconds; ++i) {
      root_->setProperty("now", root_->property("now").toDouble() + 1000);
      QMetaObject::invokeMethod(clock, "triggered");
    }
  }

  void wait_text(const char* name, const QString& text) {
    scenario_check(process_events_until([&] { return text_of(name) == text; }, 10'000ms),
                   std::string(name) + " shows \"" + text_of(name).toStdString() + "\", not \"" +
                       text.toStdString() + "\"");
  }

 private:
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> root_;
  QQuickWindow* window_ = nullptr;
  app_controller::AppController* controller_ = nullptr;
};

class AccountPagesTest : public nuvel::testing::SignedInFixture {
 protected:
  void SetUp() override {
    SignedInFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  // Runs the scenario with a window in a child process that ends with 0 when every check held.
  void run_scenario(const std::function<void(PagesWindow&)>& scenario,
                    const QUrl& document = testing::test_document("account_pages_harness.qml")) {
    const auto child = [&] {
      qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
      gui_test_application();
      app_controller::install_services_factory({});  // the program's own services
      PagesWindow window(document);
      scenario(window);
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }

  fs::path roaming() const { return *dir_ / "roaming"; }
  nuvel::testing::AccountRoutes routes() { return nuvel::testing::AccountRoutes(*backend_); }
  std::size_t requests_to(std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : backend_->requests())
      if (request.target == path) ++count;
    return count;
  }
};

TEST_F(AccountPagesTest, FromTypedCredentialsThroughTheCodeAndALockToSignedIn) {
  run_scenario([&](PagesWindow& pages) {
    fs::remove(roaming() / "Nuvel" / "auth.json");
    routes()
        .token(200, R"({"token":"tok-v"})")
        .me(200, R"({"email":"ada@example.test","email_status":"unchecked"})");
    pages.type_into("authEmailFieldInput", QStringLiteral("ada@example.test"));
    pages.type_into("authPasswordFieldInput", QStringLiteral("secret"));
    pages.press_enter();
    pages.settle();
    scenario_check(pages.controller().auth()->state() == QStringLiteral("verification_required"),
                   "not waiting for verification: " + pages.controller().errorMessage().toStdString());
    pages.wait_text("authSendCodeButton", QStringLiteral("Send code"));

    routes().verification_start(
        202, R"({"challenge_id":"ch-1","email":"ada@example.test","expires_in":600,"resend_after":2})");
    pages.click("authSendCodeButton");
    pages.settle();
    pages.wait_text("authSendCodeButton", QStringLiteral("Resend in 2 seconds"));

    routes().verification_verify(
        429, R"({"code":"OTP_ATTEMPTS_EXCEEDED","message":"Too many attempts.","retry_after":3})");
    pages.type_into("authVerificationCodeInput", QStringLiteral("111111"));
    pages.press_enter();
    pages.settle();
    pages.wait_text("authSendCodeButton", QStringLiteral("Try again in 3 seconds"));
    pages.wait_text("authVerificationError",
                    QStringLiteral("Too many attempts. Request a new code in 3 seconds."));
    pages.advance(3);
    pages.wait_text("authSendCodeButton", QStringLiteral("Send a new code"));

    routes().verification_start(
        202, R"({"challenge_id":"ch-2","email":"ada@example.test","expires_in":600,"resend_after":30})");
    pages.click("authSendCodeButton");
    pages.settle();
    scenario_check(requests_to(nuvel::testing::kVerificationStartRoute) == 2,
                   "the lock's end did not start a new challenge");
    pages.wait_text("authSendCodeButton", QStringLiteral("Resend in 30 seconds"));

    routes().verification_verify(
        200, R"({"email_status":"valid","email_verification_required":false,"token":"tok-v"})");
    pages.type_into("authVerificationCodeInput", QStringLiteral("123456"));
    pages.click("authVerifyButton");
    pages.settle();
    scenario_check(pages.controller().auth()->state() == QStringLiteral("signed_in"),
                   "not signed in: " + pages.controller().errorMessage().toStdString());
    const std::string stored = nuvel::testing::read_text(roaming() / "Nuvel" / "auth.json");
    scenario_check(stored.find("\"valid\"") != std::string::npos, "the stored session is not marked valid");
  });
}

TEST_F(AccountPagesTest, AThemeChosenAndSavedReachesTheSettingsFile) {
  run_scenario([&](PagesWindow& pages) {
    routes().me(200,
                R"({"email":"ada@example.test","email_status":"valid","email_verification_required":false})");
    pages.controller().refresh();
    pages.settle();
    scenario_check(pages.controller().settings()->revision() > 0, "the settings were not loaded");
    QQuickItem* theme = pages.item("settingsAppearanceMode");
    theme->setProperty("currentIndex", 2);
    QMetaObject::invokeMethod(theme, "activated", Q_ARG(int, 2));
    pages.click("settingsApplyButton");
    pages.settle();
    pages.wait_text("settingsFooterText", QStringLiteral("All changes saved"));
    scenario_check(pages.controller().settings()->appearance() == QStringLiteral("light"),
                   "the model is not light");
    const std::string saved = nuvel::testing::read_text(roaming() / "Nuvel" / "launcher-settings.json");
    const auto document = json::parse(saved);
    scenario_check(static_cast<bool>(document), "the settings file is not JSON: " + saved);
    scenario_check(member_in(*document, "appearance") == "light", "the file holds no light theme: " + saved);
  });
}

TEST_F(AccountPagesTest, ADeletionTheBackendRefusesShowsItsErrorAndOneItAcceptsSignsOut) {
  run_scenario([&](PagesWindow& pages) {
    routes().me(200,
                R"({"email":"ada@example.test","email_status":"valid","email_verification_required":false})");
    pages.controller().refresh();
    pages.settle();
    pages.item("settingsPage")->setProperty("categoryIndex", 6);
    pages.click("accountDeleteButton");
    pages.type_into("deleteAccountConfirmation", QStringLiteral("DELETE"));
    routes().deletion(400, R"({"detail":"Not now."})");
    pages.click("deleteAccountConfirmButton");
    pages.settle();
    scenario_check(process_events_until([&] { return pages.item("deleteAccountError")->isVisible(); }),
                   "no error under the field");
    scenario_check(!pages.text_of("deleteAccountError").isEmpty(), "an empty error line");
    scenario_check(pages.controller().auth()->state() != QStringLiteral("signed_out"),
                   "a refused deletion signed out");

    routes().deletion(204, "");
    pages.click("deleteAccountConfirmButton");
    pages.settle();
    scenario_check(pages.controller().auth()->state() == QStringLiteral("signed_out"), "not signed out");
    scenario_check(process_events_until([&] { return pages.item("signInPage")->isVisible(); }),
                   "no sign-in page");
    scenario_check(process_events_until(
                       [&] { return !pages.object("deleteAccountDialog")->property("visible").toBool(); }),
                   "the dialog stays open");
  });
}

// The first run in the application window: the update feed is not there (so no update screen and no
// runtime start), the address is confirmed with a code, and the layout chosen on the onboarding is what
// launcher-settings.json holds, for the active character too, and what home opens in.
TEST_F(AccountPagesTest, TheFirstRunFromSignInThroughTheCodeToTheChosenLayout) {
  env_.set("NUVEL_APP_UPDATE_FEED_URL", backend_->origin() + "/app/latest.json")
      .set("NUVEL_CONTENT_CATALOG_URL", backend_->origin() + "/content/catalog-v1.json");
  fs::remove(roaming() / "Nuvel" / "auth.json");
  run_scenario(
      [&](PagesWindow& pages) {
        routes()
            .token(200, R"({"token":"tok-f"})")
            .me(200, R"({"email":"ada@example.test","email_status":"unchecked"})");
        // Without an update feed the required files are never checked: the user puts them off.
        pages.controller().deferContent();
        scenario_check(process_events_until([&] { return pages.item("signInPage")->isVisible(); }),
                       "no sign-in page");
        pages.type_into("authEmailFieldInput", QStringLiteral("ada@example.test"));
        pages.type_into("authPasswordFieldInput", QStringLiteral("secret"));
        pages.press_enter();
        pages.settle();
        scenario_check(pages.controller().auth()->state() == QStringLiteral("verification_required"),
                       "not waiting for verification: " + pages.controller().errorMessage().toStdString() +
                           " / " + pages.controller().auth()->state().toStdString() + " / " +
                           pages.item("authEmailFieldInput")->property("text").toString().toStdString());
        routes().verification_start(
            202, R"({"challenge_id":"ch-1","email":"ada@example.test","expires_in":600,"resend_after":30})");
        pages.click("authSendCodeButton");
        pages.settle();
        routes().verification_verify(
            200, R"({"email_status":"valid","email_verification_required":false,"token":"tok-f"})");
        pages.type_into("authVerificationCodeInput", QStringLiteral("123456"));
        pages.press_enter();
        pages.settle();
        scenario_check(pages.controller().auth()->state() == QStringLiteral("signed_in"),
                       "not signed in: " + pages.controller().errorMessage().toStdString());

        scenario_check(process_events_until([&] { return pages.item("layoutOnboardingPage")->isVisible(); }),
                       "no layout onboarding");
        pages.click("onboardingSplitLeft");
        pages.click("onboardingContinueLayout");
        pages.settle();
        scenario_check(!pages.item("layoutOnboardingPage")->isVisible(), "the onboarding stays");
        scenario_check(
            pages.root().property("sessionLayoutMode").toString() == QStringLiteral("split_chat_left"),
            "home does not open in the chosen layout");
        const std::string saved = nuvel::testing::read_text(roaming() / "Nuvel" / "launcher-settings.json");
        const auto document = json::parse(saved);
        scenario_check(static_cast<bool>(document), "the settings file is not JSON: " + saved);
        scenario_check(member_in(*document, "screenLayout") == "split_chat_left",
                       "no chosen layout: " + saved);
        const std::string character = pages.controller().activeCharacter().toStdString();
        scenario_check(!character.empty(), "no active character");
        const json::Value* per_character = find_in(*document, "layoutByCharacter");
        scenario_check(per_character && member_in(*per_character, character) == "split_chat_left",
                       "no layout for " + character + ": " + saved);
        const json::Value* complete = find_in(*document, "onboardingLayoutComplete");
        scenario_check(complete && complete->is_bool() && complete->as_bool(),
                       "the onboarding is not complete");
      },
      testing::root_document());
}

}  // namespace
}  // namespace nuvel::desktop
