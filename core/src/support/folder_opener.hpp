// Showing a folder to the user in the desktop's file manager, standing in for starting Windows Explorer
// with the folder: xdg-open (xdg-utils) is started with the folder as its one argument, by argument vector,
// with the program's environment, and not waited for; a thread of its own reaps it when it ends. The
// messages keep the system's wording.
//
// Threading: any thread; starting the program blocks only for the spawn.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::util {

inline constexpr std::string_view kFolderOpenerProgram = "/usr/bin/xdg-open";

// Starts `program` (absolute; the file manager's opener unless a test names another) with `folder`.
// Errors: "Could not locate " + NUVEL_SYSTEM_OPENER (support/system_words.hpp) when the program is no regular
// executable file; "Could not open " + folder + ": " + the system's text when it cannot be started.
Result<void> open_in_explorer(const std::filesystem::path& folder,
                              std::string_view program = kFolderOpenerProgram);

}  // namespace nuvel::util
