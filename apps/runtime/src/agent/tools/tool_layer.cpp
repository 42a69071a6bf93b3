/*
 * Sorts tool names by exact comparison with fixed lists and the two js names. Since
 * is_computer_use_tool builds on is_direct_tool, a change to the direct list can change both
 * answers.
 */
#include "agent/tools/tool_layer.hpp"

#include <algorithm>
#include <array>

namespace nuvel::runtime::tools {

namespace {

// The size must equal the number of names: a spare slot would hold an empty view, and an empty
// name would count as listed.
constexpr std::array<std::string_view, 25> kDirectTools = {
    "file_find",           "file_open",         "text_entry",        "app_control",
    "window_list",         "window_move",       "system_mute",       "window_focus",
    "window_close",        "pointer_move",      "pointer_drag",      "keyboard_key",
    "window_resize",       "pointer_click",     "keyboard_type",     "system_unmute",
    "window_restore",      "pointer_scroll",    "window_minimize",   "window_maximize",
    "keyboard_hotkey",     "system_get_volume", "system_set_volume", "pointer_right_click",
    "pointer_double_click"};

constexpr std::array<std::string_view, 7> kNativeComputerUseTools = {
    "ui_batch",     "ui_action",       "ui_inspect",    "screen_observe",
    "browser_open", "browser_observe", "browser_action"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_direct_tool(std::string_view name) { return listed(kDirectTools, name); }

bool is_computer_use_tool(std::string_view name) {
  if (listed(kNativeComputerUseTools, name)) return true;
  // Exclusion goes by prefix, so a new direct name counts as computer use unless it starts with
  // one of these: "window_focus" gives true, "system_mute" false.
  return is_direct_tool(name) && !name.starts_with("file_") && !name.starts_with("system_");
}

bool is_js_tool(std::string_view name) { return name == "js" || name == "js_reset"; }

}  // namespace nuvel::runtime::tools
