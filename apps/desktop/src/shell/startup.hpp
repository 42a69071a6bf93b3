// The start-up and shutdown of the desktop program: configuration before the Qt application exists, the
// single-instance guard, the process job, the root QML document, the native pieces around it (title-bar
// colours, the overlay input filter, the tray), the event loop, and the fixed order in which everything is
// taken down. Part of a library so that test programs can run the same sequence with a job of their own.
//
// Exit codes: 0 for a second instance that the running one acknowledged, 1 for one that could not reach
// it or whose lock could not be created; 1 when the process job cannot be set up, when a request of the
// controller's jobs has no feature to serve it (check_request_table, the names logged), or the activation
// server cannot listen (the reason is logged; no box waits for a user, so an unattended start ends), when the
// root document yields no root object ("QML root object failed to load" and the URL), when the first root
// object is not a window ("Launcher window failed to load"), or when the engine reports later that the root
// document's object could not be created; otherwise the code given to quit or exit (0 for Qt.quit()).
//
// With the one argument --activate-running the program starts nothing: it asks the instance of its
// namespace that runs, if one does, to bring its launcher forward (the run command's look before it starts
// anything), and exits 0 when that instance acknowledged, 3 when none runs, 1 when one runs but did not
// answer.
//
// Threading: the main thread only, which becomes the Qt GUI thread. Call once per process.
#pragma once

#include <QString>
#include <QUrl>

#include "platform/process_job/process_job.hpp"

namespace nuvel::desktop::shell {

inline constexpr const char* kActivateRunningOption = "--activate-running";
inline constexpr int kNoInstanceRunningExitCode = 3;

// The root document compiled into the program.
inline constexpr const char* kRootDocumentUrl = "qrc:/qt/qml/Nuvel/Desktop/qml/Main.qml";

// Sets APPDATA and LOCALAPPDATA, when unset or empty, from XDG_CONFIG_HOME and XDG_DATA_HOME (or their
// defaults under HOME), so that this program and every child it starts find the application folders.
// Leaves a variable unset when neither its XDG folder nor HOME is known. Call before any thread exists.
void fill_application_folders();

// Makes sure the process is in the job; on failure sets `error` to the job's error text.
bool createProcessJob(platform::process_job::ProcessJob& job, QString& error);

// Runs the program from its process arguments (passed to the Qt application unchanged) and returns its
// exit code.
int run_desktop(int argc, char** argv, platform::process_job::ProcessJob& job, const QUrl& root_url);

}  // namespace nuvel::desktop::shell
