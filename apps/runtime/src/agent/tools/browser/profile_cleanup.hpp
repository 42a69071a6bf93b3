// Letting go of the assistant's browser: its process group is killed, and its profile folder is removed
// once the browser has ended. The removal is made up to 10 times, 100 ms apart; a folder that is already
// gone counts as removed, and one that is still there after the last attempt is left and logged as a
// warning. The task runs detached on the executor of the released process and reports nothing; should that
// executor go away before the task ends, the browser is killed and reaped and the folder removed at once.
//
// Threading: release_browser_process is called on the thread of the process's executor (the agent thread).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "platform/process/child_process.hpp"

namespace nuvel::runtime::browser {

inline constexpr int kMaxRemovalAttempts = 10;
inline constexpr std::chrono::milliseconds kRemovalRetryPause{100};

// Chromium's folder of its single-instance socket, in its temporary folder, which it leaves behind when it is
// killed: the profile's link "SingletonSocket" names the socket in it.
inline constexpr std::string_view kSingletonSocketLink = "SingletonSocket";
inline constexpr std::string_view kSingletonFolderPrefix = "org.chromium.Chromium.";

// The browser's single-instance folder that the profile's link names, when it is one of chromium's name
// directly in the system's temporary folder (where the browser was started with its temporary files);
// empty otherwise. Read while the browser runs: a browser that is ending removes the link before the
// folder, and one killed in between leaves the folder with no link to it.
std::filesystem::path singleton_folder_of(const std::filesystem::path& profile);

// One removal attempt: true when the folder is gone afterwards (or was already). The browser's
// single-instance folder goes first: `singleton`, as read while the browser ran, or else the one the
// profile's link names now.
bool remove_profile_folder(const std::filesystem::path& profile, const std::filesystem::path& singleton = {});

// Starts the detached removal task for a folder whose browser has already ended.
void schedule_profile_removal(const boost::asio::any_io_executor& executor, std::filesystem::path profile,
                              std::filesystem::path singleton = {});

// Kills the browser's group and starts the detached removal task.
void release_browser_process(platform::process::ChildProcess child, std::filesystem::path profile,
                             std::filesystem::path singleton = {});

// The removal task: waits for the exit, then removes the folder with the retries above.
boost::asio::awaitable<void> remove_profile_after_exit(platform::process::ChildProcess child,
                                                       std::filesystem::path profile);

}  // namespace nuvel::runtime::browser
