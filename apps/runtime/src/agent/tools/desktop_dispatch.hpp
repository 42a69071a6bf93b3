// The desktop tool dispatch: every tool call that is neither a computer-use tool nor a call of the outside
// computer-use helper, routed by its exact, case-sensitive name: web reading and finding, web search, video
// search and play, page opening, the script tool, the music app tool and the file and system-volume direct
// tools. Any other name is refused with "unknown desktop tool: " and the name. Tools not part of this build
// answer "<name> is not available in this build.".
//
// `play_youtube` and `open_in_browser` are limited to five calls per voice session in any 60 seconds (a
// refused call reads no argument and changes nothing); the tools that may change the desktop drop the
// latest screen observation when they end, whatever their outcome.
//
// Threading: runs inside the call's task on the agent thread's io_context and holds no lock across a
// suspension; calls of one session may be in progress at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/tools/confirmation/confirmation.hpp"
#include "agent/tools/direct/direct_input/input.hpp"
#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/tools/retained_page.hpp"
#include "agent/tools/spotify_windows/music_app_platform.hpp"
#include "agent/tools/tool_layer.hpp"
#include "agent/vision/screenshot/screen_observe.hpp"
#include "support/json.hpp"

namespace nuvel::runtime::web_search {
struct SearchSlot;
}

namespace nuvel::runtime::tools {

inline constexpr std::size_t kPageOpeningsPerMinute = 5;
inline constexpr std::size_t kMaxSearchQueryChars = 512;
inline constexpr std::size_t kMaxVideoQueryChars = 256;
inline constexpr std::size_t kMaxOpenUrlChars = 2048;

// What a voice session shares with its desktop tool calls.
struct DesktopContext {
  // The launcher's waiver of the page-opening confirmation.
  bool skip_all_permissions = false;
  // The confirmations, the screen of the post-action observations, and what the direct tools act through.
  direct_tools::DirectServices services;
  // The session's retained page and search helper; without them the web tools are not available.
  PageCache* page_cache = nullptr;
  web_search::SearchSlot* search_slot = nullptr;
  // What the music app tool acts through; the tool is not part of a build without it.
  std::shared_ptr<spotify_windows::MusicAppPlatform> music_app{};
};

// The number of `web_search` results asked for: `max_results` held to 1..8 when it is a JSON integer,
// otherwise 5.
std::size_t search_result_count(const json::Value& arguments);

// The result of a `play_youtube` call that reached the opening of the video, and of `open_in_browser`.
json::Value video_opened_result(std::string_view query, std::string_view title, std::string_view url,
                                bool requires_local_confirmation, bool opened);
json::Value page_opened_result(std::string_view url, bool requires_local_confirmation, bool opened);

boost::asio::awaitable<ToolOutcome> execute_desktop_tool(const DesktopContext& context, ToolCall call);

}  // namespace nuvel::runtime::tools
