/*
 * Keeps the operation book, the busy flags and the submitted jobs in step. A command's cancel
 * signal is shared by its job and its book entry, so that cancelling through the book reaches the
 * job, while the generation given to the job tells its late result from a newer one. A drive has
 * only a flag in the book: run_drive raises it before submitting, and the task that the job posts
 * at its end lowers it on the GUI thread.
 */
#include "bridge/app_controller/operations.hpp"

#include <QLoggingCategory>
#include <utility>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "bridge/tasks/fault_guard.hpp"

namespace nuvel::desktop::app_controller {
namespace {

Q_LOGGING_CATEGORY(drives_log, "nuvel.jobs")

// What a drive's fault is logged as.
std::string_view drive_work_name(Drive drive) {
  switch (drive) {
    case Drive::content:
      return "The required-files job";
    case Drive::app_update:
      return "The application update job";
    case Drive::character_names:
      return "The character name directory request";
  }
  return "A background job";
}

}  // namespace

void set_busy(AppController& controller, OperationDomain domain, bool value) {
  switch (domain) {
    case OperationDomain::auth:
      controller.setAuthBusy(value);
      break;
    case OperationDomain::settings:
      controller.setSettingsBusy(value);
      break;
    case OperationDomain::runtime:
      controller.setRuntimeBusy(value);
      break;
    case OperationDomain::chat:
      controller.setChatBusy(value);
      break;
    case OperationDomain::diagnostics:
      controller.setDiagnosticsBusy(value);
      break;
    case OperationDomain::shop:
      controller.setShopBusy(value);
      break;
    case OperationDomain::rewards:
      controller.setRewardsBusy(value);
      break;
    case OperationDomain::tts:
    case OperationDomain::resources:
      break;
  }
}

void cancel_operation(AppController& controller, OperationDomain domain, bool clear_error_texts) {
  OperationBook& book = controller.state().operations;
  // Counted up even with nothing in flight. If the running job was given generation 5, the counter
  // now reads 6, so its result no longer matches although the job may still be running.
  ++book.generation(domain);
  if (std::shared_ptr<tasks::CancelSignal> signal = book.take_in_flight(domain)) signal->cancel();
  set_busy(controller, domain, false);
  if (clear_error_texts) {
    controller.setErrorMessage(QString());
    controller.setErrorDomain(QString());
  }
}

void cancel_all_operations(AppController& controller) {
  OperationBook& book = controller.state().operations;
  // The book is emptied before any signal is cancelled; clear() follows because a moved-from
  // vector is not promised to be empty. The loop needs a non-null signal in every entry, as
  // run_tracked_command makes it.
  std::vector<InFlightOperation> taken = std::move(book.in_flight);
  book.in_flight.clear();
  for (InFlightOperation& entry : taken) entry.signal->cancel();
  taken.clear();
  for (OperationDomain domain : kAllDomains) ++book.generation(domain);
  // In the order of the busy properties.
  for (OperationDomain domain :
       {OperationDomain::auth, OperationDomain::settings, OperationDomain::runtime, OperationDomain::chat,
        OperationDomain::diagnostics, OperationDomain::shop, OperationDomain::rewards}) {
    set_busy(controller, domain, false);
  }
}

// Job contexts hold this same counter with its value at their start: a job begun at 3 can tell
// that its session has ended once the counter reads 4.
void end_account_session(AppController& controller) { controller.state().ended_sessions->fetch_add(1); }

bool run_tracked_command(AppController& controller, OperationDomain domain,
                         const std::optional<QString>& status,
                         const std::function<tasks::DesktopJob(TrackedJobContext)>& build_job,
                         const std::function<Result<void>(tasks::DesktopJob)>& submit) {
  OperationBook& book = controller.state().operations;
  if (book.has_in_flight(domain)) return false;
  const std::uint64_t generation = ++book.generation(domain);
  set_busy(controller, domain, true);
  if (status) controller.setStatus(*status);
  auto signal = std::make_shared<tasks::CancelSignal>();
  const AppControllerState& state = controller.state();
  const SessionMark session{state.ended_sessions, state.ended_sessions->load()};
  const Result<void> submitted =
      submit(build_job(TrackedJobContext{signal, controller.qtThread(), generation, domain, session}));
  if (submitted) {
    // Entered only once the pool has taken the job, so a refusal leaves no entry to remove. A
    // completion queued through the handle waits for the GUI thread, which is still busy here.
    book.in_flight.push_back({domain, std::move(signal)});
    return true;
  }
  set_busy(controller, domain, false);
  controller.setStatus(QStringLiteral("Error"));
  controller.setErrorDomain(QString::fromUtf8(error_domain_text(domain).data(),
                                              static_cast<qsizetype>(error_domain_text(domain).size())));
  controller.setErrorMessage(QString::fromStdString(submitted.error().message));
  // True although no job was accepted: false only means that the domain was busy.
  return true;
}

bool run_drive(AppController& controller, Drive drive, const std::function<void()>& announce, DriveWork work,
               const std::function<void(const Error&)>& refused,
               const std::function<Result<void>(tasks::DesktopJob)>& submit) {
  OperationBook& book = controller.state().operations;
  // Tests and raises the flag in one step, ahead of `announce`, so an `announce` that leads back
  // here for the same drive gets false.
  if (!book.enter(drive)) return false;
  if (announce) announce();
  DriveContext context{controller.qtThread(), drive};
  const Result<void> submitted = submit(tasks::DesktopJob([context, work = std::move(work)] {
    AppControllerQueuedTask shown;
    // `shown` is assigned only when the work returns; after a fault it stays empty and its run()
    // below does nothing, yet the drive's end is still posted.
    if (std::optional<tasks::Fault> fault = tasks::fault_of([&] { shown = work(context); })) {
      const std::string logged = fault->failure_text(drive_work_name(context.drive));
      qCCritical(drives_log, "%s", logged.c_str());
    }
    // Posted after every report the work made, so that the model's last word is its end.
    AppController::queueToGuiThread(
        context.handle, AppControllerQueuedTask(
                            [drive = context.drive, shown = std::move(shown)](AppController& target) mutable {
                              // The flag is lowered first so that the shown task may start the
                              // same drive again; in the other order run_drive would turn it away.
                              target.state().operations.take_in_flight(drive);
                              shown.run(target);
                            }));
  }));
  if (submitted) return true;
  book.take_in_flight(drive);
  if (refused) refused(submitted.error());
  return true;
}

}  // namespace nuvel::desktop::app_controller
