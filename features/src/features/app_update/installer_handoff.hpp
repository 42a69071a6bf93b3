// The hand-off to a verified installer: the installer recorded by the last download is opened, checked
// once more against the signed size and SHA-256 through that open descriptor, and the same descriptor is
// executed, so that the bytes that run are the bytes that were checked. It runs with the arguments "/S"
// "/RESTART=1", outside the desktop program's process job, in a session of its own and without the death
// signal, so that it outlives the program it replaces; its environment keeps only what an installer needs
// to reach the user's session. Only a regular file of this user in a folder that no one else can enter
// is started.
//
// Threading: called on a worker thread; the update state's lock is held only while its two fields are
// copied. Needs the process job to have been joined (the desktop program does so at start-up).
#pragma once

#include <string>
#include <vector>

#include "features/app_update/app_update.hpp"
#include "support/result.hpp"

namespace nuvel::app_update {

// Errors: "The verified application update is no longer available", "The application update has not
// finished downloading", the verification's text (the file changed since the download gives
// "downloaded application update failed signed size or SHA-256 verification"), "start application
// updater: " + why. Nothing is started on any failure, and the update state is never changed.
Result<void> start_installer(const AppUpdater& updater);

// The installer's environment: the variables of this process's environment that locate the user's
// session and folders (no loader, library or test settings), as "NAME=value".
std::vector<std::string> installer_environment();

}  // namespace nuvel::app_update
