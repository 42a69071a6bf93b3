/*
 * Runs one web search at a time through a helper process that the session keeps alive between
 * searches. A search finds the bundle, takes the slot's lock, reuses the kept helper or starts
 * one, writes one request line and reads one reply line against a timer. While it works the helper
 * belongs to the search and not to the slot; it goes back only after a parsed reply, so other
 * exits end the process. Bytes read past a line stay with the helper for the next read, which ties
 * a buffer to one process.
 */
#include "agent/transport/web_search/web_search.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include "agent/transport/web_search/web_search_manifest.hpp"
#include "asio/coroutine_frames.hpp"
#include "support/file_read.hpp"

namespace nuvel::runtime::web_search {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Errors come back as the first tuple element instead of being thrown, so each wait below can turn
// them into a Result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kClosedOrTooLong = "search helper closed or exceeded its response limit";

// Holds the slot's lock for one search, and gives it back however the search ends (an abandoned search
// is destroyed at its wait).
class SlotLock {
 public:
  // Does not lock: the mutex must already be held, because the destructor unlocks it
  // unconditionally.
  explicit SlotLock(computer_use::AsyncMutex& mutex) : mutex_(&mutex) {}
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
  ~SlotLock() { mutex_->unlock(); }

 private:
  computer_use::AsyncMutex* mutex_;
};

// Keeps the manifest's interpreter path inside the bundle by its spelling alone: "bin/python3"
// passes, while "/usr/bin/python3" and "../python3" do not. "bin/" fails too, since a trailing
// slash yields an empty last part. Symbolic links are not resolved.
bool is_plain_relative(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  for (const fs::path& part : path) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Made to race another wait with `||`. It ends normally even when the timer is cancelled, because
// the error is dropped.
asio::awaitable<void> expire(asio::steady_timer& timer) { (void)co_await timer.async_wait(kAwait); }

// Reads one line of at most 65,536 bytes into the helper's buffer and takes it out.
asio::awaitable<Result<std::string>> read_line(SearchHelper& helper) {
  // The one extra byte separates a full line from an overlong one. 65,536 bytes with the newline
  // are accepted; a newline at byte 65,537 is found but refused by the length check below, and no
  // newline within 65,537 bytes gives not_found.
  auto buffer = asio::dynamic_buffer(helper.buffered, kMaxReplyLineBytes + 1);
  auto [error, length] = co_await asio::async_read_until(helper.io, buffer, '\n', kAwait);
  if (error == asio::error::eof || error == asio::error::not_found) co_return fail(std::string(kClosedOrTooLong));
  if (error) co_return fail("search helper read failed: " + error.message());
  if (length > kMaxReplyLineBytes) co_return fail(std::string(kClosedOrTooLong));
  // The read may have fetched more than one line. Only `length` bytes, newline included, are
  // taken; the rest stays and is searched first by the next call.
  std::string line = helper.buffered.substr(0, length);
  helper.buffered.erase(0, length);
  co_return line;
}

// For "cats" and 5 this gives {"max_results":5,"query":"cats"} and a newline, which ends the
// request for the helper.
std::string request_line(std::string_view query, std::size_t max_results) {
  std::string line = "{\"max_results\":" + std::to_string(max_results) + ",\"query\":";
  json::append_string(line, query);
  line += "}\n";
  return line;
}

// `line` is taken by value so that it lives in the coroutine frame: the write only refers to its
// bytes and may suspend before all of them are sent.
asio::awaitable<Result<json::Value>> exchange(SearchHelper& helper, std::string line) {
  auto [error, written] = co_await asio::async_write(helper.io, asio::buffer(line), kAwait);
  (void)written;
  if (error) co_return fail("search helper write failed: " + error.message());
  co_return co_await read_helper_response(helper);
}

// The kind is tested before as_u64 reads the number, so a protocol given as the string "1" is
// refused.
bool is_ready_line(const json::Value& value) {
  const json::Value* ready = value.find("ready");
  const json::Value* protocol = value.find("protocol");
  return ready != nullptr && *ready == json::Value(true) && protocol != nullptr &&
         protocol->kind() == json::Value::Kind::unsigned_int && protocol->as_u64() == 1;
}

}  // namespace

Result<fs::path> locate_bundle() {
  // A set variable is final: if its path does not resolve, the search fails and the folder beside
  // the program is not tried.
  if (const char* value = std::getenv(std::string(kBundleVariable).c_str()); value != nullptr) {
    std::error_code error;
    fs::path resolved = fs::canonical(fs::path(value), error);
    if (error) return fail("local search bundle is unavailable: " + error.message());
    return resolved;
  }
  std::error_code error;
  // The link names the running executable, so /opt/app/runtime leads to /opt/app/web-search.
  // Whether that folder exists shows only when start_helper reads the manifest.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  if (!program.has_parent_path() || program.parent_path() == program) return fail("runtime has no parent directory");
  return program.parent_path() / kBundleFolderName;
}

asio::awaitable<Result<json::Value>> read_helper_response(SearchHelper& helper) {
  NUVEL_CO_TRY(line, co_await read_line(helper));
  Result<json::Value> value = json::parse(line);
  if (!value) co_return fail("invalid search helper response: " + value.error().message);
  co_return std::move(*value);
}

asio::awaitable<Result<std::unique_ptr<SearchHelper>>> start_helper(fs::path bundle) {
  Result<std::string> text = util::read_file_capped(bundle / kManifestFileName, kMaxManifestBytes);
  if (!text) co_return fail("local search bundle is missing or unreadable: " + text.error().message);
  Result<Manifest> manifest = read_manifest(*text);
  if (!manifest) co_return fail("invalid search bundle manifest: " + manifest.error().message);
  // Both values are checked before anything is spawned, since `python` becomes the program to run.
  if (manifest->protocol != 1 || !is_plain_relative(fs::path(manifest->python)))
    co_return fail("unsupported search bundle manifest");

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  platform::process::SpawnOptions options;
  options.program = bundle / manifest->python;
  // -I makes Python ignore the PYTHON* variables and the user's site folder, and -B stops it from
  // writing .pyc files into the bundle.
  options.arguments = {"-I", "-B", (bundle / kHelperScript).string()};
  options.working_directory = bundle;
  options.connect_standard_io = true;
  Result<platform::process::ChildProcess> child = platform::process::ChildProcess::spawn(executor, options);
  if (!child) {
    // The spawner names the program; the system's reason is what the user can act on.
    const std::string prefix = "could not start " + options.program.string() + ": ";
    std::string reason = child.error().message;
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    co_return fail("could not start local search: " + reason);
  }
  UniqueFd io = child->take_standard_io();
  if (!io) co_return fail("search helper stdout is missing");
  // From here the helper owns both the process and the descriptor, which release() hands over
  // without closing. A failed return below therefore ends the process as well.
  auto helper = std::make_unique<SearchHelper>(
      SearchHelper{std::move(*child), asio::posix::stream_descriptor(executor, io.release()), {}});

  asio::steady_timer deadline(executor, kStartupLimit);
  // The first side to finish cancels the other. Index 0 is the helper's line or its read error,
  // index 1 the expired timer.
  auto first = co_await (read_helper_response(*helper) || expire(deadline));
  if (first.index() == 1) co_return fail("local search helper startup timed out");
  Result<json::Value>& ready = std::get<0>(first);
  if (!ready) co_return ready.error();
  if (!is_ready_line(*ready)) co_return fail("local search helper did not become ready");
  co_return std::move(helper);
}

asio::awaitable<Result<json::Value>> search(SearchSlot& slot, std::string query, std::size_t max_results) {
  // Done before locking, so a missing bundle is reported without waiting for a search in progress.
  Result<fs::path> bundle = locate_bundle();
  if (!bundle) co_return bundle.error();
  if (!co_await slot.mutex.lock()) co_return fail("local search was cancelled");
  // Created only after lock() succeeded, and before `helper`, so that on an early exit the old
  // process is dropped before the next search gets the lock.
  SlotLock held(slot.mutex);

  // The slot stays empty during the search. If this coroutine is destroyed at a wait, the helper
  // goes with it and no half-finished exchange is left for a later search.
  std::unique_ptr<SearchHelper> helper = std::move(slot.helper);
  if (helper && helper->child.try_wait()) helper.reset();
  if (!helper) {
    NUVEL_CO_TRY(started, co_await start_helper(*bundle));
    helper = std::move(started);
  }

  // The limit starts after the helper is ready and covers the exchange alone. A first search can
  // thus take the 20 s of start-up and another 20 s here, besides the wait for the lock.
  asio::steady_timer deadline(co_await asio::this_coro::executor, kSearchLimit);
  auto replied = co_await (exchange(*helper, request_line(query, max_results)) || expire(deadline));
  // The helper must not be kept after a timeout: its late reply would be read as the answer to the
  // next query.
  if (replied.index() == 1) co_return fail("local Google search timed out");
  Result<json::Value>& reply = std::get<0>(replied);
  // A helper that broke the protocol is dropped with `helper` (which terminates it); the next search
  // starts afresh.
  if (!reply) co_return reply.error();
  slot.helper = std::move(helper);
  co_return std::move(*reply);
}

asio::awaitable<void> shutdown_helper(SearchSlot& slot) {
  if (!co_await slot.mutex.lock()) co_return;
  SlotLock held(slot.mutex);
  // Emptying the slot under the lock means that a later search finds no helper and starts its own.
  std::unique_ptr<SearchHelper> helper = std::move(slot.helper);
  if (!helper) co_return;
  helper->child.kill();
  (void)co_await helper->child.wait();
}

}  // namespace nuvel::runtime::web_search
