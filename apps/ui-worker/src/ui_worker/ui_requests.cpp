#include "ui_worker/ui_requests.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"
#include "ui_worker/search_play.hpp"

namespace nuvel::ui_worker {
namespace {

namespace ui = platform::ui_automation;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kElementChanged = "The UI element has changed or is unavailable. Inspect again.";

struct ActionName {
  std::string_view word;
  ui::Action action;
};
// The order in which a record lists them.
constexpr std::array<ActionName, 5> kActions = {{{"focus", ui::Action::focus},
                                                 {"invoke", ui::Action::invoke},
                                                 {"set_value", ui::Action::set_value},
                                                 {"toggle", ui::Action::toggle},
                                                 {"select", ui::Action::select}}};

json::Value success(std::string_view summary, json::Value data) {
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("summary", summary);
  result.set("data", std::move(data));
  return result;
}

bool supports(const ui::ElementInfo& info, ui::Action action) {
  switch (action) {
    case ui::Action::focus:
      return info.focusable;
    case ui::Action::invoke:
      return info.can_invoke;
    case ui::Action::set_value:
      return info.can_set_value;
    case ui::Action::toggle:
      return info.can_toggle;
    case ui::Action::select:
      return info.can_select;
  }
  return false;
}

// A coordinate rounded to the nearest integer, ties to even; nothing when it is no number or leaves the
// signed 32-bit range (some toolkits report an empty, infinite rectangle for usable controls).
std::optional<std::int64_t> pixel(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::nearbyint(value);
  if (rounded < double(std::numeric_limits<std::int32_t>::min()) ||
      rounded > double(std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

json::Value bounds_value(const std::optional<ui::Bounds>& bounds) {
  if (!bounds) return nullptr;
  json::Array out;
  for (double v : {bounds->x, bounds->y, bounds->width, bounds->height}) {
    const std::optional<std::int64_t> p = pixel(v);
    if (!p) return nullptr;
    out.push_back(*p);
  }
  return out;
}

json::Value element_record(const ui::ElementInfo& info, json::Array actions) {
  json::Value record = json::Object{};
  record.set("element_id", info.runtime_id);
  record.set("name", info.name);
  record.set("automation_id", info.automation_id);
  record.set("control_type", info.control_type);
  record.set("enabled", info.enabled);
  record.set("actions", std::move(actions));
  record.set("bounds", bounds_value(info.bounds));
  return record;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  return util::to_lower_unicode(haystack).find(util::to_lower_unicode(needle)) != std::string::npos;
}

struct Walk {
  const WalkLimits& limits;
  std::deque<std::unique_ptr<ui::Element>> queue;
  std::size_t visited = 0;
  Clock::time_point started = Clock::now();

  bool more() const {
    return !queue.empty() && visited < limits.max_visited && Clock::now() - started < limits.max_time;
  }
  std::unique_ptr<ui::Element> next() {
    std::unique_ptr<ui::Element> element = std::move(queue.front());
    queue.pop_front();
    ++visited;
    return element;
  }
  // The children go to the back of the queue while the queue and the visited count stay under the limit.
  void enqueue_children(ui::Element& element) {
    if (queue.size() + visited >= limits.max_visited) return;
    auto children = element.children(limits.max_visited - queue.size() - visited);
    if (!children) return;  // gone while it was read
    for (auto& child : *children) queue.push_back(std::move(child));
  }
};

json::Value inspect(ui::Window window, std::string_view window_id, std::string_view query,
                    const WalkLimits& limits) {
  Walk walk{limits, {}, 0, Clock::now()};
  walk.queue.push_back(std::move(window.root));
  json::Array records;
  while (walk.more() && records.size() < limits.max_records) {
    std::unique_ptr<ui::Element> element = walk.next();
    Result<ui::ElementInfo> info = element->read();
    if (!info) continue;
    const bool candidate = !info->password && !info->offscreen &&
                           util::count_chars(info->name) <= kMaxFieldChars &&
                           util::count_chars(info->automation_id) <= kMaxFieldChars &&
                           (query.empty() || contains_ignoring_case(info->name, query) ||
                            contains_ignoring_case(info->automation_id, query));
    if (candidate) {
      json::Array actions;
      for (const ActionName& a : kActions)
        if (supports(*info, a.action)) actions.emplace_back(a.word);
      if (!info->name.empty() || !actions.empty())
        records.push_back(element_record(*info, std::move(actions)));
    }
    if (!info->password) walk.enqueue_children(*element);
  }
  const bool truncated =
      !walk.queue.empty() || records.size() >= limits.max_records || walk.visited >= limits.max_visited;
  json::Value data = json::Object{};
  data.set("status", "observed");
  data.set("effect", "none");
  data.set("window_id", window_id);
  data.set("pid", static_cast<std::int64_t>(window.pid));
  data.set("elements", std::move(records));
  data.set("truncated", truncated);
  return success("Read Windows UI controls.", std::move(data));
}

json::Value act(ui::Window window, const json::Value& request, const WalkLimits& limits) {
  const json::Value* target = request.find("target");
  const json::Value* record = target ? target->find("element") : nullptr;
  const std::string_view element_id = record ? record->string_or_empty("element_id") : std::string_view();
  Walk walk{limits, {}, 0, Clock::now()};
  walk.queue.push_back(std::move(window.root));
  std::unique_ptr<ui::Element> found;
  while (walk.more()) {
    std::unique_ptr<ui::Element> element = walk.next();
    Result<ui::ElementInfo> info = element->read();
    if (!info) continue;
    if (!element_id.empty() && info->runtime_id == element_id) {
      const bool same = !info->password && info->enabled && !info->offscreen &&
                        info->name == record->string_or_empty("name") &&
                        info->automation_id == record->string_or_empty("automation_id") &&
                        util::to_lower_unicode(info->control_type) ==
                            util::to_lower_unicode(record->string_or_empty("control_type"));
      if (!same) return failure(kElementChanged);
      found = std::move(element);
      break;
    }
    if (!info->password) walk.enqueue_children(*element);
  }
  if (!found) return failure("The element is no longer available. Inspect again.");

  const std::string_view word = request.string_or_empty("action");
  bool listed = false;
  if (const json::Value* actions = record->find("actions"); actions && actions->is_array())
    for (const json::Value& a : actions->as_array())
      listed = listed || (a.is_string() && a.as_string() == word);
  if (!listed) return failure("The element does not support that action.");
  Result<ui::ElementInfo> now = found->read();
  if (!now || now->password || !now->enabled) return failure("The element is unavailable.");

  const ActionName* chosen = nullptr;
  for (const ActionName& a : kActions)
    if (a.word == word) chosen = &a;
  if (!chosen) return failure("Unsupported UI action.");
  Result<void> done = found->perform(chosen->action, request.string_or_empty("text"));
  if (!done) return failure(done.error().message);

  json::Value data = json::Object{};
  data.set("status", "accepted_unverified");
  data.set("effect", "dispatched");
  return success("UI action dispatched; inspect the result.", std::move(data));
}

json::Value batch(const json::Value& request, ui::Automation& automation, const OwnerRefused& refused,
                  const WalkLimits& limits) {
  const json::Value* actions = request.find("actions");
  if (!actions || !actions->is_array() || actions->as_array().empty() ||
      actions->as_array().size() > kMaxBatchActions)
    return failure("Expected 1 to 8 UI actions.");
  std::size_t completed = 0;
  for (const json::Value& action : actions->as_array()) {
    if (action.string_or_empty("operation") != "act") return failure("Only UI actions may be grouped.");
    json::Value result = handle_request(action, automation, refused, limits);
    const json::Value* ok = result.find("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
      json::Value data = json::Object{};
      data.set("status", "partial_failure");
      data.set("effect", completed > 0 ? "dispatched" : "unknown");
      data.set("completed", completed);
      data.set("failed_index", completed);
      json::Value partial = json::Object{};
      partial.set("ok", false);
      const json::Value* error = result.find("error");
      partial.set("error", error ? *error : json::Value("UI action failed."));
      partial.set("data", std::move(data));
      return partial;
    }
    ++completed;
  }
  json::Value data = json::Object{};
  data.set("status", "accepted_unverified");
  data.set("effect", "dispatched");
  data.set("completed", completed);
  return success("UI actions dispatched; inspect the result.", std::move(data));
}

}  // namespace

std::optional<std::uint64_t> window_handle(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  const std::string_view digits = text.substr(2);
  std::uint64_t handle = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), handle, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return handle;
}

json::Value failure(std::string_view message) {
  json::Value result = json::Object{};
  result.set("ok", false);
  result.set("error", util::first_chars(message, kMaxErrorChars));
  return result;
}

json::Value handle_request(const json::Value& request, ui::Automation& automation,
                           const OwnerRefused& refused, const WalkLimits& limits) {
  const std::string_view operation = request.string_or_empty("operation");
  if (operation == "batch") return batch(request, automation, refused, limits);
  if (operation == "search_play") return search_play(request, automation, refused);
  if (operation != "inspect" && operation != "act") return failure("Unsupported UI operation.");

  const json::Value* target = request.find("target");
  const std::string_view window_text =
      operation == "inspect" ? request.string_or_empty("window_id")
                             : (target ? target->string_or_empty("window_id") : std::string_view());
  const std::optional<std::uint64_t> handle = window_handle(window_text);
  if (!handle) return failure("window_id must be a hexadecimal HWND");
  // The owner is checked from the window system before anything of the window's application is read: our
  // own prompts are refused at once, whatever state their toolkit or the accessibility bus is in.
  Result<pid_t> owner = automation.window_owner(*handle);
  if (!owner) return failure(owner.error().message);
  if (refused(*owner)) return failure(kNotControllable);
  Result<ui::Window> window = automation.open_window(*handle);
  if (!window) return failure(window.error().message);
  if (refused(window->pid)) return failure(kNotControllable);

  if (operation == "inspect") {
    return inspect(std::move(*window), window_text, request.string_or_empty("query"), limits);
  }
  const json::Value* pid = target->find("pid");
  const bool same_owner = pid && pid->kind() == json::Value::Kind::unsigned_int &&
                          pid->as_u64() == static_cast<std::uint64_t>(window->pid);
  if (!same_owner) return failure("The window has changed. Inspect again.");
  return act(std::move(*window), request, limits);
}

}  // namespace nuvel::ui_worker
