// How the window tools name windows and which windows they may touch: the window id text the assistant
// gives back, and the controllable-window rule that keeps the assistant away from the companion's own
// windows and from every approval prompt (the confirmation prompt, the UI automation worker and the
// script host), so that it can never click or type into its own approval box.
//
// Threading: the checks ask the display and /proc and may block briefly; callers run them where blocking
// is allowed. The pure functions may run anywhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "agent/direct_tools/input_target.hpp"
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

}  // namespace nuvel::runtime::direct_window
