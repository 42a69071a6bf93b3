// The outside computer-use tool LCU as the runtime drives it: one Node.js helper process per voice session,
// running the bridge script (lcu_bridge.mjs, kept inside the runtime as text) and spoken to in JSON lines
// over its standard input and output. One session task owns the child for its whole life and alone writes
// its input, in the order requests were queued on the unbounded request channel; everything else in the
// runtime (the voice session's turn guards and close, the tool calls and their guards, the approval
// prompts) only queues requests.
//
// Lines to the helper are compact JSON with their keys in ascending byte order; a request whose line
// would exceed the helper's 131,072-byte bound is refused by its caller and never queued. Lines from the
// helper are read whole up to 2,400,000 bytes; a longer one, one that is not a JSON object with a known
// "type", or the end of its output ends the session. The session never restarts the helper and never
// reports an error to it: waiting calls see their reply channels close and later requests fail to queue.
//
// Threading: start_lcu_helper, the session task and every guard run on the agent thread's io_context (a
// single-threaded executor). The channels may be used from any thread, but nothing here needs that.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/confirmation/confirmation.hpp"
#include "support/channel.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::computer_use {

inline constexpr std::string_view kLcuLogTarget = "nuvel_runtime::agent::computer_use";
inline constexpr std::string_view kLcuDirVariable = "NUVEL_LCU_DIR";
inline constexpr std::string_view kNodePathFile = "node-path";
inline constexpr std::string_view kHelperRole = "nuvel-lcu";
inline constexpr std::string_view kNotInitialized =
    "LCU did not initialize. Check the configured installation with lcu doctor.";
inline constexpr std::string_view kNodePathNotAbsolute =
    "LCU node-path must identify an absolute executable path.";
inline constexpr std::string_view kOversizedRequest = "Oversized local computer-use request.";

// The longest line read from the helper, its line feed not counted.
inline constexpr std::size_t kMaxHelperLineBytes = 2'400'000;
// The longest line the helper accepts, its line feed not counted.
inline constexpr std::size_t kMaxRequestLineBytes = 131'072;
// The reader's buffer: what one read from the helper's output takes at most.
inline constexpr std::size_t kHelperReadBufferBytes = 8192;
// The longest node-path file read.
inline constexpr std::size_t kMaxNodePathFileBytes = 4096;

struct LcuTimings {
  // From the start of the session until a ready line must have arrived.
  std::chrono::milliseconds initialization{120'000};
  // A whole line written to the helper.
  std::chrono::milliseconds write{5'000};
  // From a close line until the child must have exited before it is terminated.
  std::chrono::milliseconds close_wait{8'000};
};

// One call's outcome as the helper reported it: the tool's result, or its error text.
using LcuReply = Result<json::Value>;

// One entry of the request channel; the reply, when present, receives at most one value and closes.
struct LcuRequest {
  json::Value message;
  std::optional<util::Sender<LcuReply>> reply;
};

using LcuSender = util::Sender<LcuRequest>;

// One line of the helper, decoded: its "type" ("ready", "result", "approval" or "approval.cancel"), its
// "id" when that is text, and the whole object. Nothing for any other line (not a JSON object, no type, a
// type not known), which ends the session.
struct HelperMessage {
  std::string type;
  std::optional<std::string> id;
  json::Value message;
};
std::optional<HelperMessage> decode_helper_line(std::string_view line);

// Splits the helper's output at line feeds, dropping a carriage return before one; a line past the bound
// or not in UTF-8 is a fault, after which nothing more is split.
class HelperLineSplitter {
 public:
  enum class Fault { too_long, not_utf8 };
  // Appends the lines the chunk completes; the fault, once one is met.
  std::optional<Fault> feed(std::string_view chunk, std::vector<std::string>& lines);

 private:
  std::string line_;
};

// Queues a request; false when the session has ended.
bool queue_request(const LcuSender& sender, json::Value message,
                   std::optional<util::Sender<LcuReply>> reply = std::nullopt);

// How a wait for one reply ended: the value, or nothing when the channel closed, the deadline passed or
// (with `stopped`) the stop was requested first.
struct ReplyWait {
  std::optional<LcuReply> reply;
  bool stopped = false;
};

// Waits for the reply without blocking the thread; a cancelled wait throws operation_aborted.
boost::asio::awaitable<ReplyWait> await_reply(util::Receiver<LcuReply>& reply,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop);

// The shared handle of a running helper. Releasing the last reference queues a close without a reply.
class LcuHelper {
 public:
  explicit LcuHelper(LcuSender sender) : sender_(std::move(sender)) {}
  LcuHelper(const LcuHelper&) = delete;
  LcuHelper& operator=(const LcuHelper&) = delete;
  ~LcuHelper();

  const LcuSender& sender() const { return sender_; }
  // Queues a close with a reply and waits for that reply at most `limit`; nothing is reported.
  boost::asio::awaitable<void> close(std::chrono::milliseconds limit);

 private:
  LcuSender sender_;
};

// Ties one voice turn to the helper: released, it queues {"type": "end", "sessionId", "turnId", "event"},
// the event "Stop" once `stop` was set (the turn completed normally), "Interrupt" otherwise.
class LcuTurnGuard {
 public:
  LcuTurnGuard(std::shared_ptr<LcuHelper> helper, std::string session_id, std::string turn_id);
  LcuTurnGuard(const LcuTurnGuard&) = delete;
  LcuTurnGuard& operator=(const LcuTurnGuard&) = delete;
  ~LcuTurnGuard();

  void set_stop() { stop_ = true; }
  const std::shared_ptr<LcuHelper>& helper() const { return helper_; }

 private:
  std::string session_id_;
  std::string turn_id_;
  std::shared_ptr<LcuHelper> helper_;
  bool stop_ = false;
};

// Ties one call to the helper: released, it queues {"type": "cancel", "id"}, whether the call finished or
// not (a cancel for a finished call has no effect on either side).
class LcuCallGuard {
 public:
  LcuCallGuard(std::string id, LcuSender sender) : id_(std::move(id)), sender_(std::move(sender)) {}
  LcuCallGuard(const LcuCallGuard&) = delete;
  LcuCallGuard& operator=(const LcuCallGuard&) = delete;
  ~LcuCallGuard();

 private:
  std::string id_;
  LcuSender sender_;
};

// What the helper is started with.
struct LcuStartOptions {
  // The value of NUVEL_LCU_DIR; nullopt when it is not set.
  std::optional<std::string> lcu_dir;
  // The runtime's environment as "NAME=value" entries, from which the helper's is taken.
  std::vector<std::string> runtime_environment;
  // The prompts that answer the helper's approval requests.
  std::shared_ptr<const confirmation::Prompts> prompts;
  LcuTimings timings;
};

// The options of this process: its NUVEL_LCU_DIR and environment, with `prompts`.
LcuStartOptions process_start_options(std::shared_ptr<const confirmation::Prompts> prompts);

// The helper's environment: the variables of `runtime_environment` that a Node.js program needs to reach
// the user's session (system folders, the search path, the user's folders, locale, display and session
// bus, LCU's own settings), never LCU_ALLOW_AGENT_HOST_APPROVAL, and NUVEL_LCU_DIR set to `lcu_dir`.
std::vector<std::string> helper_environment(const std::vector<std::string>& runtime_environment,
                                            const std::filesystem::path& lcu_dir);

struct StartedLcuHelper {
  std::shared_ptr<LcuHelper> helper;
  // Carries the helper's first ready object (its "type" included), or closes without one when the
  // session ends before a ready line arrived.
  util::Receiver<json::Object> ready;
};

// Starts the helper and its session task on `executor`. nullopt when LCU is not configured (no
// NUVEL_LCU_DIR); errors: "LCU directory: " + why, "LCU node-path is unavailable: " + why, the
// absolute-path text above (also for a path that is not a regular executable file), "Could not start
// LCU: " + why.
Result<std::optional<StartedLcuHelper>> start_lcu_helper(const boost::asio::any_io_executor& executor,
                                                         const LcuStartOptions& options);

// The text of the bridge script that the helper runs.
std::string_view lcu_bridge_script();

}  // namespace nuvel::runtime::computer_use
