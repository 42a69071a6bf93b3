// The browser tools' pure parts: the argument checks, the key events, the endpoint file, and the element
// list built from an accessibility tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/browser/ax_snapshot.hpp"
#include "agent/tools/browser/browser_launch.hpp"
#include "agent/tools/browser/tool_checks.hpp"
#include "support/json.hpp"

namespace nuvel::runtime::browser {
namespace {

// A text that does not parse fails the test but still gives a default Value, so the remaining rows
// of a table are run.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Gives success a text of its own, so that accepted and refused calls can share one expected
// column.
std::string error_of(const Result<void>& result) {
  return result ? std::string("(passes)") : result.error().message;
}

// The order shows where a call breaks more than one rule: the action call without snapshot_id
// lacks its action too, and the snapshot id is what gets reported.
TEST(BrowserToolChecksTest, ArgumentsAreCheckedInTheirFixedOrder) {
  // One character over the limit, and in the next line exactly at it, so that both sides of 2048
  // are covered.
  const std::string long_text(2049, 'x');
  const std::string fill_limit(2048, 'y');
  // The fields are std::string because two rows join their arguments at run time. A field given as
  // null is not the same as one left out: tab_id, query and screenshot may be missing but not
  // null. In the hexadecimal host 0xc0 is 192 and 0xa8 is 168, so it is the same private address
  // as in the dotted row and is refused with the same message.
  const struct {
    std::string name;
    std::string tool;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"unknown tool", "browser_close", "{}", "Unknown browser tool."},
      {"arguments not an object", "browser_open", "[]", "Invalid browser tool fields."},
      {"an extra field", "browser_observe", R"({"timeout":5})", "Invalid browser tool fields."},
      {"open without url", "browser_open", "{}",
       "url must contain 1\u2013"
       "4096 characters."},
      {"open of a file url", "browser_open", R"({"url":"file:///etc/passwd"})",
       "refusing to open a non-http(s) URL"},
      {"open of a private address", "browser_open", R"({"url":"http://192.168.1.10/"})",
       "refusing to open private or non-routable IP addresses"},
      {"open of localhost", "browser_open", R"({"url":"http://localhost:8080/"})",
       "refusing to open localhost URLs"},
      {"open of a public page", "browser_open", R"({"url":"https://example.org/a?b=c"})", "(passes)"},
      {"open of a page read as a browser reads it", "browser_open",
       R"({"url":"https://m\u00fcnchen.de/wiki/M\u00fcnchen a#Geschichte"})", "(passes)"},
      {"open of a numeric private address in a browser's form", "browser_open",
       R"({"url":"http://0xc0.0xa8.1.10/"})", "refusing to open private or non-routable IP addresses"},
      {"a null tab id", "browser_open", R"({"url":"https://example.org/","tab_id":null})",
       "tab_id must contain 1\u2013"
       "128 characters."},
      {"a null query", "browser_observe", R"({"query":null})",
       "query must contain 1\u2013"
       "160 characters."},
      {"a null screenshot", "browser_observe", R"({"screenshot":null})", "screenshot must be boolean."},
      {"observe with everything", "browser_observe", R"({"tab_id":"T","query":"send","screenshot":true})",
       "(passes)"},
      {"action without snapshot id or action", "browser_action", R"({"tab_id":"T","element_id":"e1"})",
       "snapshot_id must contain 1\u2013"
       "128 characters."},
      {"action word in capitals", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"CLICK"})",
       "Unsupported browser action."},
      {"fill with empty text", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"fill","text":""})", "(passes)"},
      {"fill without text", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"fill"})",
       "fill/select requires text of at most 2048 characters."},
      {"fill of 2049 characters", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"fill","text":")" + long_text + "\"}",
       "fill/select requires text of at most 2048 characters."},
      {"fill of 2048 characters", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"select","text":")" + fill_limit + "\"}",
       "(passes)"},
      {"click with a key", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"click","key":"Enter"})",
       "Only fill/select accepts text; only press accepts key."},
      {"press without key", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"press"})",
       "key must contain 1\u2013"
       "16 characters."},
      {"press of an unknown key", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"press","key":"enter"})",
       "Unsupported browser key."},
      {"press with text", "browser_action",
       R"({"tab_id":"T","snapshot_id":"S","element_id":"e1","action":"press","key":"Enter","text":"x"})",
       "Only fill/select accepts text; only press accepts key."},
  };
  // Action and key names must match in letter case, so "CLICK" and "enter" are refused. For fill,
  // an empty text passes but a missing one does not.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(validate_tool_call(c.tool, parsed(c.arguments))), c.expected) << c.name;
}

TEST(BrowserToolChecksTest, KeysAndTypedCharactersBecomeDevToolsKeyEvents) {
  auto enter = key_event_for_name("Enter");
  ASSERT_TRUE(enter);
  // Enter carries a carriage return as its text even though it is a named key.
  EXPECT_EQ(json::to_compact(enter->params("keyDown")),
            R"({"code":"Enter","key":"Enter","text":"\r","type":"keyDown","windowsVirtualKeyCode":13})");
  // The second argument leaves out the text, since releasing a key types nothing.
  EXPECT_EQ(json::to_compact(key_event_for_name("Space")->params("keyUp", false)),
            R"({"code":"Space","key":" ","type":"keyUp","windowsVirtualKeyCode":32})");
  EXPECT_FALSE(key_event_for_name("space"));

  std::vector<std::string> typed;
  // The text is taken by characters, not bytes: the last one is two bytes long in UTF-8 and still
  // gives a single event.
  for (const KeyEvent& event : key_events_for_text("a Z7\n\u00e9"))
    typed.push_back(json::to_compact(event.params("keyDown")));
  // Letters use the code of their capital, so "a" gives 65 and "Z" gives 90, while key and text
  // keep the case as typed. The line break turns into Enter with a carriage return. The accented
  // letter has no key code here, so its event carries only key and text.
  const std::vector<std::string> expected = {
      R"({"code":"KeyA","key":"a","text":"a","type":"keyDown","windowsVirtualKeyCode":65})",
      R"({"code":"Space","key":" ","text":" ","type":"keyDown","windowsVirtualKeyCode":32})",
      R"({"code":"KeyZ","key":"Z","text":"Z","type":"keyDown","windowsVirtualKeyCode":90})",
      R"({"code":"Digit7","key":"7","text":"7","type":"keyDown","windowsVirtualKeyCode":55})",
      R"({"code":"Enter","key":"Enter","text":"\r","type":"keyDown","windowsVirtualKeyCode":13})",
      "{\"key\":\"\u00e9\",\"text\":\"\u00e9\",\"type\":\"keyDown\"}",
  };
  EXPECT_EQ(typed, expected);
}

// The first line is the port and the second the path; further lines are ignored. A plus sign and
// Windows line ends are accepted, but a leading space is not. Ports run from 1 to 65535.
TEST(BrowserEndpointFileTest, ThePortAndPathLinesGiveTheSocketAddress) {
  // The port is checked before the path, so an empty text reports the port. After
  // "/devtools/browser/" there must be an id: letters, digits and hyphens pass, an underscore does
  // not.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"9222\n/devtools/browser/ab-12\n", "ws://127.0.0.1:9222/devtools/browser/ab-12"},
      {"+9222\r\n/devtools/browser/x\r\nmore\n", "ws://127.0.0.1:9222/devtools/browser/x"},
      {"0\n/devtools/browser/x\n", "Invalid browser port"},
      {"65536\n/devtools/browser/x\n", "Invalid browser port"},
      {"abc\n/devtools/browser/x\n", "Invalid browser port"},
      {" 9222\n/devtools/browser/x\n", "Invalid browser port"},
      {"", "Invalid browser port"},
      {"9222", "Missing browser endpoint"},
      {"9222\n", "Missing browser endpoint"},
      {"9222\n/devtools/browser/\n", "Invalid local browser endpoint."},
      {"9222\n/devtools/browser/a_b\n", "Invalid local browser endpoint."},
      {"9222\n/devtools/page/abc\n", "Invalid local browser endpoint."},
  };
  for (const auto& c : cases) {
    Result<std::string> url = devtools_socket_url(c.text);
    // PrintToString writes the line breaks as escapes, so a failing row can be recognised in the
    // report.
    EXPECT_EQ(url ? *url : url.error().message, c.expected) << ::testing::PrintToString(c.text);
  }
}

TEST(BrowserLaunchTest, TheBrowserIsFoundByPathAndStartedWithItsFixedArguments) {
  // The first path does not exist and the second is a folder, so the search goes on to the first
  // executable file.
  EXPECT_EQ(find_chromium({"/nonexistent/chromium", "/tmp", "/bin/sh"}).value(),
            std::filesystem::path("/bin/sh"));
  EXPECT_EQ(find_chromium({"/nonexistent/chromium"}).error().message, kNoBrowser);

  LaunchConfig config;
  config.extra_arguments = {"--extra"};
  // Pipe is the transport unless the config says otherwise. Extra arguments follow the fixed ones,
  // and the page to open stays last.
  EXPECT_EQ(
      browser_arguments("/tmp/p", config),
      (std::vector<std::string>{"--user-data-dir=/tmp/p", "--crash-dumps-dir=/tmp/p/Crash Reports",
                                "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
                                "--disable-background-mode", "--extra", "about:blank"}));
  // The port transport swaps the one pipe argument for two. Port 0 lets the system pick a free
  // port, which then has to be learned from the endpoint file, and the address keeps it on the
  // local machine.
  config.transport = Transport::port;
  config.extra_arguments.clear();
  EXPECT_EQ(browser_arguments("/tmp/p", config),
            (std::vector<std::string>{"--user-data-dir=/tmp/p", "--crash-dumps-dir=/tmp/p/Crash Reports",
                                      "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                                      "--no-first-run", "--no-default-browser-check",
                                      "--disable-background-mode", "about:blank"}));
}

// Inherited values of the three variables are removed and the profile's own are added at the end,
// so no name appears twice. TMPDIR stays as it was, and an item without an equals sign is passed
// on unchanged.
TEST(BrowserLaunchTest, TheBrowserKeepsItsCrashReportsAndCachesInItsProfile) {
  EXPECT_EQ(browser_environment("/tmp/p",
                                {"HOME=/home/u", "TMPDIR=/var/tmp", "XDG_CACHE_HOME=/home/u/.c",
                                 "BREAKPAD_DUMP_LOCATION=/x", "CHROME_CONFIG_HOME=/y", "TMPDIRX=1", "ODD"}),
            (std::vector<std::string>{"HOME=/home/u", "TMPDIR=/var/tmp", "TMPDIRX=1", "ODD",
                                      "BREAKPAD_DUMP_LOCATION=/tmp/p/Crash Reports",
                                      "CHROME_CONFIG_HOME=/tmp/p", "XDG_CACHE_HOME=/tmp/p/cache"}));
}

// An accessibility node: {"nodeId", "role", "name", "childIds", ...}.
json::Value node(std::string id, std::string role, std::string name, std::vector<std::string> children = {},
                 std::optional<int> backend = std::nullopt, std::string more = {}) {
  // The parts are joined without escaping, so names and ids must not contain quotation marks or
  // backslashes. The last parameter has to be complete JSON members without a leading comma.
  std::string text = R"({"nodeId":")" + id + R"(","role":{"type":"role","value":")" + role +
                     R"("},"name":{"type":"computedString","value":")" + name + R"("},"childIds":[)";
  // A comma goes before every child except the first, so the list stays valid JSON.
  for (std::size_t i = 0; i < children.size(); ++i) text += (i ? ",\"" : "\"") + children[i] + "\"";
  text += "]";
  if (backend) text += R"(,"backendDOMNodeId":)" + std::to_string(*backend);
  if (!more.empty()) text += "," + more;
  return parsed(text + "}");
}

// The nodes form a flat list. The shape of the tree comes only from their childIds.
json::Value tree(std::vector<json::Value> nodes) {
  json::Value out = json::Object{};
  out.set("nodes", json::Array(nodes.begin(), nodes.end()));
  return out;
}

// Writes each element as its name, with "=" and the id when it has one, so that a single
// comparison shows both the order and which elements can be addressed.
std::vector<std::string> listed(const AxSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const json::Value& element : snapshot.elements.as_array()) {
    const json::Value* id = element.find("element_id");
    out.push_back(element.find("name")->as_string() + (id ? "=" + id->as_string() : ""));
  }
  return out;
}

TEST(BrowserAxSnapshotTest, ModalDialogsComeFirstAndEveryNodeIsListedOnce) {
  // The unnamed generic node is not listed, but its children are. The InlineTextBox, which repeats
  // the words of its parent, and the ignored button are left out.
  const json::Value page = tree({
      node("1", "RootWebArea", "Page", {"2", "3", "5"}, 1),
      node("2", "button", "Behind", {}, 2),
      node("3", "dialog", "Confirm", {"4"}, 3,
           R"("properties":[{"name":"modal","value":{"type":"boolean","value":true}}])"),
      node("4", "button", "OK", {}, 4),
      node("5", "generic", "", {"6", "7"}, 5),
      node("6", "StaticText", "Plain words", {"8"}, 6),
      node("7", "checkbox", "Agree", {}, 7,
           R"("properties":[{"name":"checked","value":{"type":"tristate","value":"mixed"}},)"
           R"({"name":"disabled","value":{"type":"boolean","value":true}}])"),
      node("8", "InlineTextBox", "Plain words", {}, 8),
      node("9", "button", "Ignored", {}, 9, R"("ignored":true)"),
  });
  const AxSnapshot snapshot = build_ax_snapshot(page, std::nullopt);
  // The number in an id is the position in the list. "Page" takes position 2 and "Plain words"
  // position 4 without getting an id, so e2 and e4 do not occur.
  EXPECT_EQ(listed(snapshot), (std::vector<std::string>{"Confirm=e0", "OK=e1", "Page", "Behind=e3",
                                                        "Plain words", "Agree=e5"}));
  EXPECT_FALSE(snapshot.truncated);
  EXPECT_EQ(json::to_compact(snapshot.elements.as_array()[5]),
            R"({"checked":"mixed","disabled":true,"element_id":"e5","name":"Agree","role":"checkbox"})");
  // Checked first with ASSERT, because at would throw on a missing key.
  ASSERT_TRUE(snapshot.nodes.count("e1"));
  // The map leads from an element id back to its original node. Index 3 is the node with nodeId
  // "4", the OK button.
  EXPECT_EQ(snapshot.nodes.at("e1"), page.find("nodes")->as_array()[3]);
  EXPECT_FALSE(snapshot.nodes.count("e2")) << "the root web area gets no element id";
}

TEST(BrowserAxSnapshotTest, AQueryMatchesNormalisedNamesAndRoles) {
  const json::Value page = tree({node("1", "RootWebArea", "Page", {"2", "3"}, 1),
                                 node("2", "link", "Read MORE", {}, 2), node("3", "button", "Send", {}, 3)});
  // The query is trimmed, its inner white space becomes one space and its letters are lowered,
  // which gives "read more". Positions are counted after filtering, so the link is e0 although
  // "Page" comes before it in the tree.
  EXPECT_EQ(listed(build_ax_snapshot(page, std::string("  read \t more "))),
            (std::vector<std::string>{"Read MORE=e0"}));
  // No name contains this word, so the match comes from the role.
  EXPECT_EQ(listed(build_ax_snapshot(page, std::string("LINK"))), (std::vector<std::string>{"Read MORE=e0"}));
  // Letters outside ASCII are lowered and kept, and the ideographic space counts as white space.
  // The function of the same name for application windows drops such letters instead.
  EXPECT_EQ(normalize_match_text("  \u00c9T\u00c9\u3000 Grand "), "\u00e9t\u00e9 grand");
}

TEST(BrowserAxSnapshotTest, TheListStopsAt120ElementsAndCutsNamesAt512Characters) {
  // 120 is exactly the limit and must not be reported as truncated; 300 goes past it.
  for (const std::size_t count : {120u, 300u}) {
    std::vector<std::string> children;
    // The first place is held for the root, which can be built only after all its children are
    // known.
    std::vector<json::Value> nodes{json::Value()};
    for (std::size_t i = 0; i < count; ++i) {
      children.push_back("n" + std::to_string(i));
      nodes.push_back(
          node("n" + std::to_string(i), "button", std::string(600, 'b'), {}, static_cast<int>(i + 10)));
    }
    // The root is generic and has no name, so it takes no place in the list and all 120 places go
    // to buttons, e0 to e119.
    nodes[0] = node("root", "generic", "", children);
    const AxSnapshot snapshot = build_ax_snapshot(tree(nodes), std::nullopt);
    ASSERT_EQ(snapshot.elements.as_array().size(), 120u) << count;
    EXPECT_EQ(snapshot.truncated, count == 300) << count;
    EXPECT_EQ(snapshot.elements.as_array()[119].string_or_empty("element_id"), "e119");
    EXPECT_EQ(snapshot.elements.as_array()[0].string_or_empty("name").size(), 512u);
  }
}

}  // namespace
}  // namespace nuvel::runtime::browser
