// How a command's outcome reaches the screen: the completion's generation check, the error display, the
// e-mail verification signal; what a job posts for each outcome of its race, a job that fails unexpectedly,
// and a fault inside a command body.
#include "bridge/app_controller/completion.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>
#include <stdexcept>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using testing::InstalledFakes;
using testing::process_events_until;

using testing::accept_job;

// Drives a controller over installed fakes and checks the status, error and busy flags it ends
// with. The table test starts a command to get a generation, optionally cancels or replaces it,
// then hands finish_operation a completion made by hand, so no job or event loop is involved. The
// later fixture tests call the controller's own commands instead; where a job runs, they pump Qt
// events until the busy flag drops. The operation book ties the two halves together: a completion
// counts only while its generation is the one in flight for its domain.
tasks::DesktopSnapshot snapshot_with_status(std::string status) {
  tasks::DesktopSnapshot snapshot;
  snapshot.status = std::move(status);
  return snapshot;
}

// Members are destroyed in reverse order of declaration, so the controller goes first, while the
// models it points to and the fakes still exist. Keep controller_ last.
class CompletionTest : public ::testing::Test {
 protected:
  // The application object has to exist before the controller is built. Tests also call this by
  // hand to get a fresh controller; the models and fakes are members and carry over from one
  // controller to the next.
  void SetUp() override {
    gui_test_application();
    controller_ = std::make_unique<AppController>();
    controller_->setAuth(&auth_);
    controller_->setChat(&chat_);
  }
  // Starts a command of the domain (its job is not run) and returns its generation.
  std::uint64_t start(OperationDomain domain, const QString& status) {
    std::uint64_t generation = 0;
    run_tracked_command(
        *controller_, domain, status,
        [&](TrackedJobContext context) {
          generation = context.generation;
          return tasks::DesktopJob([] {});
        },
        accept_job);
    return generation;
  }
  OperationBook& book() { return controller_->state().operations; }

  InstalledFakes installed_;
  models::AuthModel auth_;
  models::ChatModel chat_;
  std::unique_ptr<AppController> controller_;
};

TEST_F(CompletionTest, TheFinishTableOfDomainResultAndGeneration) {
  enum class Age { current, cancelled, superseded };
  struct Case {
    const char* name;
    OperationDomain domain;
    // Used just for not_done_status, which supplies the wording for a command that verification
    // stopped: a SendMessageRequest gives "Message not sent", a BuyShopItemRequest "Purchase not
    // completed".
    ControllerRequest request;
    OperationResult result;
    // current finishes the command in flight; cancelled finishes it after its cancellation;
    // superseded finishes it after a cancellation and a newer start in the same domain, so the
    // completion carries the older generation.
    Age age;
    QString status;
    QString error_domain;
    QString error_message;
    // Expected number of chatFailed emissions, not a flag.
    int chat_failed;
  };
  const QString kOld = QStringLiteral("old failure");
  // The chat transport row shows the rewording: the result carries a host, a port and a timing,
  // while the screen and the signal get one plain sentence. The near-miss row adds a single
  // trailing space to the verification text and expects an ordinary error, which pins the match as
  // exact.
  const Case cases[] = {
      {"snapshot shows its status and clears the error", OperationDomain::auth, SignInRequest{},
       snapshot_with_status("Signed in"), Age::current, "Signed in", "", "", 0},
      {"empty status reads Complete", OperationDomain::settings, SaveSettingsRequest{},
       tasks::DesktopSnapshot{}, Age::current, "Complete", "", "", 0},
      {"auth error", OperationDomain::auth, SignInRequest{}, std::string("Bad password"), Age::current,
       "Error", "auth", "Bad password", 0},
      {"chat error also signals chatFailed", OperationDomain::chat, SendMessageRequest{},
       std::string("No reply"), Age::current, "Error", "chat", "No reply", 1},
      {"a transport failure is shown and signalled in plain words", OperationDomain::chat,
       SendMessageRequest{},
       std::string("Could not reach Nuvel: Failed to connect to 127.0.0.1 port 33745 after 0 ms: Couldn't "
                   "connect to server"),
       Age::current, "Error", "chat", "Could not reach Nuvel. Check your connection and try again.", 1},
      {"voice playback error", OperationDomain::tts, PlayTtsRequest{}, std::string("No voice"), Age::current,
       "Error", "tts", "No voice", 0},
      {"account-resources error is not shown", OperationDomain::resources, RefreshAccountResourcesRequest{},
       std::string("Session expired. Sign in again."), Age::current, "Ready", "auth", kOld, 0},
      {"account-resources result leaves status and error", OperationDomain::resources,
       RefreshAccountResourcesRequest{}, snapshot_with_status("ignored"), Age::current, "Ready", "auth", kOld,
       0},
      {"error after a cancellation changes nothing", OperationDomain::auth, SignInRequest{},
       std::string("Bad password"), Age::cancelled, "Signing in", "auth", kOld, 0},
      {"snapshot after a cancellation changes nothing", OperationDomain::shop, RefreshShopRequest{},
       snapshot_with_status("Shop loaded"), Age::cancelled, "Signing in", "auth", kOld, 0},
      {"result of an older command changes nothing", OperationDomain::chat, SendMessageRequest{},
       std::string("No reply"), Age::superseded, "Signing in", "auth", kOld, 0},
      {"verification text reloads the sign-in state", OperationDomain::auth, RefreshRequest{},
       std::string(kVerifyEmailText), Age::current, "Complete", "", "", 0},
      {"a near miss of the verification text is an error", OperationDomain::auth, RefreshRequest{},
       std::string(kVerifyEmailText) + " ", Age::current, "Error", "auth", QString(kVerifyEmailText) + " ",
       0},
      {"verification stopping a message says it was not sent", OperationDomain::chat, SendMessageRequest{},
       std::string(kVerifyEmailText), Age::current, "Message not sent", "chat", kVerifyEmailText, 1},
      {"verification stopping a purchase says it was not done", OperationDomain::shop, BuyShopItemRequest{},
       std::string(kVerifyEmailText), Age::current, "Purchase not completed", "shop", kVerifyEmailText, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once; calling it again per row replaces the controller, so no
    // status, error or in-flight entry leaks from the previous row.
    SetUp();
    // Gives the reload something to find: the verification rows later expect this state in the
    // auth model.
    installed_.fakes.account->stored.state = records::AuthState::verification_required;
    controller_->setErrorDomain(QStringLiteral("auth"));
    // The old error is planted before the start, so rows that expect it at the end also need the
    // start and the cancellation to leave it alone.
    controller_->setErrorMessage(kOld);
    std::uint64_t generation = 0;
    if (c.domain == OperationDomain::resources) {
      generation = start(c.domain, QString());
    } else {
      generation = start(c.domain, QStringLiteral("Working"));
    }
    if (c.age == Age::cancelled) cancel_operation(*controller_, c.domain, false);
    if (c.age == Age::superseded) {
      cancel_operation(*controller_, c.domain, false);
      start(c.domain, QStringLiteral("Working again"));
    }
    // These rows expect no visible change. A known status is written after the start, so that a
    // completion that wrongly wrote one would show up against "Ready" or "Signing in".
    if (c.age != Age::current || c.domain == OperationDomain::resources) {
      controller_->setStatus(c.domain == OperationDomain::resources ? QStringLiteral("Ready")
                                                                    : QStringLiteral("Signing in"));
    }
    // Read after any cancellation and restart, so a stale completion can be checked for leaving
    // the book as it found it.
    const bool busy_before = book().has_in_flight(c.domain);
    QSignalSpy chat_failed(controller_.get(), &AppController::chatFailed);
    QStringList seen_at_chat_failed;
    // Copies the display at the moment of emission, which proves that status and error are set
    // before chatFailed goes out. The lambda holds a reference to a local of this iteration and
    // the connection lasts as long as the controller, so the signal must not fire once the
    // iteration has ended.
    QObject::connect(controller_.get(), &AppController::chatFailed, [&] {
      seen_at_chat_failed = {controller_->status(), controller_->errorDomain(), controller_->errorMessage()};
    });

    finish_operation(OperationCompletion{c.result, generation, c.domain, not_done_status(c.request)},
                     *controller_);

    EXPECT_EQ(controller_->status(), c.status);
    EXPECT_EQ(controller_->errorDomain(), c.error_domain);
    EXPECT_EQ(controller_->errorMessage(), c.error_message);
    EXPECT_EQ(chat_failed.count(), c.chat_failed);
    if (c.chat_failed > 0) {
      EXPECT_EQ(chat_failed.at(0).at(0).toString(), c.error_message);
      EXPECT_EQ(seen_at_chat_failed, (QStringList{c.status, c.error_domain, c.error_message}));
    }
    // Finishing the current command has to free its domain on errors as well as on snapshots;
    // otherwise the busy flag would stay up.
    if (c.age == Age::current) {
      EXPECT_FALSE(book().has_in_flight(c.domain));
      EXPECT_FALSE(controller_->authBusy() || controller_->chatBusy() || controller_->shopBusy() ||
                   controller_->settingsBusy());
    } else {
      // The entry of the newer command, if any, is left as it was.
      EXPECT_EQ(book().has_in_flight(c.domain), busy_before);
    }
    // Selects rows by the start of their name. Renaming a row so that it no longer begins with
    // "verification" silently drops this check.
    if (std::string_view(c.name).starts_with("verification")) {
      EXPECT_EQ(auth_.state(), QStringLiteral("verification_required"));
    }
  }
}

// The raced value has three layers: the outer Result fails when the runtime is unavailable, the
// optional is empty when the cancellation won, and the inner Result is the operation's own. Both
// failures become a string, a success becomes a snapshot, and just the empty optional gives no
// completion.
TEST(OperationOutcome, EachOutcomeOfTheRaceGivesItsCompletion) {
  using Raced = Result<std::optional<Result<tasks::DesktopSnapshot>>>;
  // The shared runtime unavailable: its own text, never taken for a cancellation.
  std::optional<OperationResult> unavailable = operation_outcome(Raced(
      boost::system::in_place_error, fail("Could not initialize the desktop async runtime: no threads")));
  // ASSERT rather than EXPECT, because the next statement dereferences the optional.
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(std::get<std::string>(*unavailable),
            "Could not initialize the desktop async runtime: no threads");
  // Lost to the cancellation: nothing is posted.
  EXPECT_FALSE(operation_outcome(Raced(std::optional<Result<tasks::DesktopSnapshot>>())));
  // The operation's own error and its snapshot.
  std::optional<OperationResult> failed = operation_outcome(
      Raced(std::optional<Result<tasks::DesktopSnapshot>>(Result<tasks::DesktopSnapshot>(fail("Nope")))));
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<std::string>(*failed), "Nope");
  std::optional<OperationResult> done = operation_outcome(Raced(std::optional<Result<tasks::DesktopSnapshot>>(
      Result<tasks::DesktopSnapshot>(snapshot_with_status("Done")))));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<tasks::DesktopSnapshot>(*done).status, "Done");
}

TEST_F(CompletionTest, AJobThatFailsUnexpectedlyPostsAnErrorForItsDomain) {
  installed_.fakes.operations->handler =
      [](ControllerRequest) -> boost::asio::awaitable<Result<tasks::DesktopSnapshot>> {
    throw std::runtime_error("operation fault");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // handler call itself instead of surfacing when the operation is awaited.
    co_return tasks::DesktopSnapshot{};
  };
  SetUp();
  controller_->signIn(QStringLiteral("a@example.com"), QStringLiteral("secret"));
  EXPECT_TRUE(controller_->authBusy());
  // The outcome reaches the controller through the GUI thread's event loop, so events must be
  // processed for the flag to drop.
  ASSERT_TRUE(process_events_until([&] { return !controller_->authBusy(); }));
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));
  // The text names the command and leaves out the exception's own "operation fault".
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("signIn failed unexpectedly"));
  EXPECT_FALSE(book().has_in_flight(OperationDomain::auth));

  // The domain is usable again at once.
  installed_.fakes.operations->handler = {};
  controller_->signIn(QStringLiteral("a@example.com"), QStringLiteral("secret"));
  ASSERT_TRUE(process_events_until([&] { return !controller_->authBusy(); }));
  EXPECT_EQ(controller_->status(), QStringLiteral("signIn done"));
  // The success also clears the message left by the failed attempt.
  EXPECT_EQ(controller_->errorMessage(), QString());
}

TEST_F(CompletionTest, AFaultInsideACommandBodyIsShownAndTheProgramGoesOn) {
  installed_.fakes.runtime->throws = true;
  // The fault is turned into a false return and an error on the controller. This command belongs
  // to no operation domain, hence the empty error domain below.
  EXPECT_FALSE(controller_->setRuntimeVisionEnabled(true));
  EXPECT_EQ(controller_->status(), QStringLiteral("Error"));
  EXPECT_EQ(controller_->errorDomain(), QString());
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("setRuntimeVisionEnabled failed unexpectedly"));

  // A fault after a command's preparation began leaves its domain idle.
  installed_.fakes.account->throw_on_invalidate = true;
  // The exception comes while the command is still being prepared, before a job could report back,
  // so the error is already visible when signOut returns and no event loop is needed.
  controller_->signOut();
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));
  EXPECT_EQ(controller_->errorMessage(), QStringLiteral("signOut failed unexpectedly"));
  EXPECT_FALSE(controller_->authBusy());
  installed_.fakes.account->throw_on_invalidate = false;
  controller_->signOut();
  // Being accepted again shows that the failed attempt left no in-flight entry behind to block the
  // domain.
  EXPECT_TRUE(controller_->authBusy());
  ASSERT_TRUE(process_events_until([&] { return !controller_->authBusy(); }));
  EXPECT_EQ(controller_->status(), QStringLiteral("signOut done"));
}

}  // namespace
}  // namespace nuvel::desktop::app_controller
