// The assistant's browser through the real program: the test backend scripts the voice socket and serves
// the fixture pages on 127.0.0.1, the development build's browser switches start Debian's chromium
// headless (the tests run as root, where its sandbox cannot run) with the fixture's host name mapped to the
// loopback server and every other name unresolvable, and the consent prompt is the scripted stand-in for
// zenity, answering yes. The browser's faults come from the stand-in browser of testing/browser. Profile
// folders are looked for in the runtime's own temporary folder, and what chromium leaves behind in it and in
// the home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "testing/build_paths.hpp"
#include "voice_session_fixture.hpp"

namespace nuvel::e2e {
namespace {

constexpr std::string_view kChromium = "/usr/bin/chromium";
// A made-up name under .test, which is reserved for testing, so it works just through the host
// rules given to the browser.
constexpr std::string_view kFixtureHost = "forms.nuvel-fixture.test";

// The page answers each action with a text that an observation can find. The name field's input
// event changes "Hello, nobody" to "Hello, Ada", the select's change event rewrites the colour
// line, and the click turns the heading into "Form sent". The last two buttons are there to be
// refused: one is disabled and the other lies under a white layer that fills its container.
constexpr std::string_view kFormPage = R"(<!doctype html>
<html><head><title>Nuvel form</title></head><body>
<h1 id="heading">Sign-up form</h1>
<label for="name">Your name</label> <input id="name" type="text">
<p id="echo">Hello, nobody</p>
<label for="colour">Colour</label>
<select id="colour"><option value="red">Red</option><option value="green">Green</option></select>
<p id="chosen">Colour: red</p>
<label for="secret">Secret</label> <input id="secret" type="password">
<button id="send" onclick="document.getElementById('heading').textContent = 'Form sent'">Send form</button>
<button disabled>Disabled button</button>
<div style="position: relative"><button>Covered button</button>
<div style="position: absolute; inset: 0; background: white"></div></div>
<script>
document.getElementById('name').addEventListener('input', e => {
  document.getElementById('echo').textContent = 'Hello, ' + e.target.value;
});
document.getElementById('colour').addEventListener('change', e => {
  document.getElementById('chosen').textContent = 'Colour: ' + e.target.value;
});
</script>
</body></html>)";

// Returns a reference into the result, or to a shared empty object when there is no "data", so
// lookups can be chained without checks. The result has to outlive the reference.
const json::Value& data_of(const json::Value& result) {
  static const json::Value kNone = json::Object{};
  const json::Value* data = result.find("data");
  return data ? *data : kNone;
}

// The control of that name (a label of the same name is passed over).
const json::Value* element_named(const json::Value& result, std::string_view name) {
  // The pointer returned points into the result passed in, so a caller must keep that result in a
  // variable for as long as it uses the element.
  const json::Value* elements = data_of(result).find("elements");
  if (!elements || !elements->is_array()) return nullptr;
  for (const json::Value& element : elements->as_array()) {
    const std::string role = text_member(element, "role");
    if (text_member(element, "name") == name && element.find("element_id") && role != "LabelText")
      return &element;
  }
  return nullptr;
}

// Looks for a name that equals the text exactly, in elements of any role and with or without an
// element_id, because plain page text cannot be acted on but still shows what an action did.
bool lists_text(const json::Value& result, std::string_view name) {
  const json::Value* elements = data_of(result).find("elements");
  if (!elements || !elements->is_array()) return false;
  for (const json::Value& element : elements->as_array())
    if (text_member(element, "name") == name) return true;
  return false;
}

// "browser_action" on the element named `name` in an earlier call's result, naming the snapshot of that
// result or of `snapshot_from`.
std::function<std::string(const Received&)> act(std::string call_id, std::string from_call, std::string name,
                                                std::string action, std::optional<std::string> text = {},
                                                std::optional<std::string> snapshot_from = {}) {
  // The ids exist only once the browser has answered, so this returns a function that builds the
  // request from the messages received by the time it is called. Everything is captured by copy,
  // since the arguments are gone by then.
  return [=](const Received& received) {
    const json::Value from = result_of(received, from_call);
    // With snapshot_from the element comes from one result and the snapshot id from another, which
    // is how a test makes a stale request. Otherwise both come from the same result.
    const json::Value snapshot_result = result_of(received, snapshot_from.value_or(from_call));
    const json::Value* element = element_named(from, name);
    std::string arguments =
        R"({"tab_id":)" + json_text(text_member(data_of(from), "tab_id")) + R"(,"snapshot_id":)" +
        json_text(text_member(data_of(snapshot_result), "snapshot_id")) + R"(,"element_id":)" +
        json_text(element ? text_member(*element, "element_id") : "missing") + R"(,"action":)" +
        json_text(action) + (text ? R"(,"text":)" + json_text(*text) : "") + "}";
    return tool_request(call_id, "browser_action", arguments);
  };
}

class BrowserEndToEndTest : public VoiceSessionFixture {
 protected:
  // The base class goes first because temporary() builds on dir_. The variables have to be in
  // place before run_session starts the runtime, and a test can still add its own until then.
  void SetUp() override {
    VoiceSessionFixture::SetUp();
    fs::create_directories(temporary());
    environment_["TMPDIR"] = temporary().string();
    environment_["NUVEL_TEST_PROMPT"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/prompts/scripted_prompt.sh").string();
    environment_["SCRIPTED_PROMPT_ANSWER"] = "yes";
  }

  fs::path temporary() const { return *dir_ / "tmp"; }

  // Lists the folders directly under the temporary folder whose name has the browser profile
  // prefix. SetUp has created that folder; directory_iterator would throw if it were missing.
  std::vector<fs::path> profile_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary()))
      if (entry.path().filename().string().starts_with("nuvel-browser-")) found.push_back(entry.path());
    return found;
  }

  // Waits until no profile folder is left (their removal follows the browser's exit).
  bool profiles_gone(std::chrono::milliseconds within = 10s) const {
    // The folders are looked at before the clock, so an empty result counts even when the deadline
    // has just passed.
    const auto deadline = Clock::now() + within;
    while (!profile_folders().empty()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The configuration reply and the voice session are queued before the runtime starts, since it
  // may ask for them at once. Changes to environment_ made after this call come too late.
  void run_session(std::vector<VoiceStep> steps) {
    backend_->add_reply("GET", kConfigPath, config_reply(0, false, kNativeComputerUse));
    backend_->add_voice_session(kVoicePath, ready_then(std::move(steps)));
    start_runtime();
  }

  void use_fake_browser(std::string modes, std::string transport) {
    environment_["NUVEL_TEST_BROWSER"] =
        (fs::path(testing::build_paths::kSourceDir) / "testing/browser/fake_browser.py").string();
    environment_["NUVEL_TEST_BROWSER_TRANSPORT"] = transport;
    environment_["FAKE_BROWSER_MODES"] = std::move(modes);
    environment_["FAKE_BROWSER_LOG"] = (*dir_ / "fake-browser.log").string();
    environment_["FAKE_BROWSER_FOREIGN_PORT"] = std::to_string(backend_->port());
  }

  // Waits until the call's tool.result has reached the backend.
  bool result_arrived(const std::string& call_id, std::chrono::milliseconds within = 90s) const {
    // Looks at the first voice connection alone and returns false if the time runs out. The long
    // default leaves room for a whole chain of browser calls, as tests wait for the last result of
    // a turn.
    return backend_->wait_for_voice(
        [&](const std::vector<RecordedVoiceConnection>& connections) {
          return !connections.empty() && !result_of(connections[0].texts, call_id).is_null();
        },
        within);
  }

  // The port is the backend's own and is different from run to run, so the address is put together
  // here and compared later with the one the browser reports.
  std::string form_url() const {
    return "http://" + std::string(kFixtureHost) + ":" + std::to_string(backend_->port()) + "/form.html";
  }
};

TEST_F(BrowserEndToEndTest, AFormIsObservedFilledChosenSubmittedAndRefusedWhereTheUserMustAct) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "needs Debian's chromium";
  // A queued reply serves one request. The two browser_open calls of this test load the form
  // twice, so eight copies leave some to spare.
  for (int i = 0; i < 8; ++i) {
    testing::ScriptedReply page;
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    page.body = std::string(kFormPage);
    backend_->add_reply("GET", "/form.html", page);
  }
  environment_["NUVEL_TEST_BROWSER_HEADLESS"] = "1";
  // The second rule makes every other name fail to resolve. That keeps the browser off the network
  // and produces the navigation error expected in the second turn.
  environment_["NUVEL_TEST_BROWSER_HOST_RULES"] =
      "MAP " + std::string(kFixtureHost) + " 127.0.0.1, MAP * ~NOTFOUND";
  // Whatever the browser keeps must stay in its profile, out of the user's own folders.
  const fs::path home = *dir_ / "home";
  // The home folder starts empty, so that anything found in it at the end was left by the programs
  // of this test.
  fs::create_directories(home);
  environment_["HOME"] = home.string();
  // With no value set, the cache folder is by convention .cache under HOME, which the check at the
  // end covers.
  environment_["XDG_CACHE_HOME"] = std::nullopt;

  const std::string open_arguments = R"({"url":)" + json_text(form_url()) + "}";
  // Each tool request is followed by a receive(), so the next one is built after the answer to the
  // last has come. The calls form a chain: "fill" takes its ids from "open", "choose" from "fill",
  // and so on, because every answer brings a new snapshot. "stale" breaks the chain on purpose,
  // with an element from "covered" and the snapshot of "open".
  run_session(
      {receive(), receive(), send(tool_request("open", "browser_open", open_arguments, 60'000)), receive(),
       send_made(act("fill", "open", "Your name", "fill", "Ada")), receive(),
       send_made(act("choose", "fill", "Colour", "select", "green")), receive(),
       send(tool_request("look", "browser_observe", R"({"screenshot":true})")), receive(),
       send_made(act("send", "look", "Send form", "click")), receive(),
       send_made(act("secret", "send", "Secret", "fill", "hunter2")), receive(),
       send_made(act("disabled", "secret", "Disabled button", "click")), receive(),
       send_made(act("covered", "disabled", "Covered button", "click")), receive(),
       send_made(act("stale", "covered", "Send form", "click", std::nullopt, "open")), receive(),
       send(turn_message("turn.completed", R"("text":"Done","completionStatus":"completed")")),
       // The next turn: a navigation that fails closes the browser; a new one is opened.
       receive(),
       send(tool_request("nowhere", "browser_open", R"({"url":"http://missing.nuvel-fixture.test/"})")),
       receive(), send(tool_request("closed", "browser_observe", "{}")), receive(),
       send(tool_request("again", "browser_open", open_arguments, 60'000)), receive()});
  user("final fill in the form\n");
  // "stale" is the last call of the first turn, so once its result is there all the others are
  // too.
  ASSERT_TRUE(result_arrived("stale")) << log() << ::testing::PrintToString(texts());
  const Received first_turn = texts();

  // While the browser runs, its one profile folder is the owner's alone.
  const std::vector<fs::path> running = profile_folders();
  // Exactly one folder after eight calls also shows that the actions shared one browser.
  ASSERT_EQ(running.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(running[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const json::Value opened = result_of(first_turn, "open");
  ASSERT_EQ(*opened.find("ok"), json::Value(true)) << json::to_compact(opened);
  const json::Value& observed = data_of(opened);
  EXPECT_EQ(text_member(observed, "status"), "observed");
  EXPECT_EQ(text_member(observed, "url"), form_url());
  // 36 characters is the length of a UUID in text form: 32 digits and 4 hyphens.
  EXPECT_EQ(text_member(observed, "snapshot_id").size(), 36u);
  EXPECT_EQ(*observed.find("truncated"), json::Value(false));
  const json::Value* tabs = observed.find("tabs");
  ASSERT_TRUE(tabs && tabs->is_array());
  bool tab_listed = false;
  // One match is enough: the observed tab has to be among those listed, whatever other tabs there
  // are.
  for (const json::Value& tab : tabs->as_array())
    tab_listed |= text_member(tab, "tab_id") == text_member(observed, "tab_id");
  EXPECT_TRUE(tab_listed) << json::to_compact(*tabs);
  for (const std::string name :
       {"Your name", "Colour", "Secret", "Send form", "Disabled button", "Covered button"}) {
    const json::Value* element = element_named(opened, name);
    ASSERT_NE(element, nullptr) << name << " in " << json::to_compact(observed);
    EXPECT_EQ(text_member(*element, "element_id").front(), 'e') << name;
  }
  // The loop above has made sure that this element exists, so its pointer can be used without a
  // check.
  EXPECT_EQ(*element_named(opened, "Disabled button")->find("disabled"), json::Value(true));
  EXPECT_TRUE(lists_text(opened, "Hello, nobody"));

  const json::Value filled = result_of(first_turn, "fill");
  ASSERT_EQ(*filled.find("ok"), json::Value(true)) << json::to_compact(filled);
  EXPECT_EQ(*data_of(filled).find("action_dispatched"), json::Value(true));
  // This text is written by the page's input listener, so it shows that filling raised the event
  // and did not just set the value.
  EXPECT_TRUE(lists_text(filled, "Hello, Ada")) << json::to_compact(filled);
  const json::Value chosen = result_of(first_turn, "choose");
  ASSERT_EQ(*chosen.find("ok"), json::Value(true)) << json::to_compact(chosen);
  EXPECT_TRUE(lists_text(chosen, "Colour: green")) << json::to_compact(chosen);

  const json::Value looked = result_of(first_turn, "look");
  ASSERT_EQ(*looked.find("ok"), json::Value(true)) << text_member(looked, "error");
  EXPECT_TRUE(lists_text(looked, "Hello, Ada"));
  EXPECT_EQ(text_member(data_of(looked), "title"), "Nuvel form");
  const json::Value* image = data_of(looked).find("_nuvel_image");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(text_member(*image, "mime_type"), "image/jpeg");
  const std::string jpeg = text_member(*image, "base64");
  // A JPEG file begins with the bytes FF D8 FF, which are "/9j/" in Base64.
  EXPECT_TRUE(jpeg.starts_with("/9j/")) << jpeg.substr(0, 16);
  // The limit applies to the Base64 text; 1,800,000 characters carry about 1,350,000 bytes of
  // image.
  EXPECT_LE(jpeg.size(), 1'800'000u);

  const json::Value sent = result_of(first_turn, "send");
  ASSERT_EQ(*sent.find("ok"), json::Value(true)) << json::to_compact(sent);
  EXPECT_TRUE(lists_text(sent, "Form sent")) << json::to_compact(sent);
  // An action must bring a snapshot id of its own, otherwise an id from before the click would
  // still pass as current.
  EXPECT_NE(text_member(data_of(sent), "snapshot_id"), text_member(data_of(looked), "snapshot_id"));

  // Each refusal has its own reason, and the text is compared in full: the password field needs
  // the user, the disabled and the covered button cannot be clicked, and the old snapshot id is
  // turned down although its element is still on the page.
  const struct {
    std::string call;
    std::string error;
  } refusals[] = {{"secret", "Password and file controls require the user."},
                  {"disabled", "Element is disabled."},
                  {"covered", "Element is hidden or covered. Observe the page again."},
                  {"stale", "Browser snapshot is stale. Observe again."}};
  for (const auto& refusal : refusals) {
    const json::Value result = result_of(first_turn, refusal.call);
    EXPECT_EQ(*result.find("ok"), json::Value(false)) << refusal.call;
    EXPECT_EQ(text_member(result, "error"), refusal.error) << refusal.call;
    // A refused action still brings a fresh observation, and keeps the browser.
    EXPECT_EQ(text_member(data_of(result), "status"), "observed") << refusal.call;
  }
  // The refused text must not turn up in the observation that comes with the refusal.
  EXPECT_FALSE(lists_text(result_of(first_turn, "secret"), "hunter2"));

  // The next phrase comes once the first turn has ended: heard while it still runs, it would start no turn.
  ASSERT_TRUE(event_where([](const json::Value& e) { return type_of(e) == "turn_completed"; })) << log();
  // This phrase starts the second turn, whose steps wait in the script behind the receive() that
  // follows turn.completed.
  user("final once more\n");
  ASSERT_TRUE(result_arrived("again")) << log();
  const Received all = texts();
  const json::Value nowhere = result_of(all, "nowhere");
  // rfind from position 0 tests the beginning alone, so the browser may add more after its error
  // name.
  EXPECT_EQ(text_member(nowhere, "error").rfind("Navigation failed: net::ERR_NAME_NOT_RESOLVED", 0), 0u)
      << json::to_compact(nowhere);
  // The failed navigation has closed the browser, so an observation finds none and must ask for
  // browser_open instead of starting one itself.
  EXPECT_EQ(text_member(result_of(all, "closed"), "error"), "Use browser_open to start Nuvel's browser.");
  const json::Value again = result_of(all, "again");
  ASSERT_EQ(*again.find("ok"), json::Value(true)) << json::to_compact(again);
  // The failed call's browser is gone with its folder; the new one has a folder of its own.
  const std::vector<fs::path> second = profile_folders();
  // A count of one means that the first browser's folder was removed, and the different name below
  // that it was not simply used again.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], running[0]);

  // Ending the session resets the tools, which closes the browser.
  send_command(command_line(2, R"({"type":"stop_session"})"));
  EXPECT_TRUE(profiles_gone()) << ::testing::PrintToString(profile_folders());
  // The runtime is stopped before the folders are searched, so nothing it is still writing or
  // clearing away can blur the result.
  shut_down();

  // Nothing of the two browsers outlived their profiles: no temporary files, crash database or caches.
  std::vector<std::string> left;
  // The search goes through all levels and also lists folders, so even an empty one left behind
  // fails the test.
  for (const fs::path& folder : {home, temporary()})
    for (const auto& entry : fs::recursive_directory_iterator(folder)) left.push_back(entry.path().string());
  // This folder lies outside the two that were searched, so it needs a check of its own.
  EXPECT_FALSE(fs::exists(*dir_ / "config" / "chromium"));
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(BrowserEndToEndTest, ABrowserThatFailsAtItsPortLeavesNoProfileFolder) {
  // Five modes for the five calls below, in the same order: the first start plays port_zero, the
  // second exit, and so on. A call that started the browser twice would shift all the later ones.
  use_fake_browser("port_zero exit foreign close_frame not_json", "port");
  std::vector<VoiceStep> steps = {receive(), receive()};
  const std::vector<std::string> calls = {"port-zero", "exit", "foreign", "close-frame", "not-json"};
  // The receive() after each request holds the next one back until the failure has been reported,
  // so the starts cannot overlap or change places.
  for (const std::string& call : calls) {
    steps.push_back(send(tool_request(call, "browser_open", R"({"url":"https://example.org/"})")));
    steps.push_back(receive());
  }
  run_session(std::move(steps));
  user("final open it\n");
  // The calls run one after the other, so the last result means that all five are in.
  ASSERT_TRUE(result_arrived("not-json")) << log();
  const Received all = texts();
  EXPECT_EQ(text_member(result_of(all, "port-zero"), "error"), "Invalid browser port");
  EXPECT_EQ(text_member(result_of(all, "exit"), "error"), "Browser exited before control became available.");
  EXPECT_EQ(text_member(result_of(all, "foreign"), "error"),
            "Browser endpoint does not belong to the started browser.");
  EXPECT_EQ(text_member(result_of(all, "close-frame"), "error"), "The controlled browser was closed.");
  const std::string not_json = text_member(result_of(all, "not-json"), "error");
  EXPECT_NE(not_json.find(" at line 1 column "), std::string::npos) << not_json;
  EXPECT_TRUE(profiles_gone());
  const std::string starts = read_file(*dir_ / "fake-browser.log");
  // The log has one line for each start, so 5 shows that every call started a browser once and
  // none was tried again.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 5) << starts;
  shut_down();
}

TEST_F(BrowserEndToEndTest, ABrowserThatFailsOnItsPipeLeavesNoProfileFolder) {
  // Over a pipe there is no port to read or to connect to, so the port faults do not apply and two
  // modes remain.
  use_fake_browser("exit pipe_not_json", "pipe");
  run_session({receive(), receive(),
               send(tool_request("exit", "browser_open", R"({"url":"https://example.org/"})")), receive(),
               send(tool_request("not-json", "browser_open", R"({"url":"https://example.org/"})")),
               receive()});
  user("final open it twice\n");
  ASSERT_TRUE(result_arrived("not-json")) << log();
  const Received all = texts();
  // The same early exit gives another message than with a port: here it is noticed as the pipe
  // closing, not while waiting for a port to appear.
  EXPECT_EQ(text_member(result_of(all, "exit"), "error"),
            "The browser connection closed; no action was replayed.");
  const std::string not_json = text_member(result_of(all, "not-json"), "error");
  EXPECT_NE(not_json.find(" at line 1 column "), std::string::npos) << not_json;
  // Checked while the runtime is still running, so the removal must come from the failed call
  // itself and not from the shutdown.
  EXPECT_TRUE(profiles_gone());
  shut_down();
}

}  // namespace
}  // namespace nuvel::e2e
