/*
 * Routes a browser tool call to its flow. An empty slot is filled by a launch first, but just for
 * browser_open; the flows then share the browser that the slot owns.
 */
#include "agent/tools/browser/browser_tool.hpp"

#include <utility>

#include "agent/tools/browser/browser_launch.hpp"
#include "agent/tools/browser/element_actions.hpp"
#include "agent/tools/browser/observation.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::browser {

boost::asio::awaitable<tools::ToolOutcome> run_browser_tool(
    std::unique_ptr<computer_use::SessionWorker>& slot, const LaunchConfig& config, std::string turn_id,
    std::string name, json::Value arguments) {
  if (!slot) {
    if (name != "browser_open") co_return fail(std::string(kOpenFirst));
    NUVEL_CO_TRY(launched, co_await launch_browser(config));
    // The slot takes ownership before the open flow runs, so the flow borrows the browser by
    // reference.
    slot = std::move(launched);
  }
  auto* browser = dynamic_cast<RunningBrowser*>(slot.get());
  if (!browser) co_return fail(std::string(kOpenFirst));
  if (name == "browser_open") co_return co_await browser_open(*browser, std::move(turn_id), arguments);
  if (name == "browser_observe") co_return co_await browser_observe(*browser, std::move(turn_id), arguments);
  // Names other than browser_open and browser_observe end up here.
  co_return co_await browser_action(*browser, std::move(turn_id), arguments);
}

}  // namespace nuvel::runtime::browser
