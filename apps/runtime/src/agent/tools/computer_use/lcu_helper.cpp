/*
 * Runs a Node.js child process that executes a bridge script, and exchanges JSON messages with it,
 * one to a line, over a single socket joined to its standard input and output. start_lcu_helper
 * spawns the child and two detached coroutines: read_lines cuts the incoming bytes into lines, and
 * run_lcu_session owns the child, does the writing and handles requests, helper lines and the
 * initialization deadline in one loop. Callers reach the session through queue_request, and a
 * reply finds its way back to the waiting call by the message's id. Approval answers return
 * through the same request queue. The session ends on a "close" request, a failed write, a line it
 * cannot decode or a missed deadline, and end_session then releases what is left.
 */
#include "agent/tools/computer_use/lcu_helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <map>
#include <random>
#include <stop_token>
#include <system_error>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "platform/process/child_process.hpp"
#include "support/channel_coroutines.hpp"
#include "support/file_read.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace nuvel::runtime::computer_use {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

// Errors come back as values instead of exceptions, so a closed socket or a cancelled timer does
// not throw through the detached coroutines.
constexpr auto kHelperAwait = asio::as_tuple(asio::use_awaitable);
// Matches the passed "LCU_" prefix, so helper_environment has to reject it by name before it tests
// the prefixes.
constexpr std::string_view kHiddenVariable = "LCU_ALLOW_AGENT_HOST_APPROVAL";

// What a Node.js program needs of the runtime's environment to reach the user's session: the Windows
// set where it exists, the search path, the user's folders and locale, and what Linux programs need to
// reach the display, the session bus and the sound server.
constexpr std::array<std::string_view, 27> kPassedVariables{"SystemRoot",
                                                            "SystemDrive",
                                                            "WINDIR",
                                                            "PATH",
                                                            "PATHEXT",
                                                            "TEMP",
                                                            "TMP",
                                                            "TMPDIR",
                                                            "APPDATA",
                                                            "LOCALAPPDATA",
                                                            "USERPROFILE",
                                                            "HOMEDRIVE",
                                                            "HOMEPATH",
                                                            "ProgramFiles",
                                                            "ProgramFiles(x86)",
                                                            "ProgramW6432",
                                                            "ComSpec",
                                                            "USERNAME",
                                                            "HOME",
                                                            "USER",
                                                            "LOGNAME",
                                                            "LANG",
                                                            "TZ",
                                                            "DISPLAY",
                                                            "XAUTHORITY",
                                                            "WAYLAND_DISPLAY",
                                                            "DBUS_SESSION_BUS_ADDRESS"};
// Families passed whole: the XDG folders and runtime directory, the locale categories, LCU's own settings.
constexpr std::array<std::string_view, 3> kPassedPrefixes{"XDG_", "LC_", "LCU_"};

json::Value typed(std::string_view type) {
  json::Value message = json::Object{};
  message.set("type", std::string(type));
  return message;
}

// stat follows symbolic links, so a link to a program is accepted. The regular-file test is needed
// because folders usually carry the execute bit too.
bool is_executable_file(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// One thing the reader hands the session.
struct HelperLine {
  // Text is filled in only for `line`. The other three are the reader's last word: it returns
  // after sending one, and handle_line ends the session on it.
  enum class Kind { line, ended, too_long, failed };
  Kind kind = Kind::line;
  std::string text;
};

// Shared by the reader and the session: once the session is closing, lines are read and dropped, so a
// helper that writes while it exits is never held up by a full socket.
struct ReaderMode {
  // Switched on by close_child and never switched back.
  bool discard = false;
};

// The reader holds its own reference to the socket, which keeps it alive under a pending read
// after the session is gone. The line channel has room for one entry, so a slow session suspends
// the send here and thereby holds back further reading.
asio::awaitable<void> read_lines(std::shared_ptr<Socket> socket, util::Sender<HelperLine> out,
                                 std::shared_ptr<ReaderMode> mode) {
  std::vector<char> buffer(kHelperReadBufferBytes);
  HelperLineSplitter splitter;
  std::vector<std::string> lines;
  for (;;) {
    auto [error, got] = co_await socket->async_read_some(asio::buffer(buffer), kHelperAwait);
    // Also the way out after end_session has closed the socket: the pending read completes with an
    // error.
    if (error) {
      // Named first: g++ 12 destroys a braced temporary within a co_await expression twice.
      HelperLine end;
      end.kind = error == asio::error::eof ? HelperLine::Kind::ended : HelperLine::Kind::failed;
      if (!mode->discard) (void)co_await util::async_send(out, std::move(end));
      co_return;
    }
    if (mode->discard) continue;
    lines.clear();
    const auto fault = splitter.feed(std::string_view(buffer.data(), got), lines);
    // Lines completed before a fault in the same chunk are still delivered, ahead of the fault
    // itself.
    for (std::string& text : lines) {
      // Tested again for each line because the session may have started closing while the previous
      // send was suspended.
      if (mode->discard) break;
      HelperLine line;
      line.text = std::move(text);
      const bool sent = co_await util::async_send(out, std::move(line));
      // Nobody receives lines any more, so the session is over.
      if (!sent) co_return;
    }
    // After a fault the splitter has no usable position in the stream, so reading stops instead of
    // resuming at the next line feed.
    if (fault && !mode->discard) {
      HelperLine end;
      end.kind = *fault == HelperLineSplitter::Fault::too_long ? HelperLine::Kind::too_long
                                                               : HelperLine::Kind::failed;
      (void)co_await util::async_send(out, std::move(end));
      co_return;
    }
  }
}

// Moved into run_lcu_session, whose frame then owns it. The optionals let end_session release the
// parts one by one in its chosen order instead of in member order.
struct LcuSession {
  std::optional<platform::process::ChildProcess> child;
  std::shared_ptr<Socket> socket;
  // False once close_child has shut down the sending side; write_line refuses from then on.
  bool input_open = true;
  std::optional<util::Receiver<LcuRequest>> requests;
  // Copied into the approval coroutines, so that the user's answer is queued like any request and
  // never written to the socket from a second place.
  std::optional<LcuSender> own_sender;
  // Set until the first "ready" message. It doubles as the sign that `deadline` still applies.
  std::optional<util::Sender<json::Object>> ready;
  // Reply senders by request id. An entry goes when its result arrives, when a "cancel" for it is
  // written, or at the end of the session; destroying the sender without a reply is how a waiting
  // call learns that none will come.
  std::map<std::string, util::Sender<LcuReply>, std::less<>> pending;
  std::map<std::string, std::shared_ptr<std::stop_source>, std::less<>> approvals;
  Clock::time_point deadline;
  std::optional<util::Receiver<HelperLine>> lines;
  std::shared_ptr<ReaderMode> reader_mode;
  std::shared_ptr<const confirmation::Prompts> prompts;
  LcuTimings timings;
};

// `idle` means that no source had anything and the loop may wait, `handled` that it must look
// again at once, `end` that the session is over.
enum class Step { idle, handled, end };

// One approval request put to the user; the answer is queued behind the requests before it.
asio::awaitable<void> ask_approval(std::shared_ptr<const confirmation::Prompts> prompts, std::string id,
                                   std::string message, LcuSender sender, std::stop_token stop) {
  // The sender is captured by value, like the coroutine's own parameters, because this coroutine
  // is detached and may still be running when the session has ended.
  auto send = [sender](json::Value answer) { return queue_request(sender, std::move(answer)); };
  co_await confirmation::answer_lcu_approval(*prompts, std::move(id), std::move(message), std::move(send),
                                             std::move(stop));
}

void stop_approvals(LcuSession& session) {
  for (auto& [id, stop] : session.approvals) stop->request_stop();
  session.approvals.clear();
}

// Swallows the timer's error, so that losing a race, which cancels the wait, ends quietly.
asio::awaitable<void> expire(asio::steady_timer& timer) { (void)co_await timer.async_wait(kHelperAwait); }

// True only if the whole line went out within the write limit. After a false the line may be cut
// off in the middle, so nothing more may be written and the caller ends the session.
asio::awaitable<bool> write_line(LcuSession& session, const std::string& line) {
  if (!session.input_open) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, session.timings.write);
  auto written =
      co_await (asio::async_write(*session.socket, asio::buffer(line), kHelperAwait) || expire(timer));
  // Index 1 is the timer. Because errors do not throw, a failed write also wins the race with
  // index 0, and its error code has to be looked at separately.
  if (written.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(written));
}

asio::awaitable<void> close_child(LcuSession& session) {
  stop_approvals(session);
  boost::system::error_code ignored;
  // Only the sending side is shut: the helper sees the end of its input, while its remaining
  // output can still be read and dropped.
  session.socket->shutdown(Socket::shutdown_send, ignored);
  session.input_open = false;
  session.reader_mode->discard = true;
  // Emptying the channel frees a reader suspended in a send. Discarding must already be on, or the
  // reader would fill the channel again with nobody taking from it.
  while (session.lines->try_receive()) {
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, session.timings.close_wait);
  auto ended = co_await (session.child->wait() || expire(timer));
  // Winning the race is not enough: if the wait itself reports no success, the child is killed as
  // after a timeout.
  if (ended.index() == 0 && std::get<0>(ended)) co_return;
  // The second wait has no limit; it lets the kill take effect before the caller of close gets its
  // reply.
  session.child->kill();
  (void)co_await session.child->wait();
}

// Writes the message first and registers its reply sender afterwards. No result can slip in
// between, since handle_line runs in the same coroutine and only after this one has returned.
asio::awaitable<Step> handle_request(LcuSession& session, LcuRequest& request) {
  const json::Value* type = request.message.find("type");
  const bool is_close = type && type->is_string() && type->as_string() == "close";
  const bool is_cancel = type && type->is_string() && type->as_string() == "cancel";
  std::string line = json::to_compact(request.message);
  line.push_back('\n');
  // The request is dropped together with its reply sender, so the caller's wait ends without a
  // value.
  if (!co_await write_line(session, line)) co_return Step::end;
  if (is_close) {
    co_await close_child(session);
    // Sent only after the child has ended, so a caller that receives it knows that the process is
    // gone.
    if (request.reply) (void)request.reply->try_send(LcuReply(json::Value()));
    co_return Step::end;
  }
  const json::Value* id = request.message.find("id");
  const bool has_id = id && id->is_string();
  // A reused id replaces the earlier sender, which ends the earlier call's wait without a reply.
  if (request.reply && has_id) session.pending.insert_or_assign(id->as_string(), std::move(*request.reply));
  // A result that still arrives for this id finds no entry in handle_line and is ignored.
  if (is_cancel && has_id) session.pending.erase(id->as_string());
  co_return Step::handled;
}

// The id is copied into the coroutine and moved into the map afterwards, so the order of these two
// uses matters.
void start_approval(LcuSession& session, const asio::any_io_executor& executor, std::string id,
                    std::string message) {
  auto stop = std::make_shared<std::stop_source>();
  asio::co_spawn(
      executor, ask_approval(session.prompts, id, std::move(message), *session.own_sender, stop->get_token()),
      asio::detached);
  // A second request under an id still open replaces the first, whose prompt must not stay on screen
  // with nobody left to hear its answer.
  if (auto found = session.approvals.find(id); found != session.approvals.end()) {
    found->second->request_stop();
    found->second = std::move(stop);
    return;
  }
  session.approvals.emplace(std::move(id), std::move(stop));
}

// Never suspends, so one helper line is dealt with completely before the next request or line.
// Messages that are well formed but match nothing count as handled; a line that cannot be decoded
// ends the session.
Step handle_line(LcuSession& session, const asio::any_io_executor& executor, const HelperLine& line) {
  if (line.kind != HelperLine::Kind::line) return Step::end;
  std::optional<HelperMessage> decoded = decode_helper_line(line.text);
  if (!decoded) return Step::end;
  const std::string& kind = decoded->type;
  const std::string* id_text = decoded->id ? &*decoded->id : nullptr;
  json::Value* parsed = &decoded->message;
  if (kind == "ready") {
    // Emptying `session.ready` also turns the initialization deadline off. A repeated "ready"
    // finds it empty and is ignored.
    if (session.ready) {
      util::Sender<json::Object> ready = std::move(*session.ready);
      session.ready.reset();
      (void)ready.try_send(std::move(parsed->as_object()));
    }
    return Step::handled;
  }
  if (kind == "result") {
    if (!id_text) return Step::handled;
    auto found = session.pending.find(*id_text);
    // Normal after a cancel, whose entry handle_request has already removed.
    if (found == session.pending.end()) return Step::handled;
    util::Sender<LcuReply> reply = std::move(found->second);
    session.pending.erase(found);
    const json::Value* error = parsed->find("error");
    // Only a text counts as an error. {"type":"result","id":"7","error":"no window"} fails the
    // call with "no window"; with "error":null the call succeeds with the value of "result", or
    // with null if there is none.
    if (error && error->is_string()) {
      (void)reply.try_send(LcuReply(fail(error->as_string())));
    } else {
      const json::Value* result = parsed->find("result");
      (void)reply.try_send(LcuReply(result ? *result : json::Value()));
    }
    return Step::handled;
  }
  if (kind == "approval") {
    const json::Value* message = parsed->find("message");
    // A message that lacks either text shows no prompt and leaves the session running.
    if (id_text && message && message->is_string())
      start_approval(session, executor, *id_text, message->as_string());
    return Step::handled;
  }
  if (kind == "approval.cancel") {
    if (!id_text) return Step::handled;
    if (auto found = session.approvals.find(*id_text); found != session.approvals.end()) {
      found->second->request_stop();
      session.approvals.erase(found);
    }
    return Step::handled;
  }
  // Reached only if decode_helper_line admits a type that has no branch above; the two lists have
  // to be changed together.
  return Step::end;
}

// Releases everything in the order the other side can observe: prompts first, then the waiting calls,
// the ready channel, the pipes and the request channel, and last the child, killed if it still runs.
void end_session(LcuSession& session) {
  stop_approvals(session);
  // Still set means that the session ended before the helper reported ready, whichever source
  // ended it.
  if (session.ready) logging::log_warn(kLcuLogTarget, kNotInitialized);
  session.pending.clear();
  session.ready.reset();
  session.lines.reset();
  boost::system::error_code ignored;
  // Completes the reader's pending read with an error, which lets that coroutine finish.
  session.socket->close(ignored);
  session.own_sender.reset();
  session.requests.reset();
  session.child.reset();
}

// What one look at the three sources found. Taken outside the coroutine: g++ 12 destroys a variable
// declared in a condition twice when its branch awaits.
struct Taken {
  enum class Kind { none, deadline, request, requests_closed, line, lines_closed };
  Kind kind = Kind::none;
  std::optional<LcuRequest> request;
  std::optional<HelperLine> line;
};

// Looks at one source without waiting: 0 is the deadline, 1 the requests, anything else the
// helper's lines.
Taken look_at(LcuSession& session, unsigned source) {
  Taken taken;
  switch (source) {
    case 0:
      if (session.ready && Clock::now() >= session.deadline) taken.kind = Taken::Kind::deadline;
      break;
    case 1:
      // Received from before asking whether the channel is closed, so that a request queued before
      // the closing is still handled. The lines below follow the same order.
      taken.request = session.requests->try_receive();
      if (taken.request) {
        taken.kind = Taken::Kind::request;
      } else if (session.requests->is_closed()) {
        taken.kind = Taken::Kind::requests_closed;
      }
      break;
    default:
      taken.line = session.lines->try_receive();
      if (taken.line) {
        taken.kind = Taken::Kind::line;
      } else if (session.lines->is_closed()) {
        taken.kind = Taken::Kind::lines_closed;
      }
      break;
  }
  return taken;
}

asio::awaitable<void> run_lcu_session(LcuSession session) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  util::AsyncWaiter waiter(executor);
  waiter.watch(*session.requests);
  waiter.watch(*session.lines);
  // Which of the three sources a pass looks at first is drawn anew each time, so none can starve the
  // others.
  std::minstd_rand draw(std::random_device{}());
  for (;;) {
    // With 2 drawn, the pass looks at source 2, then (2+1)%3 = 0, then (2+2)%3 = 1, and stops at
    // the first that has something.
    const auto first = static_cast<unsigned>(draw() % 3);
    Taken taken;
    for (unsigned i = 0; i < 3 && taken.kind == Taken::Kind::none; ++i)
      taken = look_at(session, (first + i) % 3);
    Step step = Step::idle;
    switch (taken.kind) {
      case Taken::Kind::none:
        break;
      case Taken::Kind::request:
        step = co_await handle_request(session, *taken.request);
        break;
      case Taken::Kind::line:
        step = handle_line(session, executor, *taken.line);
        break;
      case Taken::Kind::deadline:
      case Taken::Kind::requests_closed:
      case Taken::Kind::lines_closed:
        step = Step::end;
        break;
    }
    if (step == Step::end) break;
    // Waits only after a pass in which all three sources were empty. Once the helper is ready
    // there is no time limit, and only a watched channel wakes the loop.
    if (step == Step::idle)
      co_await waiter.wait_until(session.ready ? session.deadline : Clock::time_point::max());
  }
  end_session(session);
}

}  // namespace

// Accepts an object whose "type" is one of the four known texts. An "id" that is not a text is
// treated as absent instead of failing the line, and handle_line then ignores the message where it
// needs one.
std::optional<HelperMessage> decode_helper_line(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* type = parsed->find("type");
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& kind = type->as_string();
  if (kind != "ready" && kind != "result" && kind != "approval" && kind != "approval.cancel")
    return std::nullopt;
  HelperMessage message;
  message.type = kind;
  if (const json::Value* id = parsed->find("id"); id && id->is_string()) message.id = id->as_string();
  // Must come last: the type and id texts are read out of `parsed`, which this empties.
  message.message = std::move(*parsed);
  return message;
}

// An unfinished line stays in line_ between calls. The chunks {"a" and :1}, carriage return, line
// feed, { yield the single line {"a":1} and leave { for the next call. An empty line is passed on
// as well.
std::optional<HelperLineSplitter::Fault> HelperLineSplitter::feed(std::string_view chunk,
                                                                  std::vector<std::string>& lines) {
  while (!chunk.empty()) {
    const std::size_t feed = chunk.find('\n');
    if (feed == std::string_view::npos) {
      // One byte more than the bound may still be the carriage return before a line feed.
      if (line_.size() + chunk.size() > kMaxHelperLineBytes + 1) return Fault::too_long;
      line_.append(chunk);
      return std::nullopt;
    }
    line_.append(chunk.substr(0, feed));
    chunk.remove_prefix(feed + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // The test above covers only unfinished lines; this one covers the finished line without its
    // carriage return. An unfinished line one byte over the bound that did not end in a carriage
    // return fails here when its line feed arrives.
    if (line_.size() > kMaxHelperLineBytes) return Fault::too_long;
    // Tested on whole lines because a read may end in the middle of a multi-byte character.
    if (!util::is_valid_utf8(line_)) return Fault::not_utf8;
    lines.push_back(std::exchange(line_, {}));
  }
  return std::nullopt;
}

// Does not suspend, which is why destructors can use it. On false the request is dropped on return
// along with its reply sender.
bool queue_request(const LcuSender& sender, json::Value message,
                   std::optional<util::Sender<LcuReply>> reply) {
  LcuRequest request{std::move(message), std::move(reply)};
  return sender.try_send_keeping(request) == util::TrySendResult::sent;
}

// Does not wait: the detached session closes the child by itself, provided its executor keeps
// running.
LcuHelper::~LcuHelper() { (void)queue_request(sender_, typed("close")); }

// Returns at once if the request cannot be queued. When the limit passes first, only this wait
// ends; the session goes on closing the child.
asio::awaitable<void> LcuHelper::close(std::chrono::milliseconds limit) {
  auto [reply_sender, reply_receiver] = util::make_channel<LcuReply>(1);
  if (!queue_request(sender_, typed("close"), std::move(reply_sender))) co_return;
  const std::stop_token no_stop;
  (void)co_await await_reply(reply_receiver, Clock::now() + limit, no_stop);
}

// Yields the reply, or no value with a false flag when the channel closed or the deadline passed,
// or no value with a true flag when the stop was requested.
asio::awaitable<ReplyWait> await_reply(util::Receiver<LcuReply>& reply, Clock::time_point deadline,
                                       std::stop_token stop) {
  util::AsyncWaiter waiter(co_await asio::this_coro::executor);
  waiter.watch(reply);
  // Runs on the thread that requests the stop, or right here if that has already happened, so it
  // does no more than wake the loop, which then checks the token itself.
  std::stop_callback wake(stop, [waker = waiter.waker()] { waker->notify(); });
  for (;;) {
    // Looked at first, so that a reply already delivered wins over a deadline or a stop that falls
    // together with it.
    std::optional<LcuReply> value = reply.try_receive();
    if (value) co_return ReplyWait{std::move(value), false};
    if (reply.is_closed() || Clock::now() >= deadline) co_return ReplyWait{};
    if (stop.stop_requested()) co_return ReplyWait{std::nullopt, true};
    co_await waiter.wait_until(deadline);
  }
}

LcuTurnGuard::LcuTurnGuard(std::shared_ptr<LcuHelper> helper, std::string session_id, std::string turn_id)
    : session_id_(std::move(session_id)), turn_id_(std::move(turn_id)), helper_(std::move(helper)) {}

// The body runs before helper_ is released. Even if this guard holds the last reference, "end" is
// therefore queued ahead of the "close" from the helper's own destructor.
LcuTurnGuard::~LcuTurnGuard() {
  json::Value message = typed("end");
  message.set("sessionId", std::move(session_id_));
  message.set("turnId", std::move(turn_id_));
  message.set("event", stop_ ? "Stop" : "Interrupt");
  (void)queue_request(helper_->sender(), std::move(message));
}

// Sent whether or not the call has been answered; after an answer the session finds no entry left
// to remove.
LcuCallGuard::~LcuCallGuard() {
  json::Value message = typed("cancel");
  message.set("id", std::move(id_));
  (void)queue_request(sender_, std::move(message));
}

// lcu_dir stays empty when the variable is not set, which start_lcu_helper takes as "no helper
// wanted" and not as an error.
LcuStartOptions process_start_options(std::shared_ptr<const confirmation::Prompts> prompts) {
  LcuStartOptions options;
  const std::string name(kLcuDirVariable);
  if (const char* dir = std::getenv(name.c_str())) options.lcu_dir = std::string(dir);
  for (char** entry = environ; *entry != nullptr; ++entry) options.runtime_environment.emplace_back(*entry);
  options.prompts = std::move(prompts);
  return options;
}

// Passes only listed names and prefixes: of HOME=/home/u, LC_ALL=C and FOO=1 the first two are
// kept. Names are compared with exact case.
std::vector<std::string> helper_environment(const std::vector<std::string>& runtime_environment,
                                            const fs::path& lcu_dir) {
  std::vector<std::string> environment;
  for (const std::string& entry : runtime_environment) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string_view name(entry.data(), equals);
    // Both are tested before the lists, whose prefixes could let them through. The folder variable
    // is added again below with the resolved path, so the helper sees one value for it.
    if (name == kHiddenVariable || name == kLcuDirVariable) continue;
    bool passed = false;
    for (std::string_view listed : kPassedVariables) passed = passed || name == listed;
    for (std::string_view prefix : kPassedPrefixes) passed = passed || name.starts_with(prefix);
    if (passed) environment.push_back(entry);
  }
  environment.push_back(std::string(kLcuDirVariable) + "=" + lcu_dir.string());
  return environment;
}

// An empty optional means that no folder is configured. On success the helper has been started but
// may not be ready: the caller learns that from the returned receiver, which closes without a
// message if the session ends first.
Result<std::optional<StartedLcuHelper>> start_lcu_helper(const asio::any_io_executor& executor,
                                                         const LcuStartOptions& options) {
  if (!options.lcu_dir) return std::optional<StartedLcuHelper>();
  std::error_code error;
  // Resolves symbolic links and fails if the folder does not exist, so the paths built on it do
  // not depend on the working directory.
  const fs::path folder = fs::canonical(fs::path(*options.lcu_dir), error);
  if (error) return fail("LCU directory: " + error.message());

  auto text = util::read_file_capped(folder / kNodePathFile, kMaxNodePathFileBytes);
  if (!text) return fail("LCU node-path is unavailable: " + text.error().message);
  if (!util::is_valid_utf8(*text))
    return fail("LCU node-path is unavailable: stream did not contain valid UTF-8");
  // Trimming removes the line end that a text file usually has, which would otherwise become part
  // of the path.
  const fs::path node(std::string(util::trim_unicode_whitespace(*text)));
  if (!node.is_absolute() || !is_executable_file(node)) return fail(std::string(kNodePathNotAbsolute));

  platform::process::SpawnOptions spawn;
  spawn.program = node;
  // The script itself travels on the command line; the "--" ends Node's own options, so that the
  // role reaches the script as an argument.
  spawn.arguments = {"--input-type=module", "--eval", std::string(lcu_bridge_script()), "--",
                     std::string(kHelperRole)};
  spawn.connect_standard_io = true;
  spawn.environment = helper_environment(options.runtime_environment, folder);
  auto child = platform::process::ChildProcess::spawn(executor, spawn);
  if (!child) return fail("Could not start LCU: " + child.error().message);
  UniqueFd io = child->take_standard_io();
  auto socket = std::make_shared<Socket>(executor);
  boost::system::error_code assigned;
  // The descriptor stays with `io` until the socket has accepted it, so a failure closes it once;
  // the release afterwards prevents a second close.
  socket->assign(asio::local::stream_protocol(), io.get(), assigned);
  if (assigned) return fail("Could not start LCU: " + assigned.message());
  (void)io.release();

  // Requests are unbounded so that queueing never has to wait. One place is enough for the single
  // "ready" message, and one place for lines keeps the reader in step with the session.
  auto [request_sender, request_receiver] = util::make_channel<LcuRequest>(util::kUnboundedCapacity);
  auto [ready_sender, ready_receiver] = util::make_channel<json::Object>(1);
  auto [line_sender, line_receiver] = util::make_channel<HelperLine>(1);
  auto reader_mode = std::make_shared<ReaderMode>();

  LcuSession session;
  session.child.emplace(std::move(*child));
  session.socket = socket;
  session.requests.emplace(std::move(request_receiver));
  // A copy, because the original sender goes to the LcuHelper returned below.
  session.own_sender.emplace(request_sender);
  session.ready.emplace(std::move(ready_sender));
  // Counted from here, after the spawn, so the time taken to start the process is not charged to
  // the helper.
  session.deadline = Clock::now() + options.timings.initialization;
  session.lines.emplace(std::move(line_receiver));
  session.reader_mode = reader_mode;
  session.prompts = options.prompts;
  session.timings = options.timings;

  asio::co_spawn(executor, read_lines(socket, std::move(line_sender), reader_mode), asio::detached);
  asio::co_spawn(executor, run_lcu_session(std::move(session)), asio::detached);
  return std::optional<StartedLcuHelper>(
      StartedLcuHelper{std::make_shared<LcuHelper>(std::move(request_sender)), std::move(ready_receiver)});
}

}  // namespace nuvel::runtime::computer_use
