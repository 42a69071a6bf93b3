// The assistant's running browser and the three operations everything above it is made of: one DevTools
// command sent and its reply awaited, the list of page tabs, and a tab attached through a flattened
// session (its page and accessibility domains enabled once). While a command waits, every other message is
// passed over, but a navigation event from any tab first drops the held observation.
//
// Threading: a RunningBrowser is used by one browser tool call at a time (the call that took it out of the
// session's browser slot), on the agent thread's io_context. Commands are strictly sequential: send, then
// read until the matching reply. There is no time limit here; the tool call's limit bounds everything.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/tools/browser/devtools_transport.hpp"
#include "agent/tools/computer_use/computer_use.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::browser {

inline constexpr std::size_t kMaxTabs = 32;
inline constexpr std::string_view kMissingTargets = "Missing browser targets";
inline constexpr std::string_view kMissingSession = "Missing browser session";

// The last observation of a tab, which an action must name.
struct BrowserSnapshot {
  std::string snapshot_id;
  std::string turn_id;
  std::string tab_id;
  json::Value loader_id;
  // element id -> the whole accessibility node
  std::map<std::string, json::Value, std::less<>> elements;
};

class BrowserProcess;

struct RunningBrowser final : computer_use::SessionWorker {
  RunningBrowser(std::unique_ptr<BrowserProcess> process, std::unique_ptr<DevToolsTransport> connection);
  // The connection goes first, then the browser is closed and its profile folder released for removal.
  ~RunningBrowser() override;

  std::unique_ptr<BrowserProcess> process;  // none for a connection without a process of ours (tests)
  std::unique_ptr<DevToolsTransport> connection;
  std::uint64_t next_command_id = 0;
  std::unordered_map<std::string, std::string> sessions;  // target id -> session id
  std::optional<std::string> current_tab_id;
  std::optional<BrowserSnapshot> snapshot;
};

// The reply's `result` (null when absent), or the failure: "Browser operation failed: " and the JSON text
// of the error's `message`, the JSON reader's text for a message that is not JSON, or the transport's texts.
boost::asio::awaitable<Result<json::Value>> send_command(
    RunningBrowser& browser, std::string_view method, json::Value params,
    std::optional<std::string> session_id = std::nullopt);

// The page tabs in the browser's order, at most 32: {"tab_id", "title", "url"} each, null for what the
// browser left out.
boost::asio::awaitable<Result<std::vector<json::Value>>> list_targets(RunningBrowser& browser);

// The tab's flattened session id, attached (and its Page and Accessibility domains enabled) on first use.
boost::asio::awaitable<Result<std::string>> attach_to_target(RunningBrowser& browser, std::string target_id);

}  // namespace nuvel::runtime::browser
