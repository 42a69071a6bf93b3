// Starting the assistant's browser: the program found by absolute path, a fresh owner-only profile folder
// "nuvel-browser-<uuid>" in the temporary folder, the browser started with a fixed argument vector, and its
// DevTools connection opened: the pipe of its descriptors 3 and 4 (the default: no other process can reach
// it), or the loopback debugging port it reports in "DevToolsActivePort", accepted only when the listening
// socket belongs to the launched browser.
//
// Closing: dropping a BrowserProcess kills the browser's process group and hands the process and the folder
// to the clean-up that removes the folder once the browser has ended (profile_cleanup.hpp). A launch that
// fails after the start kills and reaps the browser and removes the folder before it returns.
//
// Threading: the launch runs on the agent thread's io_context; the endpoint file is polled every 50 ms with
// an asynchronous sleep and no deadline of its own (the tool call's limit bounds it; abandoning the launch
// closes the browser as above).
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/browser/devtools_session.hpp"
#include "agent/tools/browser/launch_config.hpp"
#include "platform/process/child_process.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::string_view kProfilePrefix = "nuvel-browser-";
inline constexpr std::string_view kEndpointFileName = "DevToolsActivePort";
inline constexpr std::size_t kMaxEndpointFileBytes = 4096;
inline constexpr std::chrono::milliseconds kEndpointPollInterval{50};

inline constexpr std::string_view kNoBrowser =
    "Nuvel browser control needs an installed Chromium browser (Edge on Windows; Chrome, Edge, Brave or "
    "Chromium on macOS).";
inline constexpr std::string_view kExitedEarly = "Browser exited before control became available.";
inline constexpr std::string_view kInvalidPort = "Invalid browser port";
inline constexpr std::string_view kMissingEndpoint = "Missing browser endpoint";
inline constexpr std::string_view kInvalidEndpoint = "Invalid local browser endpoint.";
inline constexpr std::string_view kForeignEndpoint =
    "Browser endpoint does not belong to the started browser.";

// The first candidate that is an existing file (not a folder), else the no-browser text.
Result<std::filesystem::path> find_chromium(const std::vector<std::filesystem::path>& candidates);

// The endpoint file's text -> "ws://127.0.0.1:<port><path>"; errors "Invalid browser port", "Missing browser
// endpoint", "Invalid local browser endpoint.".
struct DevToolsEndpoint {
  std::uint16_t port = 0;
  std::string path;
  std::string url() const;
};
Result<DevToolsEndpoint> parse_devtools_endpoint(std::string_view text);
Result<std::string> devtools_socket_url(std::string_view text);

// The arguments the browser is started with, in order.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile, const LaunchConfig& config);

// Folders inside the profile that hold what chromium would otherwise put in the user's own Chromium and
// cache folders, whatever profile it is given: its crash reporter's database and its caches.
inline constexpr std::string_view kProfileCrashFolder = "Crash Reports";
inline constexpr std::string_view kProfileCacheFolder = "cache";

// The browser's environment: `inherited` ("NAME=value" entries) with its crash reports, caches and the
// configuration folder it falls back on all put in the profile. Its temporary folder stays the system's:
// the path of the socket chromium makes there must fit a socket address, which one in the profile may not.
std::vector<std::string> browser_environment(const std::filesystem::path& profile,
                                             const std::vector<std::string>& inherited);

// The started browser and its profile folder; dropping it closes the browser (see the header comment).
class BrowserProcess {
 public:
  BrowserProcess(platform::process::ChildProcess child, std::filesystem::path profile);
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  ~BrowserProcess();

  platform::process::ChildProcess& child() { return *child_; }
  const std::filesystem::path& profile() const { return profile_; }
  // Kills and reaps the browser and removes the folder now (after a failed launch); the removal is
  // retried later when the folder does not go at once.
  void close_now();
  // Remembers the browser's single-instance folder while it runs (see profile_cleanup.hpp), so that it
  // goes with the profile however the browser ends. Called again until the folder is found: on a loaded
  // machine the browser may answer on its debugging connection before it has linked the folder.
  void note_singleton_folder();

 private:
  std::filesystem::path singleton_folder() const;

  std::optional<platform::process::ChildProcess> child_;
  std::filesystem::path profile_;
  std::filesystem::path singleton_;
};

// A new folder "nuvel-browser-<uuid v4>" (mode 0700) in the system's temporary folder; the system's text
// when it cannot be made.
Result<std::filesystem::path> create_profile_folder();

// Steps from finding the program to the open connection; a failure leaves no process and no folder.
boost::asio::awaitable<Result<std::unique_ptr<RunningBrowser>>> launch_browser(const LaunchConfig& config);

// Whether the listening TCP socket on 127.0.0.1:`port` is held open by the process `pid` or one of its
// descendants (read from /proc).
bool endpoint_belongs_to(pid_t pid, std::uint16_t port);

}  // namespace nuvel::runtime::browser
