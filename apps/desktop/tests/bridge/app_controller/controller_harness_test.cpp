// The controller as QML creates it, beside its models, driving a real HTTP request to the test backend:
// cancelling a sign-in that the backend stalls, and destroying the controller while tasks for it are queued.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "capabilities/http_client.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"
#include "testing/build_paths.hpp"
#include "testing/test_backend.hpp"

namespace nuvel::desktop::app_controller {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::InstalledFakes;
using testing::process_events_until;

// Loads a QML harness that owns the controller, then works it from both sides: QML functions start
// and cancel a sign-in, while C++ reads the controller's properties. The sign-in handler placed in
// the fake operations sends a genuine request, so a cancellation has to travel from QML through
// the running coroutine to the socket. The second test queues closures through a thread handle
// that outlives the controller and checks that destruction drops them. Controller pointers are
// valid only while the harness root lives.
constexpr const char* kTokenPath = "/api/user/token/";

// A sign-in that posts the credentials to the backend and is signed in on a 200.
testing::FakeOperations::Handler signs_in_at(std::string url) {
  // The captured url lives in the closure, not in the coroutine frame, so the handler must stay
  // installed while a call is running. The request is taken by value and is therefore kept in the
  // frame.
  return [url](ControllerRequest request) -> asio::awaitable<Result<tasks::DesktopSnapshot>> {
    // Refers into the frame's own copy, so it stays valid across the awaits. std::get throws if
    // the command is anything but a sign-in.
    const SignInRequest& sign_in = std::get<SignInRequest>(request);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    http::HttpResult<http::Client> client = http::Client::create(executor);
    if (!client) co_return fail(client.error().message);
    http::Request post;
    post.method = "POST";
    post.url = url;
    post.body =
        json::to_compact(json::Value(json::Object{{"email", sign_in.email}, {"password", sign_in.password}}));
    post.set_header("Content-Type", "application/json");
    // The coroutine is suspended here while the backend stalls, so this is the await that a
    // cancellation has to break.
    http::HttpResult<http::Response> response = co_await client->send(std::move(post));
    if (!response) co_return fail("Could not reach Nuvel: " + response.error().message);
    if (response->status != 200) co_return fail("Sign-in refused");
    // The reply's body is not read: status 200 alone decides, and the e-mail comes from the
    // request. The auth part travels as JSON inside the snapshot and ends up in the auth model.
    records::AuthSnapshot auth;
    auth.state = records::AuthState::signed_in;
    auth.email = sign_in.email;
    tasks::DesktopSnapshot snapshot;
    snapshot.auth = auth.to_json_value();
    snapshot.status = "Signed in";
    co_return snapshot;
  };
}

class ControllerHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_test_application();
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
  // Returns null when the QML fails to load, with the component's errors in the test output. A
  // helper that returns a value cannot use ASSERT, so callers have to assert the root themselves.
  // The caller owns the object, which outlives the local component.
  std::unique_ptr<QObject> load_harness() {
    QQmlComponent component(engine_.get(),
                            QUrl::fromLocalFile(QString::fromUtf8(nuvel::testing::build_paths::kSourceDir) +
                                                "/apps/desktop/tests/qml/controller_harness.qml"));
    std::unique_ptr<QObject> root(component.create());
    EXPECT_TRUE(root) << component.errorString().toStdString();
    return root;
  }
  // The cast gives null if the property is missing or holds another type. The pointer is borrowed:
  // the controller goes when root does.
  static AppController* controller_of(QObject& root) {
    return qvariant_cast<AppController*>(root.property("controller"));
  }

  InstalledFakes installed_;
  std::unique_ptr<QQmlEngine> engine_;
};

TEST_F(ControllerHarnessTest, CancellingAStalledSignInEndsItAtOnceAndClosesTheConnection) {
  auto backend = nuvel::testing::TestBackend::start().value();
  nuvel::testing::ScriptedReply stalled;
  stalled.body = "{}";
  stalled.delay = 60s;
  // Replies for the same path are used in the order added: the first request gets the 60 s stall,
  // the second the immediate answer.
  backend->add_reply("POST", kTokenPath, stalled);
  nuvel::testing::ScriptedReply accepted;
  accepted.body = R"({"token": "abc"})";
  backend->add_reply("POST", kTokenPath, accepted);
  installed_.fakes.operations->handler = signs_in_at(backend->url(kTokenPath));

  std::unique_ptr<QObject> root = load_harness();
  ASSERT_TRUE(root);
  AppController* controller = controller_of(*root);
  ASSERT_NE(controller, nullptr);
  ASSERT_NE(controller->auth(), nullptr);

  // Untyped QML parameters are exposed as QVariant, so the arguments are wrapped to match. A call
  // that finds no matching function runs nothing, which the busy check below would reveal.
  QMetaObject::invokeMethod(root.get(), "signIn", Q_ARG(QVariant, QStringLiteral("a@example.com")),
                            Q_ARG(QVariant, QStringLiteral("secret")));
  EXPECT_TRUE(controller->authBusy());
  EXPECT_EQ(controller->status(), QStringLiteral("Signing in"));
  // Makes sure the request has reached the backend before the timer starts, so the cancellation
  // hits an exchange in progress and not one still being set up.
  ASSERT_TRUE(backend->wait_for_requests(1, 30s));

  // The user gives up 100 ms later.
  bool cancelled = false;
  // Starts as true, so only the reading taken inside the callback, straight after the
  // cancellation, can make it false.
  bool busy_right_after = true;
  QTimer::singleShot(100ms, [&] {
    QMetaObject::invokeMethod(root.get(), "cancelSignIn");
    busy_right_after = controller->authBusy();
    cancelled = true;
  });
  ASSERT_TRUE(process_events_until([&] { return cancelled; }));
  EXPECT_FALSE(busy_right_after);
  // The 30 s limit is shorter than the 60 s stall, so passing means the connection was dropped,
  // not that the reply ran its course.
  EXPECT_TRUE(backend->wait_for_abandoned_replies(1, 30s)) << "the backend still holds the connection";

  // Nothing of the abandoned sign-in arrives later.
  QSignalSpy status(controller, &AppController::statusChanged);
  QSignalSpy busy(controller, &AppController::authBusyChanged);
  QSignalSpy error(controller, &AppController::errorMessageChanged);
  bool settled = false;
  QTimer::singleShot(300ms, [&] { settled = true; });
  ASSERT_TRUE(process_events_until([&] { return settled; }));
  EXPECT_EQ(status.count() + busy.count() + error.count(), 0);
  // Cancelling ends the busy state but leaves the status text as the start wrote it.
  EXPECT_EQ(controller->status(), QStringLiteral("Signing in"));
  EXPECT_EQ(controller->auth()->state(), QStringLiteral("signed_out"));

  // A second sign-in is accepted and completes.
  QMetaObject::invokeMethod(root.get(), "signIn", Q_ARG(QVariant, QStringLiteral("a@example.com")),
                            Q_ARG(QVariant, QStringLiteral("secret")));
  EXPECT_TRUE(controller->authBusy());
  ASSERT_TRUE(process_events_until([&] { return !controller->authBusy(); }));
  EXPECT_EQ(controller->status(), QStringLiteral("Signed in"));
  EXPECT_EQ(controller->auth()->state(), QStringLiteral("signed_in"));
  EXPECT_EQ(controller->auth()->email(), QStringLiteral("a@example.com"));
  // One request per sign-in: the abandoned one was not sent again.
  EXPECT_EQ(backend->requests().size(), 2U);
}

TEST_F(ControllerHarnessTest, DestroyingTheControllerWithQueuedTasksRunsNoneAndReleasesTheirData) {
  std::unique_ptr<QObject> root = load_harness();
  ASSERT_TRUE(root);
  AppController* controller = controller_of(*root);
  ASSERT_NE(controller, nullptr);
  // Taken while the controller is alive and copied into the threads; it remains usable for queuing
  // attempts after the controller is gone.
  const GuiThreadHandle handle = controller->qtThread();

  // Jobs finishing while the controller goes, and tasks queued from several threads.
  for (int i = 0; i < 3; ++i) controller->refreshShop(), controller->refreshRewards(), controller->refresh();
  // A probe for leaks: queued closures hold copies, so the use count tells how many of them still
  // exist.
  auto captured = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, handle] {
      for (int i = 0; i < 25; ++i) {
        // Code 0 means the task was accepted. The shared pointer is captured by value to tie its
        // count to the closure's life, while ran is a reference to a local that outlives the
        // controller.
        const std::uint8_t code = AppController::queueToGuiThread(
            handle, AppControllerQueuedTask([captured, &ran](AppController&) { ran.fetch_add(1); }));
        if (code == 0) queued.fetch_add(1);
      }
    });
  }
  // The GUI thread only blocks here and processes no events, so the 4 x 25 = 100 accepted tasks
  // are still waiting when the controller is destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(queued.load(), 100);

  root.reset();
  // Checked before any further event processing: a count of 1 is the test's own pointer, so
  // destruction itself released the 100 copies.
  EXPECT_EQ(captured.use_count(), 1) << "queued tasks keep their data after the controller went";
  // With the controller gone, the handle refuses the task with code 1 instead of queuing it.
  EXPECT_EQ(AppController::queueToGuiThread(
                handle, AppControllerQueuedTask([&ran](AppController&) { ran.fetch_add(1); })),
            1);
  bool settled = false;
  // Runs the event loop for 200 ms to give a leftover task the chance to execute before the
  // counter is read.
  QTimer::singleShot(200ms, [&] { settled = true; });
  ASSERT_TRUE(process_events_until([&] { return settled; }));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace nuvel::desktop::app_controller
