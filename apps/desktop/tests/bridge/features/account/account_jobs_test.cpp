// The account commands through the controller as QML creates it, with the program's own services (the
// stored account, the runtime supervisor, the account jobs), against the test backend on 127.0.0.1 and a
// temporary APPDATA: what reaches the models and the status, and what is left on disk.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/features/account/account_operations.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "features/conversation/conversation_recording.hpp"
#include "features/conversation/history_cache.hpp"
#include "features/identity/stored_session.hpp"
#include "gui_test_application.hpp"
#include "testing/account_routes.hpp"
#include "testing/build_paths.hpp"
#include "testing/signed_in_fixture.hpp"

namespace nuvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_events_until;

// Each test calls controller commands as QML would and reads the outcome from the controller and
// its auth model. A command returns before its work ends, so what is read straight after the call
// is the in-progress state, and the result holds only after settle() has run the event loop.
class AccountJobsTest : public nuvel::testing::SignedInFixture {
 protected:
  // The base set-up comes first so that the backend, the temporary folders and the stored session
  // exist when the harness creates the controller. The services factory is likewise installed
  // before create() runs.
  void SetUp() override {
    SignedInFixture::SetUp();
    gui_test_application();
    app_controller::install_services_factory({});  // the program's own services
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine_.get(),
                            QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                                "/apps/desktop/tests/qml/controller_harness.qml"));
    // create() returns null when the document has errors, so the assertion prints the component's
    // error text in place of a crash on the next line.
    root_.reset(component.create());
    ASSERT_TRUE(root_) << component.errorString().toStdString();
    controller_ = qvariant_cast<app_controller::AppController*>(root_->property("controller"));
    // The cast gives null when the harness has no such property or one of another type; the
    // pointer is borrowed from the harness and not owned here.
    ASSERT_NE(controller_, nullptr);
    auth_ = controller_->auth();
    ASSERT_NE(auth_, nullptr);
  }
  // The QML objects go before the engine that made them, since they must not outlive it. After
  // this, controller_ and auth_ no longer point at anything usable.
  void TearDown() override {
    root_.reset();
    engine_.reset();
  }

  // Runs the event loop until no operation is in flight and returns whether that was reached. A
  // command refused at once starts no operation, so the condition already holds and the wait ends
  // directly.
  bool settle() {
    return process_events_until([&] { return controller_->state().operations.in_flight.empty(); });
  }
  fs::path auth_file() const { return *dir_ / "roaming" / "Nuvel" / "auth.json"; }
  // Makes a fresh helper over the current backend on each call, so it follows a replaced backend_.
  // It dereferences backend_ and must not be called while that is null.
  nuvel::testing::AccountRoutes routes() { return nuvel::testing::AccountRoutes(*backend_); }
  std::string state() const { return auth_->state().toStdString(); }
  std::string status() const { return controller_->status().toStdString(); }
  std::string error() const { return controller_->errorMessage().toStdString(); }

  // Declared before root_, because members are destroyed in reverse order and the objects must go
  // before their engine.
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QObject> root_;
  app_controller::AppController* controller_ = nullptr;
  models::AuthModel* auth_ = nullptr;
};

TEST_F(AccountJobsTest, SignInAndAccountCreationReachTheAuthModel) {
  // The fixture's stored session is removed so that the file found at the end can only come from
  // this sign-in.
  fs::remove(auth_file());
  routes().verified_sign_in("tok-a", "ada@example.test");
  // The spaces around the address are deliberate: the model must show it without them.
  controller_->signIn(QStringLiteral(" ada@example.test "), QStringLiteral("secret"));
  // No events have been processed yet, so this status and the busy flag must have been set inside
  // the signIn call itself.
  EXPECT_EQ(status(), "Signing in");
  EXPECT_TRUE(controller_->authBusy());
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Signed in") << error();
  EXPECT_EQ(state(), "signed_in");
  EXPECT_EQ(auth_->email(), QStringLiteral("ada@example.test"));
  EXPECT_EQ(auth_->accountLabel(), QStringLiteral("Ada"));
  EXPECT_FALSE(controller_->authBusy());
  EXPECT_TRUE(fs::exists(auth_file()));

  // An address of spaces only counts as empty, so the command ends with the required-field error
  // under the auth domain.
  controller_->signIn(QStringLiteral("   "), QStringLiteral("secret"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Error");
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));
  EXPECT_EQ(error(), "Email is required.");

  // The create reply carries only a token; the address and its "unchecked" status come from the
  // second route. That is why the account counts as created while the state asks for verification.
  routes()
      .create(201, R"({"token":"tok-new"})")
      .me(200, R"({"email":"new@example.test","email_status":"unchecked"})");
  controller_->createAccount(QStringLiteral("new@example.test"), QStringLiteral("pw"), QStringLiteral("Nia"),
                             QStringLiteral("2001-05-06"));
  EXPECT_EQ(status(), "Creating account");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Account created") << error();
  EXPECT_EQ(state(), "verification_required");
  EXPECT_EQ(nuvel::identity::current_session()->token, "tok-new");
}

TEST_F(AccountJobsTest, ASignInRedirectedToAnotherOriginShowsTheRefusalAndKeepsThePasswordAtHome) {
  // With no session on disk beforehand, a missing file at the end proves that the redirected
  // sign-in stored nothing.
  fs::remove(auth_file());
  auto elsewhere = nuvel::testing::TestBackend::start();
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  // The second backend would accept the sign-in, so a redirect that was followed would show as a
  // signed-in state with the foreign token and not as some unrelated failure.
  nuvel::testing::AccountRoutes(**elsewhere).verified_sign_in("tok-foreign", "x@evil.test");
  // Status 307 tells a client to repeat the same method and body at the new address, so following
  // it would send the password along. Another port on the same host is already another origin.
  backend_->add_reply("POST", nuvel::testing::kAccountTokenPath,
                      nuvel::testing::scripted_reply(
                          307, "", {{"Location", (*elsewhere)->url(nuvel::testing::kAccountTokenPath)}}));
  controller_->signIn(QStringLiteral("ada@example.test"), QStringLiteral("hunter2"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Error");
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));
  EXPECT_EQ(error(), "Could not reach Nuvel: redirect to another origin refused: " + (*elsewhere)->origin() +
                         " (the request carries credentials or a body)");
  EXPECT_NE(state(), "signed_in");
  // An empty request list shows that the refusal came before anything was sent, not after the
  // other backend had answered.
  EXPECT_TRUE((*elsewhere)->requests().empty()) << "the password went nowhere else";
  EXPECT_FALSE(fs::exists(auth_file())) << "no session from another origin is stored";
}

TEST_F(AccountJobsTest, CancellingASignInWhileTheBackendHoldsTheTokenLeavesTheStoredSessionAsItWas) {
  // The exact bytes are kept, so even a rewrite of the same session in another form would be
  // noticed.
  const std::string before = nuvel::testing::read_text(auth_file());
  routes().stalled_token(60s);
  controller_->signIn(QStringLiteral("b@example.test"), QStringLiteral("pw"));
  // Waits until the backend has the request, so that the cancellation meets a request under way
  // and not one still to be sent. The reply is held for 60 seconds, longer than either 30-second
  // wait here.
  ASSERT_TRUE(backend_->wait_for_requests(1, 30s));
  controller_->cancelAuthOperation();
  EXPECT_FALSE(controller_->authBusy());
  EXPECT_TRUE(backend_->wait_for_abandoned_replies(1, 30s)) << "the request was abandoned";
  // An absence cannot be waited for with a condition, so the event loop runs for 300 ms to give a
  // late completion the chance to arrive and change the status.
  bool settled = false;
  QTimer::singleShot(300ms, [&] { settled = true; });
  ASSERT_TRUE(process_events_until([&] { return settled; }));
  EXPECT_EQ(status(), "Signing in") << "no completion arrives";
  EXPECT_EQ(nuvel::testing::read_text(auth_file()), before) << "auth.json byte-identical";
}

TEST_F(AccountJobsTest, TheVerificationCommandsShowTheChallengeTheFailureAndTheConfirmedAddress) {
  // Replaces the fixture's verified session with an unchecked one, the starting point for the
  // verification commands.
  ASSERT_TRUE(nuvel::identity::store_session(backend_->origin(), nuvel::testing::kToken, "ada@example.test",
                                             std::nullopt, "unchecked"));
  // Sending a code only opens a challenge: the auth model then holds its id, and the state stays
  // at verification_required until a code is accepted.
  routes().verification_start(
      202, R"({"challenge_id":"ch-1","email":"ada@example.test","expires_in":600,"resend_after":30})");
  controller_->requestEmailVerification(QString());
  EXPECT_EQ(status(), "Sending verification code");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Verification updated") << error();
  EXPECT_EQ(state(), "verification_required");
  EXPECT_EQ(auth_->verification().toMap().value(QStringLiteral("challenge_id")).toString(),
            QStringLiteral("ch-1"));

  // A rejected code has its own status, not the general "Error". The reply's message becomes the
  // error text, and its code is kept in verificationError for the page to act on.
  routes().verification_verify(400, R"({"code":"OTP_INVALID","message":"That code is wrong."})");
  controller_->confirmEmailVerification(QStringLiteral("ch-1"), QStringLiteral("111111"));
  EXPECT_EQ(status(), "Verifying email");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Verification needs attention");
  EXPECT_EQ(error(), "That code is wrong.");
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));
  EXPECT_EQ(auth_->verificationError().toMap().value(QStringLiteral("code")).toString(),
            QStringLiteral("OTP_INVALID"));

  // The accepted reply carries the same token as the stored session. The JSON is joined from
  // pieces because the token is a constant and not part of the literal.
  routes().verification_verify(200,
                               std::string(R"({"email_status":"valid","email_verification_required":false,)"
                                           R"("token":")") +
                                   nuvel::testing::kToken + "\"}");
  // The same challenge is used again after the wrong code, and success must also clear the error
  // text left by the failed attempt.
  controller_->confirmEmailVerification(QStringLiteral("ch-1"), QStringLiteral("123456"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Email verified") << error();
  EXPECT_EQ(state(), "signed_in");
  EXPECT_TRUE(error().empty());
}

TEST_F(AccountJobsTest, SignOutAndDeletionEndSignedOutWithTheRuntimeStatus) {
  // The negative energy tests the lower bound: -3 from the backend is shown as 0, while 7 gems
  // pass unchanged. The reply's snake_case names become camelCase keys in the model.
  routes().resources(200, R"({"num_gems":7,"user_energy":-3})");
  controller_->refreshAccountResources();
  ASSERT_TRUE(settle());
  const QVariantMap resources = auth_->resources().toMap();
  EXPECT_EQ(resources.value(QStringLiteral("numGems")).toLongLong(), 7) << "the stored session was read";
  EXPECT_EQ(resources.value(QStringLiteral("userEnergy")).toLongLong(), 0);
  EXPECT_NE(status(), "Error");

  controller_->signOut();
  EXPECT_EQ(status(), "Signing out");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Signed out") << error();
  EXPECT_EQ(state(), "signed_out");
  EXPECT_FALSE(fs::exists(auth_file()));
  EXPECT_EQ(controller_->runtimeStatus()->state(), QStringLiteral("not_running"));

  // Without a session the command is refused inside the call, so the error is read without
  // settle() and the status keeps its earlier text.
  controller_->deleteAccount();
  EXPECT_EQ(controller_->errorDomain(), QStringLiteral("auth"));
  EXPECT_EQ(error(), "Sign in to send launcher messages.");
  EXPECT_EQ(status(), "Signed out") << "nothing started";

  // Signing out removed the stored session, so a new one is needed before a deletion can reach the
  // backend.
  ASSERT_TRUE(nuvel::identity::store_session(backend_->origin(), nuvel::testing::kToken, "ada@example.test",
                                             std::nullopt, "valid"));
  routes().deletion(400, R"({"detail":"Not now."})");
  controller_->deleteAccount();
  EXPECT_EQ(status(), "Deleting account");
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Error");
  EXPECT_EQ(error(), "Not now.");
  EXPECT_TRUE(fs::exists(auth_file())) << "a refused deletion keeps the session";

  // Success is a 204 with an empty body. The last recorded request must carry the stored token,
  // which also shows that no other request followed the deletion.
  routes().deletion(204, "");
  controller_->deleteAccount();
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Account deleted") << error();
  EXPECT_EQ(state(), "signed_out");
  EXPECT_FALSE(fs::exists(auth_file()));
  EXPECT_EQ(backend_->requests().back().header("authorization"),
            std::string("Token ") + nuvel::testing::kToken);
}

// What the local chat history keeps, as (scope, character) pairs.
std::set<std::pair<std::string, std::string>> cached_conversations() {
  // A set makes the comparison independent of the cache's order. Each scope has the form
  // backend|key, and equal pairs would collapse into one.
  std::set<std::pair<std::string, std::string>> kept;
  // The lock is held until the function returns, so it covers the whole read of the cache.
  auto lock = nuvel::conversation::lock_history_cache();
  EXPECT_TRUE(lock) << lock.error().message;
  auto cache = nuvel::conversation::read_history_cache();
  EXPECT_TRUE(cache) << cache.error().message;
  // The expectation above records a failure but does not stop the function, so the result is
  // checked again before it is dereferenced.
  if (cache) {
    for (const auto& conversation : cache->conversations)
      kept.emplace(conversation.scope, conversation.character);
  }
  return kept;
}

TEST_F(AccountJobsTest, AConfirmedDeletionRemovesTheAccountsChatHistoryAndVoiceRepliesAndNothingElse) {
  const std::string backend = backend_->origin();
  // The address is stored in mixed case while the conversations below use other spellings, so the
  // deletion has to match them regardless of case and surrounding spaces.
  ASSERT_TRUE(nuvel::identity::store_session(backend, nuvel::testing::kToken, "Ada@Example.test",
                                             std::string("Ada"), "valid"));
  // The account's conversations under its address and under its label, and what belongs to others: another
  // account and the anonymous scope of this backend, and the same address on another backend.
  const struct {
    std::string backend;
    std::string key;
    std::string character;
  } written[] = {
      {backend, "ada@example.test", "tamsel"},
      {backend, " ADA@example.test ", "luma"},
      {backend, "Ada", "tamsel"},
      {backend, "bob@example.test", "tamsel"},
      {backend, "", "tamsel"},
      {"https://other.example/", "ada@example.test", "tamsel"},
  };
  // Six different pairs result. The second entry has the same address as the first once case and
  // spaces are ignored, and only its character "luma" keeps the two from merging into one
  // conversation.
  for (const auto& w : written) {
    ASSERT_TRUE(nuvel::conversation::cache_text_exchange(w.character, w.backend, w.key, "hello", "hi there"));
  }
  const std::set<std::pair<std::string, std::string>> others = {
      {backend + "|bob@example.test", "tamsel"},
      {backend + "|anonymous", "tamsel"},
      {"https://other.example|ada@example.test", "tamsel"}};
  // Proves that all six were written, so that three left at the end means three were removed.
  ASSERT_EQ(cached_conversations().size(), 6u);

  const fs::path voices = voice_folder();
  fs::create_directories(voices);
  for (const char* name : {"voice-1-2-0.mp3", "voice-1-3-1.wav"})
    nuvel::testing::write_text(voices / name, "audio");
  // Beside the voice replies: the application cache, another program's file, and a log.
  const fs::path kept_files[] = {voice_root() / "app-resolution-v1.json", local() / "unrelated.txt",
                                 local() / "logs" / "nuvel-overlay.log"};
  for (const fs::path& file : kept_files) nuvel::testing::write_text(file, "kept");

  // A refused deletion keeps everything.
  routes().deletion(403, R"({"detail":"No."})");
  controller_->deleteAccount();
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Error");
  EXPECT_EQ(cached_conversations().size(), 6u);
  EXPECT_TRUE(fs::exists(voices / "voice-1-2-0.mp3"));

  routes().deletion(204, "");
  controller_->deleteAccount();
  ASSERT_TRUE(settle());
  EXPECT_EQ(status(), "Account deleted") << error();
  EXPECT_EQ(error(), "") << "nothing failed to go";
  EXPECT_EQ(state(), "signed_out");
  EXPECT_EQ(cached_conversations(), others) << "only the deleted account's conversations went";
  // is_empty throws for a path that does not exist, so this also requires the folder itself to
  // remain.
  EXPECT_TRUE(fs::is_empty(voices)) << "every voice reply went";
  for (const fs::path& file : kept_files) EXPECT_EQ(nuvel::testing::read_text(file), "kept") << file;
}

// The launcher's "Online" rests on whether the backend answers: the check at start-up and the account
// resources' refresh tell, a backend gone leaves the resources shown as they were, and one back says so.
TEST_F(AccountJobsTest, TheAccountRequestsSayWhetherTheBackendIsThere) {
  routes().me(200,
              R"({"email":"ada@example.test","email_status":"valid","email_verification_required":false})");
  routes().resources(200, R"({"num_gems":7,"user_energy":2})");
  controller_->refresh();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(auth_->backendReachable());
  controller_->refreshAccountResources();
  ASSERT_TRUE(settle());
  const QVariant shown = auth_->resources();
  EXPECT_EQ(shown.toMap().value(QStringLiteral("numGems")).toLongLong(), 7);

  // The port is read while the backend still exists, since the replacement must listen at the same
  // address as the one the stored session names.
  const std::uint16_t port = backend_->port();
  // From here until the replacement is moved in, backend_ is null and neither it nor routes() may
  // be used.
  backend_.reset();  // the backend is gone: its port is closed
  controller_->refreshAccountResources();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(auth_->backendReachable());
  EXPECT_EQ(auth_->resources(), shown) << "what was shown stays";
  EXPECT_NE(status(), "Error") << "no failure of the account's";
  // The stored session is kept when the check gets no answer: the state becomes cached_offline and
  // not signed_out.
  controller_->refresh();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(auth_->backendReachable()) << "the check at start-up cannot confirm the session either";
  EXPECT_EQ(state(), "cached_offline");

  auto back = nuvel::testing::TestBackend::start({.port = port});
  ASSERT_TRUE(back) << back.error().message;
  backend_ = std::move(*back);
  // The count changes from 7 to 8, so the last check can tell a fresh reply from the old value
  // that was left on show.
  routes().resources(200, R"({"num_gems":8,"user_energy":2})");
  controller_->refreshAccountResources();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(auth_->backendReachable());
  EXPECT_EQ(auth_->resources().toMap().value(QStringLiteral("numGems")).toLongLong(), 8);
}

TEST_F(AccountJobsTest, TheStoredSessionIsWhatTheProgramsAccountServiceReadsAtStartUp) {
  // The fixture stored a verified session before the controller was made.
  account::StoredAccount account;
  const records::AuthSnapshot stored = account.load_stored_auth();
  EXPECT_EQ(stored.state, records::AuthState::cached_offline) << "signed in, until the backend confirms it";
  EXPECT_TRUE(stored.has_stored_token);
  Result<app_controller::AccountSession> session = account.current_session();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->token, nuvel::testing::kToken);
  EXPECT_EQ(session->email_status, "valid");
  // The refresh confirms it with the backend: signed in.
  routes().me(200,
              R"({"email":"ada@example.test","email_status":"valid","email_verification_required":false})");
  // run() carries the task through to its result, so the state can be compared directly; the
  // request check then shows that it came from asking the backend.
  EXPECT_EQ(run(account.validate_stored_session()).state, records::AuthState::signed_in);
  EXPECT_EQ(backend_->requests().back().target, "/api/user/me/");

  // The verification text from a job reloads that state into the auth model.
  routes().resources(403, R"({"code":"email_verification_required"})");
  controller_->refreshAccountResources();
  ASSERT_TRUE(settle());
  EXPECT_EQ(state(), "verification_required") << "the stored session, now marked unchecked";
  EXPECT_EQ(auth_->backendBaseUrl().toStdString(), backend_->origin()) << "as stored";
}

TEST_F(AccountJobsTest, TheRefreshAtStartUpShowsAStoredSessionSignedInOnceTheBackendConfirmsIt) {
  // The fixture stored a verified session before the controller was made; the launcher's first refresh
  // checks it with the backend before anything else.
  routes().me(200,
              R"({"email":"ada@example.test","email_status":"valid","email_verification_required":false})");
  controller_->refresh();
  ASSERT_TRUE(settle());
  EXPECT_EQ(state(), "signed_in") << error();
  EXPECT_EQ(auth_->email(), QStringLiteral("ada@example.test"));
  EXPECT_EQ(backend_->requests().back().target, "/api/user/me/");
  // The same refresh lists the built-in characters, in the manifest's order, with the default one active.
  const QVariantList characters = controller_->characters()->items().toList();
  // An assertion and not an expectation, because front() on an empty list is undefined.
  ASSERT_EQ(characters.size(), 5);
  EXPECT_EQ(characters.front().toMap().value(QStringLiteral("id")).toString(), QStringLiteral("kessa"));
  // The default character is not simply the first in the list: "kessa" leads it while "tamsel" is
  // active.
  EXPECT_EQ(controller_->activeCharacter(), QStringLiteral("tamsel"));
}

// Needs no fixture: the function takes a snapshot and the result of a token count request, and
// returns the snapshot to show. The cases are new counts, an ordinary failure and the failure that
// asks for verification.
TEST(RefreshAccountAfterAction, CountsReplaceTheirPartAndTheVerificationTextShowsTheStoredState) {
  tasks::DesktopSnapshot snapshot;
  snapshot.status = "Daily reward claimed";
  snapshot.shop = tasks::ShopView{};
  snapshot.first_week = records::FirstWeekState{};
  // Fresh counts fill only the account resources, here 3 gems and 4 energy; the shop view passes
  // through untouched.
  tasks::DesktopSnapshot counted =
      account::refresh_account_after_action(snapshot, records::TokenStateResponse{3, 4});
  ASSERT_TRUE(counted.account_resources);
  EXPECT_EQ(json::to_compact(*counted.account_resources), R"({"numGems":3,"userEnergy":4})");
  EXPECT_TRUE(counted.shop);

  // An ordinary failure of the follow-up request must not hide that the action itself succeeded,
  // so the status and views stay and no auth state is added.
  tasks::DesktopSnapshot other = account::refresh_account_after_action(snapshot, fail("Could not load x"));
  EXPECT_EQ(other.status, "Daily reward claimed");
  EXPECT_TRUE(other.shop);
  EXPECT_FALSE(other.auth);

  // The dots at the end are removed before the sentence is added, so "Claimed..." becomes
  // "Claimed. Verify your email to continue." The shop and first-week views are dropped and the
  // auth state is filled in their place.
  snapshot.status = "Claimed...";
  tasks::DesktopSnapshot verify =
      account::refresh_account_after_action(snapshot, fail("Verify your email address to continue."));
  EXPECT_EQ(verify.status, "Claimed. Verify your email to continue.");
  EXPECT_FALSE(verify.shop);
  EXPECT_FALSE(verify.first_week);
  EXPECT_FALSE(verify.account_resources);
  EXPECT_TRUE(verify.auth);
  // With an empty status there are no dots to remove, and the result is the added text alone.
  snapshot.status.clear();
  EXPECT_EQ(
      account::refresh_account_after_action(snapshot, fail("Verify your email address to continue.")).status,
      ". Verify your email to continue.");
}

}  // namespace
}  // namespace nuvel::desktop
