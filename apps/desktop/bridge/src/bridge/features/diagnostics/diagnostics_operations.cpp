/*
 * Answers the diagnostics commands, each outcome becoming a fresh snapshot that carries a status
 * line and little else. run() picks the job by the request's type. The summary and the export both
 * gather their runtime evidence through read_runtime() at the moment of the call, while showing
 * the logs folder suspends until the opener has answered. A step that fails ends its request with
 * an error instead of a snapshot.
 */
#include "bridge/features/diagnostics/diagnostics_operations.hpp"

#include <utility>

#include "asio/coroutine_frames.hpp"
#include "bridge/features/runtime_supervision/sidecar/handoff_file.hpp"
#include "features/diagnostics/diagnostics.hpp"

namespace nuvel::desktop::diagnostics {
namespace {

namespace asio = boost::asio;

nuvel::diagnostics::RuntimeEvidence read_runtime(app_controller::RuntimeSupervisor& runtime) {
  return nuvel::diagnostics::RuntimeEvidence{runtime.read_status().snapshot, sidecar::read_runtime_config()};
}

}  // namespace

std::string open_failure_text(const std::filesystem::path& folder,
                              const platform::shell::OpenFailure& failure) {
  using Kind = platform::shell::OpenFailure::Kind;
  const std::string lead = "Could not open " + folder.string() + ": ";
  switch (failure.kind) {
    case Kind::no_opener:
      return kNoExplorer;
    case Kind::not_started:
      return lead + failure.detail;
    case Kind::refused:
      // Only a refusal goes on to the last return. For a folder /tmp/logs, code 3 without a signal
      // gives "Could not open /tmp/logs: the opener exited with code 3".
      break;
  }
  return lead + (failure.signalled ? "the opener was ended by signal " : "the opener exited with code ") +
         std::to_string(failure.code);
}

asio::awaitable<Result<tasks::DesktopSnapshot>> DiagnosticsOperations::run(
    app_controller::ControllerRequest request) {
  // Overload resolution prefers an exact non-template handler to the generic one, so the last
  // lambda receives just the requests that have no handler of their own here. Each handler must
  // return the same awaitable type, as std::visit demands.
  const app_controller::Overloaded handlers{
      [this](app_controller::RefreshDiagnosticsRequest&) -> asio::awaitable<Result<tasks::DesktopSnapshot>> {
        co_return refresh_diagnostics();
      },
      [this](app_controller::ExportDiagnosticsRequest&) -> asio::awaitable<Result<tasks::DesktopSnapshot>> {
        co_return export_diagnostics();
      },
      [this](app_controller::OpenLogsFolderRequest&) { return open_logs_folder(); },
      [](auto& other) {
        return app_controller::refuse_unserved(app_controller::ControllerRequest(std::move(other)));
      }};
  // The handlers take the request by reference and some are coroutines that use their lambda's
  // captures. Both objects live in this coroutine's frame, so awaiting here, rather than returning
  // the inner awaitable, keeps them alive until the handler ends.
  co_return co_await std::visit(handlers, request);
}

Result<tasks::DesktopSnapshot> DiagnosticsOperations::refresh_diagnostics() {
  NUVEL_TRY(summary, nuvel::diagnostics::summarize(read_runtime(*parts_.runtime)));
  tasks::DesktopSnapshot snapshot;
  snapshot.diagnostics = tasks::DiagnosticsSummary{summary.logs_available};
  snapshot.status = "Diagnostics ready";
  return snapshot;
}

Result<tasks::DesktopSnapshot> DiagnosticsOperations::export_diagnostics() {
  // No desktop-side evidence object is handed over: nothing of it could reach the file anyway.
  nuvel::diagnostics::ExportEvidence evidence;
  evidence.runtime = read_runtime(*parts_.runtime);
  if (parts_.speech_model) evidence.speech_model = parts_.speech_model();
  NUVEL_TRY(exported, nuvel::diagnostics::export_bundle(evidence));
  tasks::DesktopSnapshot snapshot;
  snapshot.status = "Diagnostics exported";
  // Where the report went, which the page shows: a finished export that says nothing looks like none.
  snapshot.diagnostics_export = tasks::DiagnosticsExport{exported.path};
  return snapshot;
}

asio::awaitable<Result<tasks::DesktopSnapshot>> DiagnosticsOperations::open_logs_folder() {
  NUVEL_CO_TRY(folder, nuvel::diagnostics::prepare_logs_folder());
  // Tested after the folder is prepared, so a failed preparation is reported ahead of a missing
  // opener.
  if (!parts_.opener) co_return fail(kNoExplorer);
  Result<void, platform::shell::OpenFailure> opened = co_await parts_.opener->open(folder);
  if (!opened) co_return fail(open_failure_text(folder, opened.error()));
  tasks::DesktopSnapshot snapshot;
  snapshot.status = "Logs opened";
  co_return snapshot;
}

}  // namespace nuvel::desktop::diagnostics
