#include "agent/tools/direct/direct_window/window.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "agent/tools/direct/direct_tools/direct_tools.hpp"
#include "agent/vision/screenshot/screenshot.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/system_words.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_window {
namespace {

// The hosts of the approval prompts on each platform: Windows' elevation prompt and the PowerShell hosts
// of its confirmation dialogs, and here zenity (the confirmation prompt), the UI automation worker (a
// "nuvel" program already) and the script host.
constexpr std::array<std::string_view, 4> kApprovalHosts = {"consent", "powershell", "pwsh", "zenity"};

constexpr std::array<std::string_view, 8> kWindowTools = {
    "window_list",   "window_focus",    "window_close",    "window_move",
    "window_resize", "window_minimize", "window_maximize", "window_restore"};

// The foreground window, shown and not minimised.
bool in_front(direct_tools::WindowHandle window) {
  return platform::windows::active_window() == window && !platform::windows::is_minimized(window) &&
         platform::windows::is_viewable(window);
}

json::Value window_id_data(std::string_view window_id) {
  json::Value data = json::Object{};
  data.set("window_id", std::string(window_id));
  return data;
}

Result<std::int32_t> coordinate(const json::Value& arguments, std::string_view tool, std::string_view name) {
  const std::optional<std::int64_t> value = direct_tools::signed_integer_argument(arguments, name);
  const std::string label = std::string(tool) + " " + std::string(name);
  if (!value) return fail(label + " is required");
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return fail(label + " is outside the signed 32-bit range");
  return static_cast<std::int32_t>(*value);
}

Result<json::Value> list_tool(const json::Value& arguments) {
  const json::Value* query = arguments.find("query");
  const std::string lowered =
      query != nullptr && query->is_string() ? util::to_lower_ascii(query->as_string()) : "";
  const std::uint64_t limit = std::min<std::uint64_t>(
      direct_tools::unsigned_argument(arguments, "limit", kDefaultWindowListLimit), kMaxWindowListLimit);
  Result<std::vector<platform::windows::WindowInfo>> windows = list_windows();
  if (!windows) return windows.error();
  json::Value data = json::Object{};
  data.set("windows", window_list_rows(*windows, lowered, static_cast<std::size_t>(limit)));
  return direct_tools::success_result("Listed visible " NUVEL_SYSTEM_NAME " application windows.", "observed",
                                      "none", std::move(data));
}

Result<json::Value> acting_tool(std::string_view name, const json::Value& arguments) {
  Result<std::string> window_id =
      direct_tools::require_bounded_string(arguments, "window_id", kMaxWindowIdChars);
  if (!window_id) return window_id.error();
  Result<direct_tools::WindowHandle> window = parse_window_id(*window_id);
  if (!window) return window.error();
  const std::string summary = std::string(name) + " was applied.";
  if (name == "window_focus") {
    if (!focus_window(*window))
      return direct_tools::error_result(
          "focus_unverified", NUVEL_SYSTEM_NAME " did not confirm the requested window focus.", true);
    screenshot::clear_latest_observation();
    return direct_tools::success_result(summary, "confirmed", "confirmed", window_id_data(*window_id));
  }
  if (name == "window_close") {
    Result<void> closed = platform::windows::close_window(*window);
    if (!closed) return fail("window close failed: " + closed.error().message);
  } else if (name == "window_move" || name == "window_resize") {
    Result<platform::windows::WindowRect> rect = platform::windows::window_rect(*window);
    if (!rect) return rect.error();
    const bool move = name == "window_move";
    Result<std::int32_t> first = coordinate(arguments, name, move ? "x" : "width");
    if (!first) return first.error();
    Result<std::int32_t> second = coordinate(arguments, name, move ? "y" : "height");
    if (!second) return second.error();
    Result<void> changed = move ? platform::windows::move_window(*window, *first, *second)
                                : platform::windows::resize_window(*window, *first, *second);
    if (!changed) return fail("window geometry change failed: " + changed.error().message);
  } else {
    platform::windows::show_window(*window,
                                   name == "window_minimize"   ? platform::windows::ShowCommand::minimize
                                   : name == "window_maximize" ? platform::windows::ShowCommand::maximize
                                                               : platform::windows::ShowCommand::restore);
  }
  screenshot::clear_latest_observation();
  return direct_tools::success_result(summary, "accepted_unverified", "dispatched",
                                      window_id_data(*window_id));
}

}  // namespace

Result<direct_tools::WindowHandle> parse_window_handle(std::string_view text) {
  std::string_view digits = util::trim_unicode_whitespace(text);
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  direct_tools::WindowHandle handle = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), handle, 16);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return fail("window_id must be a hexadecimal HWND");
  return handle;
}

std::string process_image_stem(pid_t pid) {
  if (pid <= 0) return {};
  std::error_code error;
  const std::filesystem::path image =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return {};
  return image.stem().string();
}

bool is_refused_image_stem(std::string_view stem) {
  const std::string lowered = util::to_lower_ascii(stem);
  if (lowered.empty() || lowered.starts_with("nuvel")) return true;
  for (std::string_view host : kApprovalHosts)
    if (lowered == host) return true;
  return false;
}

Result<void> ensure_controllable_window(direct_tools::WindowHandle window) {
  const pid_t pid = window == 0 ? 0 : platform::windows::window_process_id(window);
  if (is_refused_image_stem(process_image_stem(pid))) return fail(std::string(kNotControllable));
  return {};
}

Result<direct_tools::WindowHandle> parse_window_id(std::string_view text) {
  Result<direct_tools::WindowHandle> handle = parse_window_handle(text);
  if (!handle) return handle.error();
  if (*handle == 0 || !platform::windows::is_window(*handle))
    return fail("window_id no longer refers to a live window");
  Result<void> controllable = ensure_controllable_window(*handle);
  if (!controllable) return controllable.error();
  return *handle;
}

Result<std::vector<platform::windows::WindowInfo>> list_windows() {
  Result<std::vector<platform::windows::WindowInfo>> windows = platform::windows::list_windows();
  if (!windows) return fail("could not enumerate windows: " + windows.error().message);
  return windows;
}

json::Array window_list_rows(const std::vector<platform::windows::WindowInfo>& windows,
                             std::string_view query, std::size_t limit) {
  json::Array rows;
  for (const platform::windows::WindowInfo& window : windows) {
    if (rows.size() >= limit) break;
    if (!query.empty() && util::to_lower_ascii(window.title).find(query) == std::string::npos) continue;
    json::Value row = json::Object{};
    row.set("window_id", direct_tools::window_id_text(window.window));
    row.set("title", window.title);
    row.set("pid", static_cast<std::uint64_t>(window.pid));
    row.set("x", window.rect.x);
    row.set("y", window.rect.y);
    row.set("width", window.rect.width);
    row.set("height", window.rect.height);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool focus_window(direct_tools::WindowHandle window) {
  if (platform::windows::is_minimized(window))
    platform::windows::show_window(window, platform::windows::ShowCommand::restore);
  const auto recorded = [window] {
    (void)direct_tools::remember_input_target(window);
    return true;
  };
  if (in_front(window)) return recorded();
  // The window manager carries a request out shortly after it arrives: each try asks again and looks.
  for (int attempt = 0; attempt < kFocusTries; ++attempt) {
    platform::windows::request_activation(window);
    if (in_front(window)) return recorded();
    std::this_thread::sleep_for(kFocusPause);
  }
  for (int check = 0; check < kFocusFallbackChecks; ++check) {
    if (in_front(window)) return recorded();
    std::this_thread::sleep_for(kFocusPause);
  }
  return false;
}

Result<std::optional<direct_tools::WindowHandle>> restore_hidden_app_window(const std::set<pid_t>& pids) {
  if (pids.empty()) return std::optional<direct_tools::WindowHandle>();
  Result<std::vector<platform::windows::WindowInfo>> hidden = platform::windows::list_hidden_windows();
  if (!hidden) return fail("could not enumerate hidden app windows: " + hidden.error().message);
  for (const platform::windows::WindowInfo& window : *hidden) {
    if (!pids.contains(window.pid) || window.rect.width < kMinRestoredWidth ||
        window.rect.height < kMinRestoredHeight)
      continue;
    platform::windows::show_window(window.window, platform::windows::ShowCommand::restore);
    (void)focus_window(window.window);
    return std::optional<direct_tools::WindowHandle>(window.window);
  }
  return std::optional<direct_tools::WindowHandle>();
}

bool is_window_tool(std::string_view name) {
  return std::find(kWindowTools.begin(), kWindowTools.end(), name) != kWindowTools.end();
}

Result<json::Value> execute_window_tool(std::string_view name, const json::Value& arguments) {
  if (name == "window_list") return list_tool(arguments);
  return acting_tool(name, arguments);
}

Result<void> check_input_target() {
  const direct_tools::WindowHandle foreground = platform::windows::active_window();
  Result<void> controllable = direct_window::ensure_controllable_window(foreground);
  if (!controllable) return controllable;
  const direct_tools::InputTargetReading target = direct_tools::input_target().read();
  if (!target.available) return fail("desktop input target state is unavailable");
  if (!target.window) return fail("Focus and observe the intended window before keyboard input.");
  // A target that has closed since is named as such, not refused as uncontrollable: a closed window owns
  // no process, which the controllable-window check alone would report.
  constexpr std::string_view kForegroundChanged =
      "the foreground window changed before input; focus and observe the intended window again";
  if (!platform::windows::is_window(*target.window)) return fail(std::string(kForegroundChanged));
  controllable = direct_window::ensure_controllable_window(*target.window);
  if (!controllable) return controllable;
  if (foreground != *target.window && !direct_window::focus_window(*target.window))
    return fail(std::string(kForegroundChanged));
  return {};
}

}  // namespace nuvel::runtime::direct_window
