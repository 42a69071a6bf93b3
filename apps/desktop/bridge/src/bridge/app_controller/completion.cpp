/*
 * Carries a tracked command from its worker-thread job to its visible result. The job runs the
 * request, reduces what came back to a snapshot, an error text or nothing, and queues the first
 * two to the GUI thread. There the completion's generation is checked against the operation book
 * before any controller state changes. What follows depends on the result: a snapshot is applied,
 * the verify-email text reloads the stored sign-in state, and other errors go to the status and
 * error properties.
 */
#include "bridge/app_controller/completion.hpp"

#include <QLoggingCategory>
#include <exception>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/app_controller/qt_text.hpp"
#include "bridge/app_controller/snapshot_application.hpp"
#include "bridge/tasks/cancellable.hpp"
#include "bridge/tasks/desktop_json.hpp"
#include "bridge/tasks/fault_guard.hpp"

namespace nuvel::desktop::app_controller {
namespace {

Q_LOGGING_CATEGORY(jobs_log, "nuvel.jobs")

}  // namespace

// The generic lambda catches each request type without an overload of its own, because overload
// resolution prefers an exact non-template match. A new request type therefore compiles without a
// change here and yields nullopt.
std::optional<std::string> not_done_status(const ControllerRequest& request) {
  using Status = std::optional<std::string>;
  return std::visit(Overloaded{[](const SendMessageRequest&) -> Status { return "Message not sent"; },
                               [](const BuyShopItemRequest&) -> Status { return "Purchase not completed"; },
                               [](const BuyShopBundleRequest&) -> Status { return "Purchase not completed"; },
                               [](const auto&) -> Status { return std::nullopt; }},
                    request);
}

void finish_operation(OperationCompletion completion, AppController& controller) {
  AppControllerState& state = controller.state();
  OperationBook& book = state.operations;
  // This must come before the in-flight entry and busy flag are touched, since both may already
  // belong to a newer command. For example, a completion carrying generation 4 is dropped once the
  // book holds 5 for that domain.
  if (completion.generation != book.generation(completion.domain)) return;
  book.take_in_flight(completion.domain);
  set_busy(controller, completion.domain, false);

  if (tasks::DesktopSnapshot* snapshot = std::get_if<tasks::DesktopSnapshot>(&completion.result)) {
    apply_snapshot(controller, std::move(*snapshot), completion.domain);
    return;
  }
  const std::string& error = std::get<std::string>(completion.result);
  // The match is on the whole text, so an error differing by one character takes the ordinary
  // error path below.
  if (error == kVerifyEmailText) {
    // A signal rather than a failure: the stored sign-in state is shown again. A message or a purchase that
    // it stopped was not done all the same, and says so.
    Result<json::Value> auth = tasks::to_desktop_json_auth(state.services.account->load_stored_auth());
    if (!auth) return;
    tasks::DesktopSnapshot reload;
    reload.auth = std::move(*auth);
    const std::optional<std::string>& not_done = completion.not_done_status;
    if (not_done) {
      reload.status = *not_done;
      reload.error = error;
    }
    apply_snapshot(controller, std::move(reload), completion.domain);
    // Verification stops in chat emit chatFailed only for requests that have a not-done status;
    // other chat requests just get the reload.
    if (not_done && completion.domain == OperationDomain::chat) emit controller.chatFailed(qt_text(error));
    return;
  }
  // Failures in this domain leave the status and error properties as they were; the busy flag is
  // already cleared above.
  if (completion.domain == OperationDomain::resources) return;
  const QString message = qt_text(error);
  controller.setStatus(QStringLiteral("Error"));
  controller.setErrorDomain(qt_text(error_domain_text(completion.domain)));
  controller.setErrorMessage(message);
  if (completion.domain == OperationDomain::chat) emit controller.chatFailed(controller.errorMessage());
}

// Unwraps three layers in order: the outer Result, the optional for the race, then the operation's
// own Result. Each check must precede the dereference after it.
std::optional<OperationResult> operation_outcome(
    Result<std::optional<Result<tasks::DesktopSnapshot>>> raced) {
  if (!raced) return OperationResult(std::in_place_type<std::string>, std::move(raced.error().message));
  if (!raced->has_value()) return std::nullopt;
  Result<tasks::DesktopSnapshot>& result = **raced;
  if (!result) return OperationResult(std::in_place_type<std::string>, std::move(result.error().message));
  return OperationResult(std::in_place_type<tasks::DesktopSnapshot>, std::move(*result));
}

void post_completion(const GuiThreadHandle& handle, OperationCompletion completion) {
  AppController::queueToGuiThread(
      handle,
      AppControllerQueuedTask([completion = std::move(completion)](AppController& controller) mutable {
        finish_operation(std::move(completion), controller);
      }));
}

tasks::DesktopJob make_operation_job(const TrackedJobContext& context, ControllerRequest request,
                                     std::shared_ptr<CommandOperations> operations, bool cancellable) {
  return tasks::DesktopJob(
      [context, request = std::move(request), operations = std::move(operations), cancellable]() mutable {
        const std::string command(request_name(request));
        // Taken now because the request is moved into the run below, while the completion needs
        // this afterwards. The command name and the deletion's session are copied out early for
        // the same reason.
        std::optional<std::string> not_done = not_done_status(request);
        // The account deletion's local caches go once the backend has deleted the account.
        std::optional<AccountSession> deleted_session;
        if (const auto* deletion = std::get_if<DeleteAccountRequest>(&request))
          deleted_session = deletion->session;
        std::visit(
            [&context](auto& record) {
              // Only request types that have a late_outcome member get one; for the others the
              // branch is discarded at compile time.
              if constexpr (requires { record.late_outcome; })
                record.late_outcome = LateOutcome{context.handle, context.session};
            },
            request);
        std::optional<OperationResult> outcome;
        if (std::optional<tasks::Fault> fault = tasks::fault_of([&] {
              // Work that may not be abandoned still runs on the shared runtime, against a signal nobody
              // sets.
              tasks::CancelSignal never;
              tasks::CancelSignal& signal = cancellable ? *context.signal : never;
              outcome =
                  operation_outcome(tasks::block_on_cancellable(operations->run(std::move(request)), signal));
              // An error or a lost race leaves the caches in place. If removal fails, the snapshot
              // is still delivered, with the removal error in its error field.
              if (outcome && deleted_session && std::holds_alternative<tasks::DesktopSnapshot>(*outcome)) {
                if (Result<void> removed = operations->remove_account_caches(*deleted_session); !removed) {
                  std::get<tasks::DesktopSnapshot>(*outcome).error = removed.error().message;
                }
              }
            })) {
          const std::string logged = fault->failure_text("The job of " + command);
          qCCritical(jobs_log, "%s", logged.c_str());
          // Replaces an outcome already set, for instance when cache removal throws after a
          // successful run. The detailed text goes only to the log.
          outcome = OperationResult(std::in_place_type<std::string>, command + " failed unexpectedly");
        }
        if (!outcome) return;
        post_completion(context.handle, OperationCompletion{std::move(*outcome), context.generation,
                                                            context.domain, std::move(not_done)});
      });
}

}  // namespace nuvel::desktop::app_controller
