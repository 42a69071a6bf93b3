#include "ui_worker/search_play.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/spotify_windows/spotify_playback.hpp"

namespace nuvel::ui_worker {
namespace {

namespace ui = platform::ui_automation;
using Clock = std::chrono::steady_clock;
namespace music = runtime::spotify_windows;

constexpr std::string_view kComboBox = "ControlType.ComboBox";
constexpr std::string_view kTable = "ControlType.Table";
constexpr std::string_view kButton = "ControlType.Button";
constexpr std::string_view kResultsName = "Search results";

struct Found {
  std::unique_ptr<ui::Element> element;
  ui::ElementInfo info;
};

// Every element below the root (the root included), breadth first, within the walk's bounds.
std::vector<Found> descendants(std::unique_ptr<ui::Element> root) {
  std::vector<Found> out;
  std::deque<std::unique_ptr<ui::Element>> queue;
  queue.push_back(std::move(root));
  const Clock::time_point started = Clock::now();
  std::size_t visited = 0;
  while (!queue.empty() && visited < kMaxSearchVisited && Clock::now() - started < kMaxSearchWalkTime) {
    std::unique_ptr<ui::Element> element = std::move(queue.front());
    queue.pop_front();
    ++visited;
    Result<ui::ElementInfo> info = element->read();
    if (!info) continue;  // gone while it was read
    if (!info->password) {
      auto children = element->children(kMaxSearchVisited - visited);
      if (children)
        for (auto& child : *children) queue.push_back(std::move(child));
    }
    out.push_back(Found{std::move(element), std::move(*info)});
  }
  return out;
}

bool has_area(const std::optional<ui::Bounds>& bounds) {
  return bounds && bounds->width > 0 && bounds->height > 0;
}

// Reading order: the upper first, then the left.
bool reads_before(const ui::Bounds& a, const ui::Bounds& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }

json::Value step(std::string_view name) {
  json::Value data = json::Object{};
  data.set("step", name);
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("data", std::move(data));
  return result;
}

}  // namespace

json::Value search_play(const json::Value& request, ui::Automation& automation, const OwnerRefused& refused) {
  const json::Value* window_id = request.find("window_id");
  const json::Value* query_value = request.find("query");
  const json::Value* settled_value = request.find("settled");
  const std::optional<std::uint64_t> handle =
      window_id && window_id->is_string() ? window_handle(window_id->as_string()) : std::nullopt;
  if (!handle) return failure("window_id must be a hexadecimal HWND");
  if (!query_value || !query_value->is_string()) return failure("query must be a string");
  const std::string& query = query_value->as_string();
  const bool settled = settled_value && settled_value->is_bool() && settled_value->as_bool();

  Result<pid_t> owner = automation.window_owner(*handle);
  if (!owner) return failure("Could not inspect Spotify's window: " + owner.error().message);
  if (refused(*owner)) return failure(kNotControllable);
  Result<ui::Window> window = automation.open_window(*handle);
  if (!window) return failure("Could not inspect Spotify's window: " + window.error().message);
  if (refused(window->pid)) return failure(kNotControllable);

  std::vector<Found> all = descendants(std::move(window->root));
  bool shows_query = false;
  for (Found& found : all)
    if (found.info.control_type == kComboBox && found.element->value_text() == query) shows_query = true;
  if (!shows_query) return step("page_not_shown");
  if (!settled) return step("page_settling");

  Found* grid = nullptr;
  for (Found& found : all) {
    if (found.info.control_type != kTable || found.info.name != kResultsName || found.info.offscreen ||
        !has_area(found.info.bounds))
      continue;
    if (!grid || reads_before(*found.info.bounds, *grid->info.bounds)) grid = &found;
  }
  if (!grid) return failure("Spotify did not expose its Search results control.");

  std::vector<Found> results = descendants(std::move(grid->element));
  std::string results_text;
  bool play_seen = false;
  std::optional<std::string> invoke_error;
  Found* chosen = nullptr;
  for (std::size_t i = 1; i < results.size(); ++i) {  // the grid itself is the first
    Found& found = results[i];
    results_text += " " + found.info.name;
    if (found.info.control_type != kButton || !music::is_play_control_name(found.info.name) ||
        !found.info.enabled || found.info.offscreen)
      continue;
    play_seen = true;
    if (!found.info.can_invoke) {
      invoke_error = "The element cannot be invoked.";
      continue;
    }
    if (!has_area(found.info.bounds)) continue;
    if (!chosen || reads_before(*found.info.bounds, *chosen->info.bounds)) chosen = &found;
  }
  if (!music::query_matches_text(query, results_text))
    return failure("Spotify is still loading results for the requested search.");
  if (chosen) {
    Result<void> invoked = chosen->element->perform(ui::Action::invoke, {});
    if (!invoked) return failure("Could not invoke Spotify's Play control: " + invoked.error().message);
    return step("invoked");
  }
  if (play_seen && invoke_error)
    return failure("Spotify's Play result did not support Invoke: " + *invoke_error);
  if (play_seen) return failure("Spotify did not expose a visible Play result.");
  return failure("Spotify did not expose an enabled Play result.");
}

}  // namespace nuvel::ui_worker
