#include "agent/tools/native_desktop/native_desktop.hpp"

#include <utility>

#include "agent/tools/native_ui/native_ui.hpp"

namespace nuvel::runtime::native_desktop {
namespace {

const json::Value* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member && member->is_string() ? member : nullptr;
}

}  // namespace

Result<json::Value> resolve_snapshot_element(const std::optional<computer_use::UiSnapshot>& snapshot,
                                             std::string_view turn_text, const json::Value& arguments) {
  if (!snapshot) return fail(std::string(kInspectFirst));
  const json::Value* held_id = string_member(snapshot->data, "snapshot_id");
  const json::Value* given_id = string_member(arguments, "snapshot_id");
  if (snapshot->turn_text != turn_text || !held_id || !given_id ||
      held_id->as_string() != given_id->as_string())
    return fail(std::string(kStaleSnapshot));
  const json::Value* element_id = string_member(arguments, "element_id");
  if (!element_id) return fail(std::string(kElementIdRequired));
  const json::Value* elements = snapshot->data.find("elements");
  if (!elements || !elements->is_array()) return fail(std::string(kNotInSnapshot));
  for (const json::Value& element : elements->as_array()) {
    const json::Value* id = string_member(element, "element_id");
    if (!id || id->as_string() != element_id->as_string()) continue;
    json::Value reference = json::Object{};
    reference.set("window_id", snapshot->data.member_or_null("window_id"));
    reference.set("pid", snapshot->data.member_or_null("pid"));
    reference.set("element", element);
    return reference;
  }
  return fail(std::string(kNotInSnapshot));
}

Result<BatchRequest> ui_batch(const std::optional<computer_use::UiSnapshot>& snapshot,
                              std::string_view turn_text, const json::Value& arguments) {
  if (!arguments.is_object()) return fail(std::string(kBatchArguments));
  for (const auto& [key, value] : arguments.as_object())
    if (key != "snapshot_id" && key != "actions") return fail(std::string(kBatchArguments));
  const json::Value* actions = arguments.find("actions");
  if (!actions || !actions->is_array() || actions->as_array().empty() ||
      actions->as_array().size() > kMaxBatchActions)
    return fail(std::string(kBatchCount));
  const json::Value snapshot_id = arguments.member_or_null("snapshot_id");
  BatchRequest batch;
  json::Array requests;
  for (const json::Value& entry : actions->as_array()) {
    if (!entry.is_object()) return fail(std::string(kBatchEntryFields));
    for (const auto& [key, value] : entry.as_object())
      if (key != "action" && key != "element_id" && key != "text")
        return fail(std::string(kBatchEntryFields));
    json::Value call = entry;
    call.set("snapshot_id", snapshot_id);
    Result<json::Value> target = resolve_snapshot_element(snapshot, turn_text, call);
    if (!target) return target.error();
    batch.window_id = target->member_or_null("window_id");
    Result<json::Value> act = native_ui::parse_action(std::move(*target), call);
    if (!act) return act.error();
    requests.push_back(std::move(*act));
  }
  batch.request = json::Object{};
  batch.request.set("operation", "batch");
  batch.request.set("actions", std::move(requests));
  return batch;
}

}  // namespace nuvel::runtime::native_desktop
