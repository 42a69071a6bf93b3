// The worker's "search_play" request: one look at the music app's search page inside a window, for the
// runtime's search-and-play, which repeats it. It finds a combo box whose value is exactly the query;
// once the runtime says the page was seen so before ("settled"), it reads the visible "Search results"
// table (the upper one, then the left one), checks that the results' names match the query, and invokes
// the first visible, enabled Play button among them. The answer is {"ok": true, "data": {"step":
// "page_not_shown" | "page_settling" | "invoked"}} or a failure with the attempt's text.
//
// Threading: called on the worker's one thread; blocks on the accessibility bus.
#pragma once

#include "platform/ui_automation/ui_automation.hpp"
#include "support/json.hpp"
#include "ui_worker/ui_requests.hpp"

namespace nuvel::ui_worker {

// How much of the window's tree one look walks at most.
inline constexpr std::size_t kMaxSearchVisited = 5'000;
inline constexpr std::chrono::milliseconds kMaxSearchWalkTime{5'000};

json::Value search_play(const json::Value& request, platform::ui_automation::Automation& automation,
                        const OwnerRefused& refused);

}  // namespace nuvel::ui_worker
