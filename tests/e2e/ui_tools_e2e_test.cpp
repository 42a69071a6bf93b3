// The native UI tools through the real program: the test backend's scripted voice socket asks for
// "ui_inspect", "ui_action" and "ui_batch" on a real accessible window (testing/ui_app/accessible_form.cpp)
// under the private display and accessibility bus, served by the real nuvel-ui-worker; the worker's faults
// come from the scripted stand-in worker (testing/ui_worker/scripted_ui_worker.sh) through the development
// build's UI worker switch. The consent prompt is the scripted stand-in for zenity, answering yes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

constexpr std::string_view kStale = "The UI snapshot is stale. Inspect the UI again.";
constexpr std::string_view kInspectFirst = "Inspect the UI before acting on an element.";
constexpr std::string_view kObservationTimedOut =
    "Follow-up screen observation failed: screen capture timed out";

// The inspection data a result carries: its own (ui_inspect) or its follow-up's (under "ui").
const json::Value* inspection_of(const json::Value& result) {
  const json::Value* data = result.find("data");
  if (!data) return nullptr;
  const json::Value* ui = data->find("ui");
  return ui ? ui : data;
}

std::string snapshot_of(const json::Value& result) {
  const json::Value* inspection = inspection_of(result);
  return inspection ? text_member(*inspection, "snapshot_id") : std::string();
}

const json::Value* element_named(const json::Value& result, std::string_view name) {
  const json::Value* inspection = inspection_of(result);
  const json::Value* elements = inspection ? inspection->find("elements") : nullptr;
  if (!elements || !elements->is_array()) return nullptr;
  for (const json::Value& element : elements->as_array())
    if (text_member(element, "name") == name) return &element;
  return nullptr;
}

std::string element_id(const json::Value& result, std::string_view name) {
  const json::Value* element = element_named(result, name);
  return element ? text_member(*element, "element_id") : "missing-" + std::string(name);
}

// {"action", "element_id"[, "text"]} for the element of that name in an earlier call's result.
std::string act_fields(const json::Value& result, std::string_view name, std::string_view action,
                       std::optional<std::string_view> text = std::nullopt) {
  return R"({"action":)" + json_text(action) + R"(,"element_id":)" + json_text(element_id(result, name)) +
         (text ? R"(,"text":)" + json_text(*text) : std::string()) + "}";
}

// "ui_action" on an element of an earlier call's result, naming that result's snapshot or `snapshot`.
std::function<std::string(const Received&)> ui_action(std::string call_id, std::string from_call,
                                                      std::string name, std::string action,
                                                      std::optional<std::string> text = {},
                                                      std::optional<std::string> snapshot_from = {}) {
  return [=](const Received& received) {
    const json::Value from = result_of(received, from_call);
    const std::string snapshot = snapshot_of(result_of(received, snapshot_from.value_or(from_call)));
    std::string arguments = act_fields(from, name, action, text);
    arguments.insert(1, R"("snapshot_id":)" + json_text(snapshot) + ",");
    return tool_request(call_id, "ui_action", arguments);
  };
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The UI workers running now whose environment holds `marker`, a variable this test gave its runtime (which
// its children inherit): other tests' workers may be running beside them.
std::vector<pid_t> ui_workers_with(const std::string& marker) {
  std::vector<pid_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command;
    std::getline(std::ifstream(entry.path() / "comm"), command);
    if (command != "nuvel-ui-worker") continue;
    std::ifstream environ(entry.path() / "environ");
    const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (variables.find(marker + '\0') != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class UiToolsEndToEndTest : public VoiceSessionFixture {
 protected:
  void SetUp() override {
    VoiceSessionFixture::SetUp();
    environment_["NUVEL_TEST_PROMPT"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh").string();
    environment_["SCRIPTED_PROMPT_ANSWER"] = "yes";
  }

  static std::string missing_services() {
    if (!std::getenv("NUVEL_TEST_XVFB") || !std::getenv("NUVEL_TEST_ACCESSIBILITY"))
      return "needs the private display and accessibility bus of scripts/with-test-services.sh";
    return {};
  }

  // Starts the accessible window from `program` (the built one, or a copy under another name) and waits
  // until its controls are on the accessibility bus; the window id text.
  std::string open_form(const fs::path& program) {
    testing::ChildOptions options;
    options.program = program;
    options.environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    auto started = testing::ChildProcess::start(options);
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return {};
    forms_.push_back(std::move(*started));
    const std::optional<std::string> line = forms_.back().read_line(kTimeout);
    EXPECT_TRUE(line && line->starts_with("window 0x")) << line.value_or("(no line)");
    if (!line || !line->starts_with("window ")) return {};
    const std::string window = line->substr(7);
    wait_until_accessible(window);
    return window;
  }

  // Asks nuvel-ui-worker itself, over its line protocol, until the window's controls matching `query` are
  // listed: the toolkit registers them on the bus a moment after the window shows.
  void wait_until_accessible(const std::string& window, const std::string& query = "Press me") {
    testing::ChildOptions options;
    options.program = testing::build_paths::kUiWorkerProgram;
    auto worker = testing::ChildProcess::start(options);
    ASSERT_TRUE(worker) << worker.error().message;
    ASSERT_EQ(worker->read_line(kTimeout), std::optional<std::string>("{\"ready\":true}\r"));
    const auto deadline = Clock::now() + kTimeout;
    std::string last;
    for (int attempt = 0; Clock::now() < deadline; ++attempt) {
      const std::string id = "probe-" + std::to_string(attempt);
      ASSERT_TRUE(worker->write_stdin(R"({"id":")" + id +
                                      R"(","request":{"operation":"inspect","window_id":")" + window +
                                      R"(","query":)" + json_text(query) + "}}\n"));
      const std::optional<std::string> answer = worker->read_line(kTimeout);
      ASSERT_TRUE(answer);
      last = *answer;
      const json::Value response = parsed(*answer);
      EXPECT_EQ(text_member(response, "id"), id);
      const json::Value* result = response.find("result");
      const json::Value* elements =
          result && result->find("data") ? result->find("data")->find("elements") : nullptr;
      if (elements && elements->is_array() && !elements->as_array().empty()) return;
      // The window was found on the bus, and its owner is one the worker refuses.
      if (result && text_member(*result, "error") == "Nuvel and approval windows cannot be controlled.")
        return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the window's controls never reached the accessibility bus: " << last;
  }

  // Starts a GTK program (a dialog of Debian's zenity, under the name `program`) and waits until its
  // controls matching `query` are on the accessibility bus, or until the worker refuses its window; the
  // window id text.
  std::string open_gtk_dialog(const fs::path& program, std::vector<std::string> arguments,
                              const std::string& query) {
    testing::ChildOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment["GDK_BACKEND"] = "x11";
    options.environment["NO_AT_BRIDGE"] = std::nullopt;
    auto started = testing::ChildProcess::start(options);
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return {};
    dialogs_.push_back(std::move(*started));
    // xdotool waits for the window itself (--sync) and prints its id in decimal. It ends without one on an
    // X error, as when a window of a test beside this one goes away while it reads the tree, so it is asked
    // again until the dialog's window is there.
    testing::ChildOptions search;
    search.program = "/usr/bin/xdotool";
    search.arguments = {"search", "--sync", "--onlyvisible", "--pid", std::to_string(dialogs_.back().pid())};
    search.capture_stderr = true;
    std::optional<std::string> line;
    std::string said;
    for (const auto deadline = Clock::now() + kTimeout;
         (!line || line->empty()) && Clock::now() < deadline;) {
      auto searching = testing::ChildProcess::start(search);
      EXPECT_TRUE(searching) << searching.error().message;
      if (!searching) return {};
      line = searching->read_line(kTimeout);
      if (!line && searching->stdout_stop() == testing::ReadStop::end_of_stream)
        said = searching->read_stderr_to_end(kTimeout).value_or("");
    }
    EXPECT_TRUE(line && !line->empty()) << program << " showed no window: " << said;
    if (!line || line->empty()) return {};
    std::ostringstream window;
    window << "0x" << std::hex << std::uppercase << std::stoull(*line);
    wait_until_accessible(window.str(), query);
    return window.str();
  }

  // Every line the form reported so far, waiting up to `how_long` for more.
  std::vector<std::string> form_lines(std::chrono::milliseconds how_long) {
    while (auto line = forms_.front().read_line(how_long)) reported_.push_back(*line);
    return reported_;
  }

  void run_session(std::vector<VoiceStep> steps) {
    backend_->add_reply("GET", kConfigPath, config_reply(0, false, kNativeComputerUse));
    backend_->add_voice_session(kVoicePath, ready_then(std::move(steps)));
    start_runtime();
  }

  std::vector<testing::ChildProcess> forms_;
  std::vector<testing::ChildProcess> dialogs_;
  std::vector<std::string> reported_;
};

constexpr char kZenity[] = "/usr/bin/zenity";
constexpr std::string_view kNotControllable = "Nuvel and approval windows cannot be controlled.";
constexpr std::string_view kBusUnavailable = "The accessibility bus is not available.";

TEST_F(UiToolsEndToEndTest, AnInspectedWindowIsReadAndDrivenThroughItsControls) {
  if (auto reason = missing_services(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string window = open_form(testing::build_paths::kAccessibleFormProgram);
  ASSERT_FALSE(window.empty());

  const auto batch = [](const Received& received) {
    const json::Value typed = result_of(received, "type");
    return tool_request("batch", "ui_batch",
                        R"({"snapshot_id":)" + json_text(snapshot_of(typed)) + R"(,"actions":[)" +
                            act_fields(typed, "Name", "set_value", "batch") + "," +
                            act_fields(typed, "Remember me", "toggle") + "," +
                            act_fields(typed, "Remember me", "invoke") + "," +
                            act_fields(typed, "Name", "set_value", "never") + "]}");
  };
  run_session(
      {receive(), receive(),
       send(tool_request("inspect", "ui_inspect", R"({"window_id":")" + window + R"("})")), receive(),
       send_made(ui_action("press", "inspect", "Press me", "invoke")), receive(),
       send_made(ui_action("type", "press", "Name", "set_value", "hello")), receive(), send_made(batch),
       receive(), send(turn_message("turn.completed", R"("text":"Done","completionStatus":"completed")")),
       // The next turn: first the last snapshot of the turn before, then, after a new inspection,
       // the first inspection's snapshot.
       receive(), send_made(ui_action("later", "batch", "Press me", "invoke")), receive(),
       send(tool_request("again", "ui_inspect", R"({"window_id":")" + window + R"("})")), receive(),
       send_made(ui_action("stale", "again", "Press me", "invoke", std::nullopt, "inspect")), receive()});
  user("final fill in the form\n");
  ASSERT_TRUE(received(7, 0)) << log();
  // The second request is spoken once the first turn is over: said while it still runs, it would be heard
  // inside that turn and start none of its own.
  ASSERT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; })) << log();
  user("final press it again\n");
  ASSERT_TRUE(received(11, 0)) << log();
  const Received all = texts();

  const json::Value inspected = result_of(all, "inspect");
  ASSERT_EQ(*inspected.find("ok"), json::Value(true)) << json::to_compact(inspected);
  const json::Value& data = *inspected.find("data");
  EXPECT_EQ(text_member(data, "window_id"), window);
  EXPECT_EQ(*data.find("pid"), json::Value(static_cast<std::uint64_t>(forms_.front().pid())));
  EXPECT_EQ(text_member(data, "snapshot_id").size(), 36u);
  EXPECT_EQ(text_member(data, "status"), "observed");
  EXPECT_EQ(element_named(inspected, "Secret"), nullptr) << "no password field is listed";
  const struct {
    std::string name;
    std::string control_type;
    std::string actions;
  } controls[] = {{"Press me", "ControlType.Button", R"(["focus","invoke"])"},
                  {"Name", "ControlType.Edit", R"(["focus","set_value"])"},
                  {"Remember me", "ControlType.CheckBox", R"(["focus","toggle"])"}};
  for (const auto& c : controls) {
    const json::Value* element = element_named(inspected, c.name);
    ASSERT_NE(element, nullptr) << c.name << " in " << json::to_compact(data);
    EXPECT_EQ(text_member(*element, "control_type"), c.control_type) << c.name;
    EXPECT_EQ(json::to_compact(*element->find("actions")), c.actions) << c.name;
    EXPECT_EQ(*element->find("enabled"), json::Value(true)) << c.name;
    const std::string id = text_member(*element, "element_id");
    EXPECT_EQ(id.find(std::to_string(forms_.front().pid()) + "."), 0u) << id;
    const json::Value* bounds = element->find("bounds");
    ASSERT_TRUE(bounds && bounds->is_array() && bounds->as_array().size() == 4) << c.name;
  }

  const json::Value pressed = result_of(all, "press");
  EXPECT_EQ(*pressed.find("ok"), json::Value(true)) << json::to_compact(pressed);
  EXPECT_EQ(text_member(*pressed.find("data"), "status"), "accepted_unverified");
  EXPECT_EQ(text_member(*pressed.find("data"), "effect"), "dispatched");
  EXPECT_EQ(snapshot_of(pressed).size(), 36u) << "the follow-up inspection is reported under ui";
  // Each action's result carries the follow-up screen observation's keys. On a loaded machine the capture may
  // miss the capture thread's reply deadline, and the runtime then logs it and answers without them: each
  // result without the keys needs such a line, and one at least must have them.
  const std::string runtime_log = log();
  std::size_t timed_out = 0;
  for (std::size_t at = runtime_log.find(kObservationTimedOut); at != std::string::npos;
       at = runtime_log.find(kObservationTimedOut, at + 1))
    ++timed_out;
  std::size_t observed = 0;
  for (const char* id : {"press", "type", "batch"})
    if (result_of(all, id).find("data")->find("observation_id") != nullptr) ++observed;
  EXPECT_GE(observed, 1u) << runtime_log;
  EXPECT_GE(observed + timed_out, 3u) << runtime_log;

  const json::Value typed = result_of(all, "type");
  EXPECT_EQ(*typed.find("ok"), json::Value(true)) << json::to_compact(typed);

  const json::Value batched = result_of(all, "batch");
  EXPECT_EQ(*batched.find("ok"), json::Value(false)) << json::to_compact(batched);
  EXPECT_EQ(text_member(batched, "error"), "The element does not support that action.");
  const json::Value& partial = *batched.find("data");
  EXPECT_EQ(text_member(partial, "status"), "partial_failure");
  EXPECT_EQ(text_member(partial, "effect"), "dispatched");
  EXPECT_EQ(*partial.find("completed"), json::Value(2));
  EXPECT_EQ(*partial.find("failed_index"), json::Value(2));
  EXPECT_NE(partial.find("ui"), nullptr) << "a stopped batch is inspected again too";

  EXPECT_EQ(*result_of(all, "again").find("ok"), json::Value(true));
  EXPECT_EQ(text_member(result_of(all, "stale"), "error"), kStale);
  const std::string later = text_member(result_of(all, "later"), "error");
  EXPECT_TRUE(later == kStale || later == kInspectFirst) << later;

  // What the application saw, in order: the press, the typed text, the batch's text and toggle, and
  // nothing of the batch after its failed step nor of the refused calls.
  const std::vector<std::string> lines = form_lines(500ms);
  std::vector<std::string> wanted = {"pressed", "text hello", "text batch", "checked 1"};
  std::size_t next = 0;
  for (const std::string& line : lines) {
    EXPECT_NE(line, "text never");
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  EXPECT_EQ(next, wanted.size()) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pressed"), 1) << ::testing::PrintToString(lines);
  shut_down();
}

TEST_F(UiToolsEndToEndTest, WindowsOfTheCompanionAndOfApprovalHostsAreRefused) {
  if (auto reason = missing_services(); !reason.empty()) GTEST_SKIP() << reason;
  // The same window, from programs named as the companion's own and as the confirmation prompt.
  std::map<std::string, std::string> windows;
  for (const std::string name : {"nuvel-form", "zenity"}) {
    const fs::path copy = *dir_ / "bin" / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(testing::build_paths::kAccessibleFormProgram, copy);
    windows[name] = open_form(copy);
    ASSERT_FALSE(windows[name].empty()) << name;
  }
  run_session({receive(), receive(),
               send(tool_request("own", "ui_inspect", R"({"window_id":")" + windows["nuvel-form"] + R"("})")),
               send(tool_request("prompt", "ui_inspect", R"({"window_id":")" + windows["zenity"] + R"("})")),
               receive(), receive()});
  user("final look at yourself\n");
  ASSERT_TRUE(received(5, 0)) << log();
  for (const std::string call : {"own", "prompt"}) {
    const json::Value result = result_of(texts(), call);
    EXPECT_EQ(*result.find("ok"), json::Value(false)) << json::to_compact(result);
    EXPECT_EQ(text_member(result, "error"), "Nuvel and approval windows cannot be controlled.") << call;
  }
  shut_down();
}

// GTK answers the library's GetItems, whose handling once hung the worker on every GTK window; the same
// program under the approval prompt's own name is refused before its tree is read.
TEST_F(UiToolsEndToEndTest, GtkDialogsAreReadAndDrivenAndTheApprovalPromptIsRefused) {
  if (auto reason = missing_services(); !reason.empty()) GTEST_SKIP() << reason;
  if (!fs::exists(kZenity)) GTEST_SKIP() << "needs zenity (scripts/packages.txt)";
  const fs::path dialog = *dir_ / "bin" / "gtk-dialog";
  fs::create_directories(dialog.parent_path());
  fs::copy_file(kZenity, dialog);
  const std::string form = open_gtk_dialog(
      dialog, {"--forms", "--title=Details", "--text=Details", "--add-entry=Full name"}, "OK");
  ASSERT_FALSE(form.empty());
  const std::string question = open_gtk_dialog(kZenity, {"--question", "--text=Allow this action?"}, "Yes");
  ASSERT_FALSE(question.empty());

  // The prompt first: every inspection empties the held snapshot, and the press acts on the form's.
  run_session({receive(), receive(),
               send(tool_request("prompt", "ui_inspect", R"({"window_id":")" + question + R"("})")),
               receive(), send(tool_request("form", "ui_inspect", R"({"window_id":")" + form + R"("})")),
               receive(), send_made(ui_action("ok", "form", "OK", "invoke")), receive()});
  user("final fill in the dialog\n");
  ASSERT_TRUE(received(6, 0)) << log();
  const Received all = texts();

  const json::Value inspected = result_of(all, "form");
  ASSERT_EQ(*inspected.find("ok"), json::Value(true)) << json::to_compact(inspected);
  EXPECT_EQ(*inspected.find("data")->find("pid"), json::Value(static_cast<std::uint64_t>(dialogs_[0].pid())));
  for (const char* name : {"OK", "Cancel"}) {
    const json::Value* button = element_named(inspected, name);
    ASSERT_NE(button, nullptr) << name << " in " << json::to_compact(inspected);
    EXPECT_EQ(text_member(*button, "control_type"), "ControlType.Button") << name;
    EXPECT_EQ(json::to_compact(*button->find("actions")), R"(["focus","invoke"])") << name;
  }
  EXPECT_NE(element_named(inspected, "Full name"), nullptr) << json::to_compact(inspected);

  const json::Value refused = result_of(all, "prompt");
  EXPECT_EQ(*refused.find("ok"), json::Value(false)) << json::to_compact(refused);
  EXPECT_EQ(text_member(refused, "error"), kNotControllable);

  const json::Value pressed = result_of(all, "ok");
  EXPECT_EQ(*pressed.find("ok"), json::Value(true)) << json::to_compact(pressed);
  // The form's OK ends it with status 0; the question was never answered and still waits.
  EXPECT_EQ(dialogs_[0].wait_exit(kTimeout), testing::ExitStatus::exited(0));
  EXPECT_EQ(dialogs_[1].wait_exit(0ms), std::nullopt);
  shut_down();
}

// Without an accessibility bus the worker says so, and goes on answering, rather than being ended by the
// accessibility library's own fatal error.
TEST_F(UiToolsEndToEndTest, WithoutAnAccessibilityBusTheWorkerSaysSoAndStays) {
  if (auto reason = missing_services(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string window = open_form(testing::build_paths::kAccessibleFormProgram);
  ASSERT_FALSE(window.empty());
  const std::string inspect_request = R"({"id":"1","request":{"operation":"inspect","window_id":")" + window +
                                      R"(","query":null}})"
                                      "\n";
  const std::string no_bus = "unix:path=" + (*dir_ / "no-bus").string();
  const struct {
    std::string name;
    std::map<std::string, std::optional<std::string>> environment;
  } cases[] = {
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", no_bus}, {"AT_SPI_BUS_ADDRESS", std::nullopt}}},
      {"an accessibility bus address that leads nowhere", {{"AT_SPI_BUS_ADDRESS", no_bus}}},
  };
  for (const auto& c : cases) {
    testing::ChildOptions options;
    options.program = testing::build_paths::kUiWorkerProgram;
    options.environment = c.environment;
    auto worker = testing::ChildProcess::start(options);
    ASSERT_TRUE(worker) << worker.error().message;
    ASSERT_EQ(worker->read_line(kTimeout), std::optional<std::string>("{\"ready\":true}\r")) << c.name;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_TRUE(worker->write_stdin(inspect_request)) << c.name;
      const std::optional<std::string> answer = worker->read_line(kTimeout);
      ASSERT_TRUE(answer) << c.name << ": the worker ended";
      const json::Value response = parsed(*answer);
      const json::Value* result = response.find("result");
      ASSERT_NE(result, nullptr) << *answer;
      EXPECT_EQ(text_member(*result, "error"), kBusUnavailable) << c.name << ": " << *answer;
    }
    worker->close_stdin();
    EXPECT_EQ(worker->wait_exit(kTimeout), testing::ExitStatus::exited(0)) << c.name;
  }

  // Through the runtime: the text reaches the assistant, and the retry is answered the same way.
  environment_["DBUS_SESSION_BUS_ADDRESS"] = no_bus;
  environment_["AT_SPI_BUS_ADDRESS"] = std::nullopt;
  run_session({receive(), receive(),
               send(tool_request("first", "ui_inspect", R"({"window_id":")" + window + R"("})")), receive(),
               send(tool_request("again", "ui_inspect", R"({"window_id":")" + window + R"("})")), receive()});
  user("final look at the form\n");
  ASSERT_TRUE(received(5, 0)) << log();
  for (const std::string call : {"first", "again"}) {
    const json::Value result = result_of(texts(), call);
    EXPECT_EQ(*result.find("ok"), json::Value(false)) << json::to_compact(result);
    EXPECT_EQ(text_member(result, "error"), kBusUnavailable) << call;
  }
  shut_down();
}

// A launcher that is there but slow to answer a new client, as a busy one on a loaded machine is, is no
// missing bus: the worker waits for it past one bus call's time-out (2 s) and finds the bus through it. The
// launcher is a stand-in on a private session bus, handing out the shared accessibility bus, so that
// stopping it stops no other test's launcher.
TEST_F(UiToolsEndToEndTest, ALauncherSlowToAnswerIsWaitedForRatherThanTakenForNoBus) {
  if (auto reason = missing_services(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string window = open_form(testing::build_paths::kAccessibleFormProgram);
  ASSERT_FALSE(window.empty());

  testing::ChildOptions ask;
  ask.program = "/usr/bin/dbus-send";
  ask.arguments = {"--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
                   "org.a11y.Bus.GetAddress"};
  auto asked = testing::ChildProcess::start(ask);
  ASSERT_TRUE(asked) << asked.error().message;
  // The literal reply is the address alone, indented and without a line end.
  std::string bus = asked->read_to_end(kTimeout).value_or("");
  bus.erase(0, bus.find_first_not_of(" \n"));
  bus.erase(bus.find_last_not_of(" \n") + 1);
  ASSERT_TRUE(bus.starts_with("unix:")) << bus;

  testing::ChildOptions daemon;
  daemon.program = "/usr/bin/dbus-daemon";
  daemon.arguments = {"--session", "--nofork", "--nopidfile",
                      "--address=unix:path=" + (*dir_ / "session-bus").string(), "--print-address"};
  auto session = testing::ChildProcess::start(daemon);
  ASSERT_TRUE(session) << session.error().message;
  const std::string session_address = session->read_line(kTimeout).value_or("");
  ASSERT_TRUE(session_address.starts_with("unix:")) << session_address;

  testing::ChildOptions stand_in;
  stand_in.program = testing::build_paths::kStandInBusLauncherProgram;
  stand_in.arguments = {bus};
  stand_in.environment["DBUS_SESSION_BUS_ADDRESS"] = session_address;
  auto launcher = testing::ChildProcess::start(stand_in);
  ASSERT_TRUE(launcher) << launcher.error().message;
  ASSERT_EQ(launcher->read_line(kTimeout), std::optional<std::string>("ready"));

  testing::ChildOptions options;
  options.program = testing::build_paths::kUiWorkerProgram;
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = session_address;
  options.environment["AT_SPI_BUS_ADDRESS"] = std::nullopt;
  options.capture_stderr = true;
  auto worker = testing::ChildProcess::start(options);
  ASSERT_TRUE(worker) << worker.error().message;
  ASSERT_EQ(worker->read_line(kTimeout), std::optional<std::string>("{\"ready\":true}\r"));
  launcher->send_signal(SIGSTOP);
  ASSERT_TRUE(worker->write_stdin(R"({"id":"1","request":{"operation":"inspect","window_id":")" + window +
                                  R"(","query":"Press me"}})"
                                  "\n"));
  // Longer than one bus call's time-out in the worker (2 s), and short of its patience for finding the bus
  // (6 s) by more than the rest of the finding takes on a loaded machine.
  std::this_thread::sleep_for(2500ms);
  launcher->send_signal(SIGCONT);
  const std::optional<std::string> answer = worker->read_line(kTimeout);
  ASSERT_TRUE(answer) << "the worker ended";
  worker->close_stdin();
  EXPECT_EQ(worker->wait_exit(kTimeout), testing::ExitStatus::exited(0));
  const std::string reported = worker->read_stderr_to_end(kTimeout).value_or("");
  const json::Value response = parsed(*answer);
  const json::Value* result = response.find("result");
  ASSERT_NE(result, nullptr) << *answer;
  EXPECT_EQ(*result->find("ok"), json::Value(true)) << *answer << "\n" << reported;
  EXPECT_NE(element_named(*result, "Press me"), nullptr) << *answer;
}

// The real worker stopped mid-session (as a worker stuck inside the accessibility library is): its request
// ends at the deadline, the worker is ended, and the next request is served by a new one.
TEST_F(UiToolsEndToEndTest, AWorkerThatStopsAnsweringIsEndedAndReplaced) {
  if (auto reason = missing_services(); !reason.empty()) GTEST_SKIP() << reason;
  const std::string window = open_form(testing::build_paths::kAccessibleFormProgram);
  ASSERT_FALSE(window.empty());
  const std::string inspect_arguments = R"({"window_id":")" + window + R"(","query":"Press me"})";
  environment_["UI_WORKER_TEST_MARK"] = dir_->path().string();
  const std::string marker = "UI_WORKER_TEST_MARK=" + dir_->path().string();
  std::vector<pid_t> stopped;
  run_session({receive(), receive(), send(tool_request("first", "ui_inspect", inspect_arguments)), receive(),
               send_made([&](const Received&) {
                 stopped = ui_workers_with(marker);
                 for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
                 return tool_request("stalled", "ui_inspect", inspect_arguments);
               }),
               receive(), send(tool_request("fresh", "ui_inspect", inspect_arguments)), receive()});
  user("final look three times\n");
  ASSERT_TRUE(received(6, 0)) << log();
  const std::vector<pid_t> serving = ui_workers_with(marker);
  const Received all = texts();
  EXPECT_EQ(*result_of(all, "first").find("ok"), json::Value(true));
  EXPECT_EQ(text_member(result_of(all, "stalled"), "error"),
            "UI worker timed out. Input may have occurred; inspect again before continuing.");
  const json::Value fresh = result_of(all, "fresh");
  EXPECT_EQ(*fresh.find("ok"), json::Value(true)) << json::to_compact(fresh);
  ASSERT_EQ(stopped.size(), 1u) << "one worker served the first request";
  EXPECT_TRUE(process_gone(stopped[0])) << "the stopped worker " << stopped[0] << " was ended";
  ASSERT_EQ(serving.size(), 1u);
  EXPECT_NE(serving[0], stopped[0]);
  shut_down();
}

TEST_F(UiToolsEndToEndTest, WorkerFaultsEndTheirRequestAndTheNextRequestStartsAFreshWorker) {
  const fs::path worker_log = *dir_ / "worker.log";
  environment_["NUVEL_TEST_UI_WORKER"] =
      (fs::path(testing::build_paths::kSourceDir) / "testing/ui_worker/scripted_ui_worker.sh").string();
  environment_["SCRIPTED_UI_WORKER_LOG"] = worker_log.string();
  environment_["SCRIPTED_UI_WORKER_MODES"] = "wrong_id oversized exit hang answer";
  std::vector<VoiceStep> steps = {receive(), receive()};
  const std::vector<std::string> calls = {"wrong-id", "oversized", "exit", "hang", "fresh"};
  for (const std::string& call : calls)
    steps.push_back(send(tool_request(call, "ui_inspect", R"({"window_id":"0x1"})")));
  for (std::size_t i = 0; i < calls.size(); ++i) steps.push_back(receive());
  run_session(std::move(steps));
  user("final inspect five times\n");
  ASSERT_TRUE(received(3 + calls.size(), 0)) << log();

  const Received all = texts();
  EXPECT_EQ(text_member(result_of(all, "wrong-id"), "error"),
            "UI worker returned a stale or invalid response. Inspect again.");
  EXPECT_EQ(text_member(result_of(all, "oversized"), "error"),
            "UI worker closed or returned an oversized response. Inspect again.");
  EXPECT_EQ(text_member(result_of(all, "exit"), "error"),
            "UI worker closed or returned an oversized response. Inspect again.");
  EXPECT_EQ(text_member(result_of(all, "hang"), "error"),
            "UI worker timed out. Input may have occurred; inspect again before continuing.");
  EXPECT_EQ(*result_of(all, "fresh").find("ok"), json::Value(true));

  std::vector<pid_t> started;
  std::istringstream lines(read_file(worker_log));
  std::string word, mode;
  pid_t pid = 0;
  while (lines >> word >> pid >> mode) started.push_back(pid);
  ASSERT_EQ(started.size(), 5u) << "a new worker after each fault: " << read_file(worker_log);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(process_gone(started[i])) << calls[i] << " worker " << started[i];
  shut_down();
  EXPECT_TRUE(process_gone(started[4])) << "the session's end stops the last worker";
}

}  // namespace
}  // namespace nuvel::e2e
