#include "agent/tools/browser/element_actions.hpp"

#include <array>
#include <utility>
#include <vector>

#include "agent/tools/browser/observation.hpp"
#include "agent/tools/browser/page_url.hpp"
#include "agent/tools/browser/tool_checks.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::browser {

const std::string_view kElementActionFunction = R"JS(function(action, text) {
  const el = this;
  if (!(el instanceof Element) || !el.isConnected) return {ok: false, error: 'Element disappeared. Observe again.'};
  const secret = el.closest('[autocomplete="current-password"], [autocomplete="new-password"]');
  if ((el instanceof HTMLInputElement && (el.type === 'password' || el.type === 'file')) || secret)
    return {ok: false, error: 'Password and file controls require the user.'};
  if (el.matches(':disabled') || el.getAttribute('aria-disabled') === 'true' || el.closest('[inert]'))
    return {ok: false, error: 'Element is disabled.'};
  let target = el;
  if (action === 'click' && el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio')) {
    for (const label of Array.from(el.labels || [])) {
      const box = label.getBoundingClientRect();
      if (box.width > 0 && box.height > 0) { target = label; break; }
    }
  }
  target.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const rect = target.getBoundingClientRect();
  const left = Math.max(0, rect.left);
  const top = Math.max(0, rect.top);
  const x = left + (Math.min(window.innerWidth, rect.right) - left) / 2;
  const y = top + (Math.min(window.innerHeight, rect.bottom) - top) / 2;
  const targetRoot = target.getRootNode();
  let hit = targetRoot && typeof targetRoot.elementFromPoint === 'function' ? targetRoot.elementFromPoint(x, y) : null;
  if (!hit) hit = document.elementFromPoint(x, y);
  if (rect.width === 0 || rect.height === 0 || !hit || !(hit === target || target.contains(hit)))
    return {ok: false, error: 'Element is hidden or covered. Observe the page again.'};
  const root = el.getRootNode();
  if (action === 'fill') {
    const isInput = el instanceof HTMLInputElement;
    if (!(isInput || el instanceof HTMLTextAreaElement) || el.readOnly)
      return {ok: false, error: 'Element is not an editable text input.'};
    if (isInput && !['text', 'search', 'email', 'url', 'tel'].includes(el.type))
      return {ok: false, error: 'This input type requires a different action.'};
    el.focus();
    el.select();
    if (root.activeElement !== el) return {ok: false, error: 'Element could not receive keyboard focus.'};
  }
  if (action === 'press') {
    el.focus();
    if (root.activeElement !== el) return {ok: false, error: 'Element could not receive keyboard focus.'};
  }
  if (action === 'select') {
    if (!(el instanceof HTMLSelectElement)) return {ok: false, error: 'Use click to open this custom option control.'};
    const matches = Array.from(el.options).filter(o => !o.disabled && (o.value === text || o.label === text));
    if (matches.length !== 1) return {ok: false, error: 'Option must match exactly one label or value.'};
    el.value = matches[0].value;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  }
  return {ok: true, x: x, y: y};
})JS";

namespace {

namespace asio = boost::asio;

json::Value with_member(json::Value object, std::string key, json::Value value) {
  object.set(std::move(key), std::move(value));
  return object;
}

asio::awaitable<Result<void>> dispatch_keys(RunningBrowser& browser, const std::string& session,
                                            const std::vector<KeyEvent>& events, bool text_on_key_up) {
  for (const KeyEvent& event : events) {
    Result<json::Value> down =
        co_await send_command(browser, "Input.dispatchKeyEvent", event.params("keyDown"), session);
    if (!down) co_return down.error();
    Result<json::Value> up = co_await send_command(browser, "Input.dispatchKeyEvent",
                                                   event.params("keyUp", text_on_key_up), session);
    if (!up) co_return up.error();
  }
  co_return Result<void>();
}

// The observed node of the element the arguments name, in the snapshot the action was taken on.
Result<const json::Value*> observed_element(const std::optional<BrowserSnapshot>& snapshot,
                                            std::string_view turn_id, const std::string& tab_id,
                                            const json::Value& arguments) {
  if (!snapshot) return fail(std::string(kObserveFirst));
  const json::Value* named = arguments.find("snapshot_id");
  if (!named || !named->is_string() || named->as_string() != snapshot->snapshot_id ||
      snapshot->turn_id != turn_id || snapshot->tab_id != tab_id)
    return fail(std::string(kStaleSnapshot));
  NUVEL_TRY(element_id, bounded_text_field(arguments, "element_id", kMaxIdChars));
  auto element = snapshot->elements.find(element_id);
  if (element == snapshot->elements.end()) return fail(std::string(kNotObserved));
  return &element->second;
}

// The tab is still open and still shows a page that may be acted on.
asio::awaitable<Result<void>> check_tab_open(RunningBrowser& browser, const std::string& tab_id) {
  NUVEL_CO_TRY(tabs, co_await list_targets(browser));
  const json::Value* tab = nullptr;
  for (const json::Value& entry : tabs)
    if (entry.string_or_empty("tab_id") == tab_id && entry.find("tab_id")->is_string()) tab = &entry;
  if (!tab) co_return fail(std::string(kActionTabClosed));
  co_return check_page_url(tab->string_or_empty("url"));
}

// The page has not navigated since the snapshot.
asio::awaitable<Result<void>> check_same_document(RunningBrowser& browser, const std::string& session,
                                                  const json::Value& loader_id) {
  json::Value no_params = json::Object{};
  NUVEL_CO_TRY(frames, co_await send_command(browser, "Page.getFrameTree", std::move(no_params), session));
  const json::Value* tree = frames.find("frameTree");
  const json::Value* frame = tree ? tree->find("frame") : nullptr;
  if ((frame ? frame->member_or_null("loaderId") : json::Value()) != loader_id)
    co_return fail(std::string(kNavigated));
  co_return Result<void>();
}

// The element's live accessibility node still matches the observed one.
asio::awaitable<Result<void>> check_element_unchanged(RunningBrowser& browser, const std::string& session,
                                                      const json::Value& backend_id,
                                                      const json::Value& observed) {
  json::Value partial = json::Object{};
  partial.set("backendNodeId", backend_id);
  partial.set("fetchRelatives", false);
  NUVEL_CO_TRY(live,
               co_await send_command(browser, "Accessibility.getPartialAXTree", std::move(partial), session));
  const json::Value* nodes = live.find("nodes");
  const json::Value* match = nullptr;
  if (nodes && nodes->is_array())
    for (const json::Value& node : nodes->as_array())
      if (node.member_or_null("backendDOMNodeId") == backend_id) {
        match = &node;
        break;
      }
  if (!match) co_return fail(std::string(kElementGone));
  const json::Value* ignored = match->find("ignored");
  static constexpr std::array<std::string_view, 3> kCompared = {"name", "role", "properties"};
  for (std::string_view key : kCompared)
    if (match->member_or_null(key) != observed.member_or_null(key))
      co_return fail(std::string(kElementChanged));
  if (ignored && ignored->is_bool() && ignored->as_bool()) co_return fail(std::string(kElementChanged));
  co_return Result<void>();
}

// The remote object id of the element, held in the action's object group.
asio::awaitable<Result<json::Value>> resolve_element(RunningBrowser& browser, const std::string& session,
                                                     const json::Value& backend_id) {
  json::Value resolve = json::Object{};
  resolve.set("backendNodeId", backend_id);
  resolve.set("objectGroup", kObjectGroup);
  NUVEL_CO_TRY(resolved, co_await send_command(browser, "DOM.resolveNode", std::move(resolve), session));
  const json::Value* object = resolved.find("object");
  const json::Value* object_id = object ? object->find("objectId") : nullptr;
  if (!object_id || !object_id->is_string()) co_return fail(std::string(kNotAvailable));
  co_return *object_id;
}

// The page's own checks of the action, run on the element: its answer {ok: true, x, y}, or its refusal.
asio::awaitable<Result<json::Value>> run_element_checks(RunningBrowser& browser, const std::string& session,
                                                        const json::Value& object_id,
                                                        const std::string& action,
                                                        const json::Value* text_value) {
  json::Value call = json::Object{};
  call.set("objectId", object_id);
  call.set("functionDeclaration", kElementActionFunction);
  json::Array call_arguments;
  call_arguments.push_back(with_member(json::Object{}, "value", action));
  call_arguments.push_back(with_member(json::Object{}, "value", text_value ? *text_value : json::Value()));
  call.set("arguments", std::move(call_arguments));
  call.set("returnByValue", true);
  NUVEL_CO_TRY(called, co_await send_command(browser, "Runtime.callFunctionOn", std::move(call), session));
  if (called.find("exceptionDetails")) co_return fail(std::string(kRejected));
  const json::Value* returned = called.find("result");
  const json::Value answer = returned ? returned->member_or_null("value") : json::Value();
  const json::Value* ok = answer.find("ok");
  if (!(ok && ok->is_bool() && ok->as_bool())) {
    const json::Value* error = answer.find("error");
    co_return fail(error && error->is_string() ? error->as_string() : std::string(kUnavailable));
  }
  co_return answer;
}

// The mouse or keyboard input of the action; a selection was made by the page function already.
asio::awaitable<Result<void>> dispatch_input(RunningBrowser& browser, const std::string& session,
                                             const std::string& action, const json::Value& answer,
                                             const json::Value& arguments, const json::Value* text_value) {
  if (action == "click") {
    static constexpr std::array<std::string_view, 2> kMouseEvents = {"mousePressed", "mouseReleased"};
    for (std::string_view type : kMouseEvents) {
      json::Value mouse = json::Object{};
      mouse.set("type", type);
      mouse.set("x", answer.member_or_null("x"));
      mouse.set("y", answer.member_or_null("y"));
      mouse.set("button", "left");
      mouse.set("clickCount", 1);
      Result<json::Value> sent =
          co_await send_command(browser, "Input.dispatchMouseEvent", std::move(mouse), session);
      if (!sent) co_return sent.error();
    }
  } else if (action == "press") {
    const json::Value* key = arguments.find("key");
    NUVEL_CO_TRY(event, key_event_for_name(key && key->is_string() ? key->as_string() : std::string()));
    const std::vector<KeyEvent> events{event};
    Result<void> pressed = co_await dispatch_keys(browser, session, events, true);
    if (!pressed) co_return pressed.error();
  } else if (action == "fill") {
    const std::string text = text_value && text_value->is_string() ? text_value->as_string() : std::string();
    std::vector<KeyEvent> events;
    if (text.empty()) {
      events.push_back(*key_event_for_name("Backspace"));
    } else {
      events = key_events_for_text(text);
    }
    Result<void> typed = co_await dispatch_keys(browser, session, events, false);
    if (!typed) co_return typed.error();
  } else if (action != "select") {
    co_return fail(std::string(kUnsupported));
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> release_element_objects(RunningBrowser& browser, const std::string& session) {
  json::Value release = json::Object{};
  release.set("objectGroup", kObjectGroup);
  Result<json::Value> released =
      co_await send_command(browser, "Runtime.releaseObjectGroup", std::move(release), session);
  if (!released) co_return released.error();
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> perform_action(RunningBrowser& browser, std::string_view turn_id,
                                             const std::string& tab_id, const json::Value& arguments) {
  std::optional<BrowserSnapshot> snapshot = std::exchange(browser.snapshot, std::nullopt);
  NUVEL_CO_TRY(observed, observed_element(snapshot, turn_id, tab_id, arguments));
  const json::Value backend_id = observed->member_or_null("backendDOMNodeId");
  if (Result<void> open = co_await check_tab_open(browser, tab_id); !open) co_return open.error();
  NUVEL_CO_TRY(session, co_await attach_to_target(browser, tab_id));
  if (Result<void> same = co_await check_same_document(browser, session, snapshot->loader_id); !same)
    co_return same.error();
  if (Result<void> unchanged = co_await check_element_unchanged(browser, session, backend_id, *observed);
      !unchanged)
    co_return unchanged.error();
  NUVEL_CO_TRY(object_id, co_await resolve_element(browser, session, backend_id));
  const json::Value* action_value = arguments.find("action");
  if (!action_value || !action_value->is_string()) co_return fail(std::string(kMissingAction));
  const std::string action = action_value->as_string();
  const json::Value* text_value = arguments.find("text");
  NUVEL_CO_TRY(answer, co_await run_element_checks(browser, session, object_id, action, text_value));
  if (Result<void> sent = co_await dispatch_input(browser, session, action, answer, arguments, text_value);
      !sent)
    co_return sent.error();
  co_return co_await release_element_objects(browser, session);
}

asio::awaitable<tools::ToolOutcome> browser_action(RunningBrowser& browser, std::string turn_id,
                                                   const json::Value& arguments) {
  NUVEL_CO_TRY(tab, select_tab(browser, arguments));
  Result<void> acted = co_await perform_action(browser, turn_id, tab, arguments);
  browser.snapshot.reset();
  tools::ToolOutcome observed = co_await observe_tab(browser, std::move(turn_id), tab, std::nullopt, false);

  if (acted && observed) {
    json::Value result = std::move(*observed);
    result.as_object()["data"].set("action_dispatched", true);
    co_return result;
  }
  json::Value result = json::Object{};
  result.set("ok", false);
  result.set("error", acted ? std::string(kUnobservedAfterInput) : acted.error().message);
  if (observed) {
    result.set("data", observed->member_or_null("data"));
  } else {
    json::Value data = json::Object{};
    data.set("status", "unverified");
    data.set("observation_error", observed.error().message);
    result.set("data", std::move(data));
  }
  co_return result;
}

}  // namespace nuvel::runtime::browser
