/*
 * Turns window id text into a handle that may be acted on, in three steps: read the number, check
 * that the window is alive, then check the program behind it. That program is known by its
 * executable's name under /proc, and a process whose executable cannot be read is refused.
 */
#include "agent/direct_window/window.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/windows/desktop_windows.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::direct_window {
namespace {

// The hosts of the approval prompts on each platform: Windows' elevation prompt and the PowerShell hosts
// of its confirmation dialogs, and here zenity (the confirmation prompt), the UI automation worker (a
// "nuvel" program already) and the script host.
constexpr std::array<std::string_view, 4> kApprovalHosts = {"consent", "powershell", "pwsh", "zenity"};

}  // namespace

Result<direct_tools::WindowHandle> parse_window_handle(std::string_view text) {
  std::string_view digits = util::trim_unicode_whitespace(text);
  // The prefix is dropped before the sign, so "0x+1f" reads as 31 while "+0x1f" fails: from_chars
  // knows no prefix and stops at the x.
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  direct_tools::WindowHandle handle = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), handle, 16);
  // Comparing the end refuses trailing text such as "1fg"; a number too large for the handle sets
  // the error and gets the same message.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return fail("window_id must be a hexadecimal HWND");
  return handle;
}

std::string process_image_stem(pid_t pid) {
  if (pid <= 0) return {};
  std::error_code error;
  // The link can be unreadable, as for a process that has ended; the empty result then counts as
  // refused.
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
  // Window 0 becomes pid 0, whose empty stem is refused.
  if (is_refused_image_stem(process_image_stem(pid))) return fail(std::string(kNotControllable));
  return {};
}

Result<direct_tools::WindowHandle> parse_window_id(std::string_view text) {
  Result<direct_tools::WindowHandle> handle = parse_window_handle(text);
  if (!handle) return handle.error();
  // Tested before the program, so a closed window gets its own message and not the refusal.
  if (*handle == 0 || !platform::windows::is_window(*handle))
    return fail("window_id no longer refers to a live window");
  Result<void> controllable = ensure_controllable_window(*handle);
  if (!controllable) return controllable.error();
  return *handle;
}

}  // namespace nuvel::runtime::direct_window
