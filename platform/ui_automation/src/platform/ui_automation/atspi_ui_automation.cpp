// The AT-SPI form of the automation layer. Every read goes to the application, so that it sees the control
// as it is now: the library answers from its cache only while a main loop runs or once a cache mask has been
// set, and this client does neither. The cache masks stay the library's defaults on purpose. The library
// still keeps what cache signals and GetItems replies tell it, while it dispatches during a blocking call;
// its handlers of those test a state of the new accessible, and with states left out of the mask that test
// is itself a blocking call, made inside the dispatch that is already running: it can never be answered, and
// the worker hung for good on every GTK window (GTK answers GetItems; Qt does not).
#include <atspi/atspi.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/ui_automation/accessibility_bus.hpp"
#include "platform/ui_automation/ui_automation.hpp"
#include "platform/windows/desktop_windows.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::platform::ui_automation {
namespace {

constexpr std::string_view kGone = "The element is no longer available.";
constexpr std::string_view kNoControls = "The window does not expose its controls to accessibility.";
constexpr std::string_view kNoWindow = "window_id no longer refers to a live window";

// Owns one reference of a GObject (an accessible or one of its interfaces).
template <class T>
class Ref {
 public:
  Ref() = default;
  // Adopts the reference it is given without adding one, so it fits calls that return a new
  // reference; a borrowed pointer would be released once too often.
  explicit Ref(T* object) : object_(object) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The swap leaves the old object with `other`, whose destructor releases it, and makes a
  // self-move harmless.
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Collects the GError of one call and turns it into the error text.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { clear(); }
  // GLib wants the error pointer to be null when a call starts. Clearing here lets one BusError
  // serve a row of calls, and failed() then speaks only for the latest of them.
  GError** out() {
    clear();
    return &error_;
  }
  bool failed() const { return error_ != nullptr; }
  std::string text() const {
    return error_ && error_->message ? error_->message : "accessibility call failed";
  }
  void clear() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

// Takes over a string the library allocated and frees it; null becomes an empty string, so a
// caller that must tell a failure from an empty text has to look at the error.
std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Maps the role to a UI Automation control type name, with Custom for the roles not listed.
// Several roles share one name: a push button and a toggle button both read as Button, and the
// difference shows only in can_invoke and can_toggle.
std::string_view control_type_for_role(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "ControlType.Button";
    case ATSPI_ROLE_CHECK_BOX:
      return "ControlType.CheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "ControlType.RadioButton";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
      return "ControlType.Edit";
    case ATSPI_ROLE_COMBO_BOX:
      return "ControlType.ComboBox";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "ControlType.List";
    case ATSPI_ROLE_LIST_ITEM:
      return "ControlType.ListItem";
    case ATSPI_ROLE_MENU_BAR:
      return "ControlType.MenuBar";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return "ControlType.Menu";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "ControlType.MenuItem";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "ControlType.Tab";
    case ATSPI_ROLE_PAGE_TAB:
      return "ControlType.TabItem";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return "ControlType.Tree";
    case ATSPI_ROLE_TREE_ITEM:
      return "ControlType.TreeItem";
    case ATSPI_ROLE_TABLE:
      return "ControlType.Table";
    case ATSPI_ROLE_TABLE_CELL:
      return "ControlType.DataItem";
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return "ControlType.HeaderItem";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_HEADER:
      return "ControlType.Header";
    case ATSPI_ROLE_SLIDER:
      return "ControlType.Slider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "ControlType.Spinner";
    case ATSPI_ROLE_SCROLL_BAR:
      return "ControlType.ScrollBar";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return "ControlType.ProgressBar";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_CAPTION:
      return "ControlType.Text";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "ControlType.Image";
    case ATSPI_ROLE_LINK:
      return "ControlType.Hyperlink";
    case ATSPI_ROLE_TOOL_BAR:
      return "ControlType.ToolBar";
    case ATSPI_ROLE_STATUS_BAR:
      return "ControlType.StatusBar";
    case ATSPI_ROLE_TOOL_TIP:
      return "ControlType.ToolTip";
    case ATSPI_ROLE_SEPARATOR:
      return "ControlType.Separator";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_ALERT:
      return "ControlType.Window";
    case ATSPI_ROLE_TITLE_BAR:
      return "ControlType.TitleBar";
    case ATSPI_ROLE_CALENDAR:
      return "ControlType.Calendar";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_HTML_CONTAINER:
      return "ControlType.Document";
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_SECTION:
      return "ControlType.Group";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_DESKTOP_FRAME:
      return "ControlType.Pane";
    default:
      return "ControlType.Custom";
  }
}

// These roles count as toggles even when the element has no action named "toggle"; perform() then
// falls back to the pressing action.
bool is_toggle_role(AtspiRole role) {
  return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_TOGGLE_BUTTON ||
         role == ATSPI_ROLE_CHECK_MENU_ITEM;
}

// Items that are chosen rather than pressed: in UI Automation they are selection items.
bool is_choice_role(AtspiRole role) {
  return role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_RADIO_MENU_ITEM || role == ATSPI_ROLE_PAGE_TAB;
}

// The names toolkits give the pressing action (GTK "click", Qt "Press", others "activate"), the toggling
// one, and the one that only moves focus.
constexpr std::array<std::string_view, 4> kPressActions = {"click", "press", "activate", "jump"};
constexpr std::string_view kToggleAction = "toggle";

// Names stand in the order of the action interface, so a position here is the index do_action()
// needs: with {"click", "toggle"}, index_of("toggle") gives 1. They are lower case, and so must be
// the name looked up.
struct ActionNames {
  std::vector<std::string> lowered;
  std::optional<int> index_of(std::string_view name) const {
    for (std::size_t i = 0; i < lowered.size(); ++i)
      if (lowered[i] == name) return static_cast<int>(i);
    return std::nullopt;
  }
  std::optional<int> press() const {
    // The preference order of kPressActions decides, not the element's own order: {"jump",
    // "click"} gives 1, because "click" is tried first.
    for (std::string_view name : kPressActions)
      if (auto index = index_of(name)) return index;
    return std::nullopt;
  }
};

// Gives an empty list when the element has no action interface or the count fails. A failure
// part-way ends the loop; the names read before it keep their right indexes.
ActionNames action_names(AtspiAccessible* accessible) {
  ActionNames names;
  Ref<AtspiAction> action(atspi_accessible_get_action_iface(accessible));
  if (!action) return names;
  BusError error;
  const gint count = atspi_action_get_n_actions(action.get(), error.out());
  for (gint i = 0; !error.failed() && i < count; ++i) {
    names.lowered.push_back(
        util::to_lower_ascii(take_text(atspi_action_get_action_name(action.get(), i, error.out()))));
  }
  return names;
}

// One accessible with the process id of its application, which is passed on to every child because
// it is the first half of the runtime id. Nothing read is kept: each method asks the application
// again, so a control that has vanished shows up as an error in the next call.
class AtspiElement final : public Element {
 public:
  AtspiElement(Ref<AtspiAccessible> accessible, pid_t pid) : accessible_(std::move(accessible)), pid_(pid) {}

  // The name and the role decide whether the element still exists, so a failure of either ends the
  // read. The later parts are optional: a missing id, interface or rectangle leaves its field
  // empty or unset and the rest is still returned.
  Result<ElementInfo> read() override {
    AtspiAccessible* a = accessible_.get();
    BusError error;
    ElementInfo info;
    info.name = take_text(atspi_accessible_get_name(a, error.out()));
    if (error.failed()) return fail(std::string(kGone));
    const AtspiRole role = atspi_accessible_get_role(a, error.out());
    if (error.failed()) return fail(std::string(kGone));
    info.automation_id = take_text(atspi_accessible_get_accessible_id(a, error.out()));
    info.runtime_id = runtime_id_for_path(pid_, ATSPI_OBJECT(a)->path ? ATSPI_OBJECT(a)->path : "");
    info.control_type = std::string(control_type_for_role(role));

    // Without a state set every state reads as absent, so the element comes out disabled,
    // offscreen and not focusable.
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    const auto has = [&](AtspiStateType state) {
      return states && atspi_state_set_contains(states.get(), state) != FALSE;
    };
    // An application can go on answering for an object it has already discarded; the defunct state
    // is what gives this away.
    if (states && has(ATSPI_STATE_DEFUNCT)) return fail(std::string(kGone));
    // Either state is enough, as toolkits do not all set both.
    info.enabled = has(ATSPI_STATE_ENABLED) || has(ATSPI_STATE_SENSITIVE);
    info.offscreen = !has(ATSPI_STATE_SHOWING);
    info.password = role == ATSPI_ROLE_PASSWORD_TEXT;
    info.focusable = has(ATSPI_STATE_FOCUSABLE);

    const ActionNames names = action_names(a);
    const bool presses = names.press().has_value();
    // The three abilities are set so that a toggle or a choice is not offered as invokable as
    // well. A check box with only "click" can toggle, a push button with "click" can be invoked,
    // and a radio button with "press" can be selected.
    info.can_toggle = is_toggle_role(role) || names.index_of(kToggleAction).has_value();
    // A selectable state counts only if the parent has a selection interface, since perform()
    // selects through the parent. Choice roles may do without it when they have an action to run
    // instead.
    info.can_select = (has(ATSPI_STATE_SELECTABLE) && parent_selection()) ||
                      (is_choice_role(role) && (presses || names.index_of(kToggleAction)));
    info.can_invoke = presses && !info.can_toggle && !is_choice_role(role);
    // Text needs both the interface and the editable state. An element that fails this test goes
    // on to the numeric interface, which is how a slider becomes settable.
    if (Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
        editable && has(ATSPI_STATE_EDITABLE) && !has(ATSPI_STATE_READ_ONLY)) {
      info.can_set_value = true;
    } else if (Ref<AtspiValue> value(atspi_accessible_get_value_iface(a));
               value && !has(ATSPI_STATE_READ_ONLY)) {
      info.can_set_value = true;
    }

    if (Ref<AtspiComponent> component(atspi_accessible_get_component_iface(a)); component) {
      // Screen coordinates, not coordinates within the window. On an error the bounds stay as they
      // were, and g_free accepts a null rectangle.
      AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
      if (rect && !error.failed())
        info.bounds = Bounds{double(rect->x), double(rect->y), double(rect->width), double(rect->height)};
      g_free(rect);
    }
    return info;
  }

  // Reads the direct children in order and asks for no more once max_count are held. Empty slots
  // are skipped without being counted: with a limit of 100 and two empty slots on the way, 102 are
  // asked for. An error on any child drops the whole list, so a partial one is not taken for
  // complete.
  Result<std::vector<std::unique_ptr<Element>>> children(std::size_t max_count) override {
    BusError error;
    const gint count = atspi_accessible_get_child_count(accessible_.get(), error.out());
    if (error.failed()) return fail(std::string(kGone));
    std::vector<std::unique_ptr<Element>> children;
    for (gint i = 0; i < count && children.size() < max_count; ++i) {
      Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(accessible_.get(), i, error.out()));
      if (error.failed()) return fail(std::string(kGone));
      if (child) children.push_back(std::make_unique<AtspiElement>(std::move(child), pid_));
    }
    return children;
  }

  // Its own text, else (an editable combo box keeps it in an edit inside) its first child's.
  std::optional<std::string> value_text() override {
    // An empty text is still a value and is returned as such; the child is asked only when
    // text_of() gives nothing, be it for want of a text interface, a failed call or too long a
    // text.
    if (auto own = text_of(accessible_.get())) return own;
    BusError error;
    if (atspi_accessible_get_child_count(accessible_.get(), error.out()) <= 0 || error.failed())
      return std::nullopt;
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(accessible_.get(), 0, error.out()));
    if (!child || error.failed()) return std::nullopt;
    return text_of(child.get());
  }

  // Tries the interface made for the action first and, except for set_value, the element's named
  // actions as well. The helpers that run actions keep their own errors, so `error` here still
  // holds the failure of the direct attempt when the final message is chosen.
  Result<void> perform(Action action, std::string_view text) override {
    AtspiAccessible* a = accessible_.get();
    BusError error;
    switch (action) {
      case Action::focus: {
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(a));
        // The return value tells of a refusal by the element and the error of a call that failed;
        // success needs both to be good.
        if (component && atspi_component_grab_focus(component.get(), error.out()) && !error.failed())
          return {};
        if (auto done = run_named_action("setfocus")) return *done;
        return fail(error.failed() ? error.text() : "The element could not take the keyboard focus.");
      }
      case Action::invoke: {
        // The names are read again just before use, because the index must fit the actions the
        // element has now.
        const ActionNames names = action_names(a);
        if (auto index = names.press()) return do_action(*index);
        return fail("The element cannot be invoked.");
      }
      case Action::toggle: {
        const ActionNames names = action_names(a);
        // An action that says "toggle" wins; pressing is the way for toolkits whose check boxes
        // only offer a click.
        if (auto index = names.index_of(kToggleAction)) return do_action(*index);
        if (auto index = names.press()) return do_action(*index);
        return fail("The element cannot be toggled.");
      }
      case Action::select: {
        // The parent selects by position, so the index is asked for right before the call. If any
        // of this fails, the element's own actions are tried, pressing before toggling.
        if (Ref<AtspiSelection> selection = parent_selection()) {
          const gint index = atspi_accessible_get_index_in_parent(a, error.out());
          if (!error.failed() && atspi_selection_select_child(selection.get(), index, error.out()) &&
              !error.failed())
            return {};
        }
        const ActionNames names = action_names(a);
        if (auto index = names.press()) return do_action(*index);
        if (auto index = names.index_of(kToggleAction)) return do_action(*index);
        return fail(error.failed() ? error.text() : "The element cannot be selected.");
      }
      case Action::set_value: {
        // The calls below need a terminated string, which a string_view does not promise.
        const std::string value(text);
        // Once the element has the text interface, its answer is final and the numeric interface
        // is not tried.
        if (Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a)); editable) {
          if (atspi_editable_text_set_text_contents(editable.get(), value.c_str(), error.out()) &&
              !error.failed())
            return {};
          return fail(error.failed() ? error.text() : "The element did not accept the text.");
        }
        if (Ref<AtspiValue> number(atspi_accessible_get_value_iface(a)); number) {
          char* end = nullptr;
          const double parsed = std::strtod(value.c_str(), &end);
          // The whole text must be used up: "12" passes, while "12px" stops after two characters
          // and is refused. "nan" and "1e999" are read to the end but are not finite. The empty
          // text needs its own test, since strtod stops at its start, which is also its end.
          if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(parsed))
            return fail("The value of this element must be a number.");
          if (atspi_value_set_current_value(number.get(), parsed, error.out()) && !error.failed()) return {};
          return fail(error.failed() ? error.text() : "The element did not accept the value.");
        }
        return fail("The element has no value to set.");
      }
    }
    // Every case above returns, so only an action value without a case gets here.
    return fail("Unsupported UI action.");
  }

 private:
  static std::optional<std::string> text_of(AtspiAccessible* a) {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text) return std::nullopt;
    BusError error;
    const gint count = atspi_text_get_character_count(text.get(), error.out());
    if (error.failed() || count < 0) return std::nullopt;
    std::string out = take_text(atspi_text_get_text(text.get(), 0, count, error.out()));
    // The count is in characters but the limit is in bytes: 100 characters of four bytes each
    // weigh 400. Too long a text is dropped whole rather than cut, so a part does not pass for the
    // value.
    if (error.failed() || out.size() > kMaxValueTextBytes) return std::nullopt;
    return out;
  }

  // Empty when there is no parent, the call fails or the parent has no selection interface. The
  // result holds its own reference, so the parent's can be released on return.
  Ref<AtspiSelection> parent_selection() {
    BusError error;
    Ref<AtspiAccessible> parent(atspi_accessible_get_parent(accessible_.get(), error.out()));
    if (!parent || error.failed()) return {};
    return Ref<AtspiSelection>(atspi_accessible_get_selection_iface(parent.get()));
  }

  // The index must come from an ActionNames just read from this same element; it is handed on
  // unchecked.
  Result<void> do_action(int index) {
    Ref<AtspiAction> action(atspi_accessible_get_action_iface(accessible_.get()));
    BusError error;
    if (action && atspi_action_do_action(action.get(), index, error.out()) && !error.failed()) return {};
    return fail(error.failed() ? error.text() : "The element did not carry the action out.");
  }

  // The outer optional tells "no such action" from "tried": nullopt lets the caller go on to its
  // own error, while a Result, good or bad, is the final answer. The name must be given in lower
  // case.
  std::optional<Result<void>> run_named_action(std::string_view name) {
    const ActionNames names = action_names(accessible_.get());
    if (auto index = names.index_of(name)) return do_action(*index);
    return std::nullopt;
  }

  Ref<AtspiAccessible> accessible_;
  pid_t pid_;
};

// The title of an X window (_NET_WM_NAME, else WM_NAME), to tell apart the frames of an application.
std::string window_title(std::uint64_t window) {
  // Uses a connection of its own for each call. Any failure ends in an empty title, which
  // open_window() treats as nothing to match.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  std::string title;
  if (!xcb_connection_has_error(connection)) {
    // Looks the atom up without creating it: a name no client has used gives XCB_ATOM_NONE, and
    // the loop below passes over it.
    const auto atom = [&](std::string_view name) -> xcb_atom_t {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()),
          nullptr);
      const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      std::free(reply);
      return value;
    };
    // The order matters: _NET_WM_NAME is UTF-8, as accessible names are, while WM_NAME may be in
    // another encoding. The first one that is not empty ends the loop.
    for (xcb_atom_t property : {atom("_NET_WM_NAME"), static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
      if (property == XCB_ATOM_NONE) continue;
      // The length is in 32-bit units, so at most 4096 bytes of title come back.
      xcb_get_property_reply_t* reply =
          xcb_get_property_reply(connection,
                                 xcb_get_property(connection, 0, static_cast<xcb_window_t>(window), property,
                                                  XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                 nullptr);
      if (reply && xcb_get_property_value_length(reply) > 0)
        title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
      std::free(reply);
      if (!title.empty()) break;
    }
  }
  xcb_disconnect(connection);
  return title;
}

// Leads from an X window id to the accessible frame behind it: the window gives a process id and a
// title, join_bus() starts the library when needed, and the applications on the desktop are
// searched for that process. The two flags carry over between calls and have no lock, so calls on
// one object must not overlap.
class AtspiAutomation final : public Automation {
 public:
  AtspiAutomation(std::chrono::milliseconds call_timeout, std::chrono::milliseconds join_patience,
                  BusFailureReport report)
      : call_timeout_(call_timeout), join_patience_(join_patience), report_(std::move(report)) {}

  Result<pid_t> window_owner(std::uint64_t window_id) override {
    // X window ids have 32 bits. A larger number is refused here, before window_title() casts it
    // and could end up with the id of some other window.
    if (window_id == 0 || window_id > 0xffffffffu || !windows::is_window(window_id))
      return fail(std::string(kNoWindow));
    const pid_t pid = windows::window_process_id(window_id);
    // Without a process id the window cannot be matched to an application on the bus.
    if (pid <= 0) return fail(std::string(kNoControls));
    return pid;
  }

  Result<Window> open_window(std::uint64_t window_id) override {
    // The owner and the title come from the X side and are read before the bus is touched, so a
    // dead window id fails without starting the library.
    Result<pid_t> owner = window_owner(window_id);
    if (!owner) return owner.error();
    const pid_t pid = *owner;
    const std::string title = window_title(window_id);
    if (Result<void> joined = join_bus(); !joined) return joined.error();

    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return bus_unavailable("the registry did not list the applications");
    BusError error;
    const gint applications = atspi_accessible_get_child_count(desktop.get(), error.out());
    if (error.failed())
      return bus_unavailable("the registry did not count the applications: " + error.text());
    // Kept for when no title matches, as with a window that has no title or a toolkit that names
    // its frame differently.
    Ref<AtspiAccessible> first_frame;
    for (gint i = 0; i < applications; ++i) {
      Ref<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
      // One application that has gone or does not answer must not end the search; the next out()
      // clears its error.
      if (!application || error.failed()) continue;
      if (static_cast<pid_t>(atspi_accessible_get_process_id(application.get(), error.out())) != pid ||
          error.failed())
        continue;
      const gint frames = atspi_accessible_get_child_count(application.get(), error.out());
      // An error in any call of this loop ends the walk through this application, and the outer
      // loop goes on to the next. An empty slot without an error is only skipped.
      for (gint f = 0; !error.failed() && f < frames; ++f) {
        Ref<AtspiAccessible> frame(atspi_accessible_get_child_at_index(application.get(), f, error.out()));
        if (!frame || error.failed()) continue;
        // With frames "Inbox" and "Compose" and the title "Compose", the second is returned at
        // once; with an empty title the search runs to its end and "Inbox" is taken.
        if (!title.empty() && take_text(atspi_accessible_get_name(frame.get(), error.out())) == title)
          return Window{std::make_unique<AtspiElement>(std::move(frame), pid), pid};
        if (!first_frame) first_frame = std::move(frame);
      }
    }
    if (!first_frame) return fail(std::string(kNoControls));
    return Window{std::make_unique<AtspiElement>(std::move(first_frame), pid), pid};
  }

 private:
  // The library is started once, and only on a bus that has just answered: started without one, it stays
  // without one for the life of the process and ends it at its next call.
  Result<void> join_bus() {
    if (joined_) return {};
    // A failed start of the library is remembered and not tried again. A bus that did not answer
    // sets neither flag, so the next open_window() searches anew.
    if (library_failed_) return bus_unavailable("the accessibility library did not start earlier");
    // Taken before the search so that its time is counted: with a patience of 5000 ms and a search
    // of 1200 ms, the first listing below gets about 3800 ms.
    const auto deadline = std::chrono::steady_clock::now() + join_patience_;
    Result<std::string> address = find_accessibility_bus(join_patience_);
    if (!address) return bus_unavailable(address.error().message);
    // The library's own search would wait on the session bus without a bound; it takes this address as given.
    ::setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
    // 0 means started now and 1 means it was running already; both will do.
    const int started = atspi_init();
    if (started != 0 && started != 1) {
      library_failed_ = true;
      return bus_unavailable("the accessibility library did not start (" + std::to_string(started) + ")");
    }
    // The registry's first listing may be slow as well (the bus starts the registry on first use, and a
    // busy one answers late): it gets what is left of the patience, every later call the call time-out.
    set_library_timeout(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // Only a probe, released on return: it makes the registry answer once under the longer
    // time-out, before open_window() asks for the desktop again.
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    // Put back before the result is looked at, so that a failed probe does not leave the longer
    // time-out in force.
    set_library_timeout(call_timeout_);
    if (!desktop) return bus_unavailable("the registry did not list the applications");
    // Set last, so a registry that was too slow this time is asked again by the next call, where
    // atspi_init() may answer 1.
    joined_ = true;
    return {};
  }

  static void set_library_timeout(std::chrono::milliseconds timeout) {
    // A patience already overspent gives a negative rest, which becomes 1; passed on as it is, -1
    // would switch the library's time-out off. The second argument is the grace for applications
    // just started and gets the same bound.
    const auto milliseconds = static_cast<gint>(std::clamp<std::int64_t>(timeout.count(), 1, 60'000));
    atspi_set_timeout(milliseconds, milliseconds);
  }

  // The text the user sees stays the same whatever the cause; the cause goes to the report.
  Error bus_unavailable(std::string_view cause) const {
    // The report is optional and runs on the calling thread before the error is returned. The last
    // character of the user's text is dropped so that the cause can follow after a colon.
    if (report_)
      report_(std::string(kBusUnavailable.substr(0, kBusUnavailable.size() - 1)) + ": " + std::string(cause));
    return fail(std::string(kBusUnavailable));
  }

  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds join_patience_;
  BusFailureReport report_;
  // Not cleared again: a bus lost later shows up as failed calls in open_window(), not as a new
  // search.
  bool joined_ = false;
  bool library_failed_ = false;
};

}  // namespace

// Builds "pid.number" from the last part of the object path. For pid 1234, a path ending in "/42"
// gives "1234.42" and one ending in "/root" gives "1234.0". A last part that is empty, such as
// "12ab", or too large for 64 bits does not count as a number, and the path is hashed instead.
std::string runtime_id_for_path(pid_t pid, std::string_view object_path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is taken as the
  // last part.
  std::string_view last = object_path.substr(object_path.rfind('/') + 1);
  std::uint64_t number = 0;
  if (last == "root") {
    number = 0;
  } else if (auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), number);
             last.empty() || error != std::errc() || end != last.data() + last.size()) {
    // FNV-1a of the whole path: stable for the object's life, as the path is.
    number = 14695981039346656037ull;
    // The bytes are taken as unsigned so that one above 127 is not sign-extended into the upper
    // bits; the product wraps at 64 bits, as the hash expects.
    for (unsigned char c : object_path) number = (number ^ c) * 1099511628211ull;
  }
  return std::to_string(pid) + "." + std::to_string(number);
}

// Contacts nothing yet: the bus is looked for at the first open_window() that finds an owner, so
// this succeeds even where there is no bus.
std::unique_ptr<Automation> make_atspi_automation(std::chrono::milliseconds call_timeout,
                                                  std::chrono::milliseconds join_patience,
                                                  BusFailureReport report) {
  return std::make_unique<AtspiAutomation>(call_timeout, join_patience, std::move(report));
}

}  // namespace nuvel::platform::ui_automation
