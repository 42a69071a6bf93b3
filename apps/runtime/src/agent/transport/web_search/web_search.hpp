// The local web search: each `web_search` query goes to a helper program of the search bundle (a folder
// with `manifest.json`, `helper.py` and the interpreter the manifest names), started on the first search
// of a voice session and kept for the rest of it, and spoken to with one JSON object per line on its
// standard input and output. The helper first prints a ready line ({"ready": true, "protocol": 1}); each
// request line {"max_results":N,"query":"..."} gets one reply line of at most 65,536 bytes.
//
// A helper that fails at the protocol level, takes longer than 20 seconds, or whose search is abandoned is
// terminated and forgotten; the next search starts a new one. A helper that died between searches is
// replaced without an error. There is never more than one helper per session, and none outlives it.
//
// Threading: everything runs on the agent thread's io_context. The slot's lock is held for a whole search
// (start and exchange included), so the searches of a session are served one after another;
// shutdown_helper waits for a search in progress.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tools/computer_use/computer_use.hpp"
#include "platform/process/child_process.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::web_search {

inline constexpr std::string_view kBundleVariable = "NUVEL_WEB_SEARCH_BUNDLE";
inline constexpr std::string_view kBundleFolderName = "web-search";
inline constexpr std::string_view kHelperScript = "helper.py";
inline constexpr std::chrono::milliseconds kStartupLimit{20'000};
inline constexpr std::chrono::milliseconds kSearchLimit{20'000};
inline constexpr std::size_t kMaxReplyLineBytes = 65'536;
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// One running helper. Dropping it terminates the process if it still runs.
struct SearchHelper {
  platform::process::ChildProcess child;
  boost::asio::posix::stream_descriptor io;  // the helper's standard input and output
  std::string buffered;                      // read but not yet taken
};

// The helper of one voice session.
struct SearchSlot {
  computer_use::AsyncMutex mutex;
  std::unique_ptr<SearchHelper> helper;  // guarded by `mutex`
};

// NUVEL_WEB_SEARCH_BUNDLE resolved to its canonical path, else the folder "web-search" beside this program.
// Errors: "local search bundle is unavailable: " + why, the system's text, "runtime has no parent
// directory".
Result<std::filesystem::path> locate_bundle();

// Checks the bundle's manifest, starts the helper and waits up to 20 s for its ready line.
boost::asio::awaitable<Result<std::unique_ptr<SearchHelper>>> start_helper(std::filesystem::path bundle);

// One reply line, parsed. Errors: "search helper read failed: " + why, "search helper closed or exceeded
// its response limit", "invalid search helper response: " + the parser's text.
boost::asio::awaitable<Result<json::Value>> read_helper_response(SearchHelper& helper);

// The helper's reply to one query (a reply with `ok` false is a reply too), or the failure text.
boost::asio::awaitable<Result<json::Value>> search(SearchSlot& slot, std::string query, std::size_t max_results);

// Terminates the session's helper, if any, and waits for it to end. Never fails.
boost::asio::awaitable<void> shutdown_helper(SearchSlot& slot);

}  // namespace nuvel::runtime::web_search
