// The controls of one top-level window as an automation client sees them: the tree of accessible elements
// under the window, each element's properties in the words of the UI worker's records (a runtime id, name,
// automation id, control type, states, the actions it supports, its bounds on the screen), and the actions
// themselves. On Linux the elements are AT-SPI accessibles reached over the accessibility bus; on Windows
// they would be UI Automation elements.
//
// Threading: an Automation and the elements it hands out belong to the thread that made them; every call
// may block on the accessibility bus (each bus call is bounded by the time-out given at creation).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace nuvel::platform::ui_automation {

// A rectangle in screen pixels as the accessibility layer reports it (not yet checked for range).
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

enum class Action { focus, invoke, set_value, toggle, select };

inline constexpr std::size_t kMaxValueTextBytes = 4'096;

struct ElementInfo {
  std::string runtime_id;     // integers joined with "."; stable while the element lives
  std::string name;           // empty when it has none
  std::string automation_id;  // empty when it has none
  std::string control_type;   // a control type's programmatic name, e.g. "ControlType.Button"
  bool enabled = false;
  bool offscreen = true;
  bool password = false;
  bool focusable = false;
  bool can_invoke = false;
  bool can_set_value = false;  // a value that is not read-only
  bool can_toggle = false;
  bool can_select = false;  // a selectable item
  std::optional<Bounds> bounds;
};

class Element {
 public:
  virtual ~Element() = default;
  // Its current properties; an error when the element has gone.
  virtual Result<ElementInfo> read() = 0;
  // Its first `max_count` children, in order; an error when the element has gone.
  virtual Result<std::vector<std::unique_ptr<Element>>> children(std::size_t max_count) = 0;
  // Carries the action out; `text` is the value for set_value. The effect is not verified.
  virtual Result<void> perform(Action action, std::string_view text) = 0;
  // The text the element shows as its value (a combo box's current text, an edit's contents), at most
  // kMaxValueTextBytes; nothing when it shows none or it cannot be read.
  virtual std::optional<std::string> value_text() { return std::nullopt; }
};

struct Window {
  std::unique_ptr<Element> root;
  pid_t pid = 0;  // the process that owns the window
};

inline constexpr std::string_view kBusUnavailable = "The accessibility bus is not available.";

class Automation {
 public:
  virtual ~Automation() = default;
  // The process that owns a live top-level window, from the window system alone (the accessibility bus is
  // not touched, so a window can be refused before anything of its application is read). Errors: "window_id
  // no longer refers to a live window", "The window does not expose its controls to accessibility.".
  virtual Result<pid_t> window_owner(std::uint64_t window_id) = 0;
  // The element of a top-level window named by its id (the X window id here). Errors: those of
  // window_owner, kBusUnavailable, and bus errors.
  virtual Result<Window> open_window(std::uint64_t window_id) = 0;
};

// AT-SPI over the accessibility bus, with every bus call bounded by `call_timeout`. Nothing is connected
// here: the first open_window looks for the bus and joins it only once it answers, so that an absent bus is
// the error kBusUnavailable rather than the library's abort; a later call looks again. Finding and joining
// the bus (the registry's first listing of the applications included) share `join_patience`: a bus that is
// there but slow to answer its first client is no missing bus, while a missing one fails at once. Each time
// the bus is found wanting, `report` (when set) is given kBusUnavailable and what was missing, which the
// error itself leaves out.
using BusFailureReport = std::function<void(std::string_view)>;
std::unique_ptr<Automation> make_atspi_automation(std::chrono::milliseconds call_timeout,
                                                  std::chrono::milliseconds join_patience,
                                                  BusFailureReport report = {});

// The element id of an AT-SPI object: the owner's process id and the number at the end of the object's
// path ("root" is 0; a last segment that is no number is hashed), joined with ".".
std::string runtime_id_for_path(pid_t pid, std::string_view object_path);

}  // namespace nuvel::platform::ui_automation
