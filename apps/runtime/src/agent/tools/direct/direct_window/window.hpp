// The window layer of the direct tools: how the tools name windows and which windows they may touch (the
// window id text the assistant gives back, and the controllable-window rule that keeps the assistant away
// from the companion's own windows and from every approval prompt: the confirmation prompt, the UI
// automation worker and the script host, so that it can never click or type into its own approval box),
// the window listing, the focus step, the keyboard input check, and the eight window tools.
//
// Threading: everything but the pure functions asks the display and /proc and blocks (the focus step
// sleeps up to 15 times 50 ms); callers run it on the blocking pool (blocking.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/direct/direct_tools/input_target.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::direct_window {

inline constexpr std::string_view kNotControllable = "Nuvel and approval windows cannot be controlled.";

// The number of a window id text: white space trimmed, an optional "0x" (lower-case x) dropped, then
// hexadecimal digits with an optional leading "+". Error "window_id must be a hexadecimal HWND".
Result<direct_tools::WindowHandle> parse_window_handle(std::string_view text);

// The file name of a process's executable without its last extension; empty when it cannot be read.
std::string process_image_stem(pid_t pid);
// Whether windows of a process with this image stem are out of the assistant's reach: an unreadable
// (empty) stem, the companion's own programs ("nuvel..."), and the hosts of approval prompts.
bool is_refused_image_stem(std::string_view stem);

// Success, or "Nuvel and approval windows cannot be controlled." (also for a window without a process).
Result<void> ensure_controllable_window(direct_tools::WindowHandle window);
// A live, controllable window named by the text. Errors: those of parse_window_handle, "window_id no
// longer refers to a live window", and the controllable-window refusal.
Result<direct_tools::WindowHandle> parse_window_id(std::string_view text);

inline constexpr std::size_t kMaxWindowIdChars = 32;
inline constexpr std::size_t kDefaultWindowListLimit = 20;
inline constexpr std::size_t kMaxWindowListLimit = 100;
inline constexpr std::chrono::milliseconds kFocusPause{50};
inline constexpr int kFocusTries = 10;
inline constexpr int kFocusFallbackChecks = 5;

// The shown, titled top-level windows, top of the stacking order first. Error "could not enumerate
// windows: " and the reason.
Result<std::vector<platform::windows::WindowInfo>> list_windows();
// The window_list rows of the windows whose ASCII-lower-cased title holds `query` (already lower-cased;
// empty keeps all), at most `limit` of them, in order.
json::Array window_list_rows(const std::vector<platform::windows::WindowInfo>& windows,
                             std::string_view query, std::size_t limit);

// Brings the window to the foreground; true (and the window recorded as the input target) when it is the
// shown, foreground window afterwards.
bool focus_window(direct_tools::WindowHandle window);

inline constexpr std::int32_t kMinRestoredWidth = 160;
inline constexpr std::int32_t kMinRestoredHeight = 100;
// Shows and focuses the first hidden, titled window of at least 160x100 pixels that belongs to one of the
// processes, and gives its handle; nothing when there is none (or no process). Error "could not enumerate
// hidden app windows: " and the reason.
Result<std::optional<direct_tools::WindowHandle>> restore_hidden_app_window(const std::set<pid_t>& pids);

// window_list, window_focus, window_close, window_move, window_resize, window_minimize, window_maximize
// and window_restore: the tool's result object or an error text. Blocks.
Result<json::Value> execute_window_tool(std::string_view name, const json::Value& arguments);
bool is_window_tool(std::string_view name);

// The check before keyboard input: the foreground window and the recorded input target must both be
// controllable, and the foreground window must be the target, which is focused again when another window
// came to the front. Errors: "Nuvel and approval windows cannot be controlled.", "desktop input target
// state is unavailable", "Focus and observe the intended window before keyboard input.", "the foreground
// window changed before input; focus and observe the intended window again". Blocks.
Result<void> check_input_target();

}  // namespace nuvel::runtime::direct_window
