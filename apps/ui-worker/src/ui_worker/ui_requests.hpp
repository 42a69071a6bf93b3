// One request of the UI worker's line protocol, answered from the accessibility tree: "inspect" walks a
// window's controls breadth first within the walk limits and lists them as element records; "act" finds the
// recorded element again, checks that it is still the same control, and carries out one action; "batch"
// runs up to eight acts in order and stops at the first that fails. Every answer is a result object with
// the boolean "ok"; nothing here throws or ends the worker.
//
// Threading: called on the worker's one thread; blocks on the accessibility bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/ui_automation/ui_automation.hpp"
#include "support/json.hpp"

namespace nuvel::ui_worker {

inline constexpr std::string_view kNotControllable = "Nuvel and approval windows cannot be controlled.";
inline constexpr std::size_t kMaxErrorChars = 500;
inline constexpr std::size_t kMaxBatchActions = 8;
inline constexpr std::size_t kMaxFieldChars = 160;

struct WalkLimits {
  std::size_t max_visited = 500;
  std::chrono::milliseconds max_time{5'000};
  std::size_t max_records = 40;
};

// Whether windows of this process are out of reach (the companion's own programs and approval hosts).
using OwnerRefused = std::function<bool(pid_t)>;

json::Value handle_request(const json::Value& request, platform::ui_automation::Automation& automation,
                           const OwnerRefused& refused, const WalkLimits& limits = {});

// The failure result {"ok": false, "error": the first 500 characters of the message}.
json::Value failure(std::string_view message);

// The window handle of a window id text: the digits after its first two characters, hexadecimal.
std::optional<std::uint64_t> window_handle(std::string_view text);

}  // namespace nuvel::ui_worker
