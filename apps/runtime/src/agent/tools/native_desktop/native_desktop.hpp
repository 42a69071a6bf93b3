// The checks of "ui_action" and "ui_batch" against the held UI snapshot: the element an action names is
// looked up in the snapshot of the same turn with the same snapshot id, and becomes the element reference
// {"window_id", "pid", "element"} that the worker checks again before it acts. Nothing here talks to the
// worker, and a refused call sends nothing.
//
// Threading: pure functions of their input; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "agent/tools/computer_use/computer_use.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::native_desktop {

inline constexpr std::string_view kInspectFirst = "Inspect the UI before acting on an element.";
inline constexpr std::string_view kStaleSnapshot = "The UI snapshot is stale. Inspect the UI again.";
inline constexpr std::string_view kElementIdRequired = "element_id is required";
inline constexpr std::string_view kNotInSnapshot = "The element is not in the current UI snapshot.";
inline constexpr std::string_view kBatchArguments = "ui_batch requires snapshot_id and actions.";
inline constexpr std::string_view kBatchCount = "ui_batch requires 1 to 8 observed UI actions.";
inline constexpr std::string_view kBatchEntryFields = "Invalid grouped UI action fields.";
inline constexpr std::size_t kMaxBatchActions = 8;

// The element reference for the action arguments' "snapshot_id" and "element_id".
Result<json::Value> resolve_snapshot_element(const std::optional<computer_use::UiSnapshot>& snapshot,
                                             std::string_view turn_text, const json::Value& arguments);

struct BatchRequest {
  json::Value window_id;  // of the resolved elements (they share one snapshot)
  json::Value request;    // {"operation": "batch", "actions": [act requests]}
};
// Every entry resolved and checked in order; the first refusal ends the whole call.
Result<BatchRequest> ui_batch(const std::optional<computer_use::UiSnapshot>& snapshot,
                              std::string_view turn_text, const json::Value& arguments);

}  // namespace nuvel::runtime::native_desktop
