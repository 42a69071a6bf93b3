// The required-files and application-update operations: two drives of the operation book (no operation
// domain, no generation and no cancel signal), each run at most once at a time, from its command until its
// end has been shown, and reporting only into the content or appUpdate model. A deferral lasts for this run
// only and is ignored while its drive runs.
//
// A failed update check, and one that cannot start, shows the state "unavailable" (with the reason in the
// status text), never "current": the start-up flow goes on from it as it does after "current", but an
// unreachable or forged feed is not reported as an up-to-date program. A verified download goes on at once to
// the installer: every command in flight is cancelled, the runtime is stopped with its short deadline and the
// installer is started outside the process job, after which shutdownReady lets the program quit.
//
// Threading: the commands and completions run on the GUI thread; the jobs on worker threads.
#pragma once

#include <QString>

#include "bridge/app_controller/services.hpp"

namespace nuvel::desktop::app_controller {

class AppController;

void run_content_operation(AppController& controller, SyncMode mode);
void defer_content(AppController& controller);
void run_app_update_operation(AppController& controller, SyncMode mode);
void defer_app_update(AppController& controller);

// The completions the two jobs post. A check that fails shows "check_failed", a state of its own, so that a
// catalog that could not be checked is never taken for current files; a failed download shows "error".
void finish_content(AppController& controller, Result<ContentSyncOutcome> result, SyncMode mode);
void finish_app_update(AppController& controller, const std::string& available_version,
                       Result<AppUpdateSummary> result, std::uint64_t total_bytes, SyncMode mode);
// The completion of the installer job: the version and size the model showed, and whether the installer
// started.
void finish_install(AppController& controller, const QString& version, Result<void> outcome,
                    std::uint64_t total_bytes);
// The tasks a download's progress reports post (reports.hpp).
void show_content_progress(AppController& controller, ContentProgress progress);
void show_app_update_progress(AppController& controller, AppUpdateProgress progress);

}  // namespace nuvel::desktop::app_controller
