/*
 * Speaks the DevTools command protocol over whichever transport the browser holds. send_command
 * numbers a command, sends it and reads on to the matching reply; list_targets and
 * attach_to_target are built on it. The counter, the session cache and the snapshot live in
 * RunningBrowser. Events are read just while a command waits, so a navigation between two commands
 * drops the snapshot when the next one reads. Two commands must not overlap, since each discards
 * what is not its own reply.
 */
#include "agent/tools/browser/devtools_session.hpp"

#include <array>
#include <utility>

#include "agent/tools/browser/browser_launch.hpp"
#include "asio/coroutine_frames.hpp"

namespace nuvel::runtime::browser {
namespace {

namespace asio = boost::asio;

// Neither the session nor the frame is looked at, so a navigation inside a subframe counts as
// well.
bool invalidates_snapshot(const json::Value& message) {
  const std::string_view method = message.string_or_empty("method");
  return method == "Page.frameNavigated" || method == "Runtime.executionContextsCleared";
}

}  // namespace

RunningBrowser::RunningBrowser(std::unique_ptr<BrowserProcess> started,
                               std::unique_ptr<DevToolsTransport> link)
    : process(std::move(started)), connection(std::move(link)) {}

// Must be defined where BrowserProcess is a complete type, since the header just forward-declares
// it.
RunningBrowser::~RunningBrowser() {
  connection.reset();
  process.reset();
}

asio::awaitable<Result<json::Value>> send_command(RunningBrowser& browser, std::string_view method,
                                                  json::Value params, std::optional<std::string> session_id) {
  if (browser.process) browser.process->note_singleton_folder();
  // The first command gets id 1; a failed send still uses up its number.
  const std::uint64_t id = ++browser.next_command_id;
  json::Value command = json::Object{};
  command.set("id", id);
  command.set("method", method);
  command.set("params", params.is_object() ? std::move(params) : json::Value(json::Object{}));
  if (session_id) command.set("sessionId", *session_id);
  Result<void> sent = co_await browser.connection->send(json::to_compact(command));
  if (!sent) co_return sent.error();

  for (;;) {
    NUVEL_CO_TRY(text, co_await browser.connection->receive());
    NUVEL_CO_TRY(message, json::parse(text));
    const json::Value* reply_id = message.find("id");
    // A late reply to an earlier command, say id 2 while 3 is awaited, is passed over like an
    // event.
    const bool is_reply =
        reply_id && reply_id->kind() == json::Value::Kind::unsigned_int && reply_id->as_u64() == id;
    if (!is_reply) {
      if (invalidates_snapshot(message)) browser.snapshot.reset();
      continue;
    }
    if (const json::Value* error = message.find("error")) {
      const json::Value* text_member = error->find("message");
      co_return fail("Browser operation failed: " +
                     json::to_compact(text_member ? *text_member : json::Value()));
    }
    co_return message.member_or_null("result");
  }
}

asio::awaitable<Result<std::vector<json::Value>>> list_targets(RunningBrowser& browser) {
  json::Value no_params = json::Object{};
  NUVEL_CO_TRY(result, co_await send_command(browser, "Target.getTargets", std::move(no_params)));
  const json::Value* infos = result.find("targetInfos");
  if (!infos || !infos->is_array()) co_return fail(std::string(kMissingTargets));
  std::vector<json::Value> tabs;
  for (const json::Value& info : infos->as_array()) {
    // The cap counts the page tabs kept, not the targets seen: 40 targets with 10 workers among
    // them give 30 tabs.
    if (tabs.size() == kMaxTabs) break;
    if (info.string_or_empty("type") != "page") continue;
    json::Value tab = json::Object{};
    tab.set("tab_id", info.member_or_null("targetId"));
    tab.set("title", info.member_or_null("title"));
    tab.set("url", info.member_or_null("url"));
    tabs.push_back(std::move(tab));
  }
  co_return tabs;
}

asio::awaitable<Result<std::string>> attach_to_target(RunningBrowser& browser, std::string target_id) {
  if (auto known = browser.sessions.find(target_id); known != browser.sessions.end()) co_return known->second;
  json::Value params = json::Object{};
  params.set("targetId", target_id);
  // With a flattened session, its messages share this connection and are told apart by the
  // top-level sessionId that send_command sets.
  params.set("flatten", true);
  NUVEL_CO_TRY(attached, co_await send_command(browser, "Target.attachToTarget", std::move(params)));
  const json::Value* session = attached.find("sessionId");
  if (!session || !session->is_string()) co_return fail(std::string(kMissingSession));
  const std::string session_id = session->as_string();
  static constexpr std::array<std::string_view, 2> kDomains = {"Page.enable", "Accessibility.enable"};
  for (std::string_view domain : kDomains) {
    json::Value no_params = json::Object{};
    Result<json::Value> enabled = co_await send_command(browser, domain, std::move(no_params), session_id);
    if (!enabled) co_return enabled.error();
  }
  // Stored after both domains are enabled, so a failure leaves no entry and the next call attaches
  // again.
  browser.sessions.emplace(std::move(target_id), session_id);
  co_return session_id;
}

}  // namespace nuvel::runtime::browser
