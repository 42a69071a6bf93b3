/*
 * Turns runtime reports into Sentry message events and posts them from a dedicated thread.
 * parse_dsn() splits the configured endpoint, and the ReportClient constructor derives the request
 * URL and auth header from the parts. An event goes from capture() through a bounded channel to
 * run_sender(), which copies the current tags and passes both to deliver() for one HTTP POST at a
 * time. close() sets a deadline and drops the sending end of the channel, which lets the thread
 * finish and be joined. A process-wide slot, filled and emptied by ReportClientHandle, is how
 * reporting code finds the client.
 */
#include "application/telemetry/crash_reporter.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <exception>
#include <utility>

#include "application/telemetry/telemetry.hpp"
#include "capabilities/http_client.hpp"
#include "support/log.hpp"
#include "support/named_thread.hpp"
#include "support/unicode_case.hpp"

namespace nuvel::runtime::telemetry {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

constexpr std::string_view kCrashReporterLogTarget = "nuvel_runtime::telemetry";
constexpr std::string_view kPlatform = "native";
constexpr std::string_view kSentryProtocolVersion = "7";
// Fifteen characters: the longest name a Linux thread can carry.
constexpr util::ThreadName kSenderThreadName{"nuvel-telemetry"};
// After the last event, how long the HTTP client may take to close its connections.
constexpr std::chrono::milliseconds kClientCloseTime{200};
// A project id of more digits cannot be a 64-bit number.
constexpr std::size_t kMaxProjectIdDigits = 19;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// Keys are hexadecimal in practice; anything outside this set could bend the header it is put into.
bool is_key_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.';
}

// 32 lower-case hexadecimal digits of a random UUID.
std::string new_event_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : id) {
    // Each of the 16 bytes gives two digits, high half first: 0x4F becomes "4f".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

struct ActiveClient {
  std::mutex mutex;
  std::shared_ptr<ReportClient> client;
};

// Never destroyed: a panic on a thread that outlives main may still look for the client during exit.
ActiveClient& active_client_slot() {
  static ActiveClient* const slot = new ActiveClient();
  return *slot;
}

void set_active_client(std::shared_ptr<ReportClient> client) {
  ActiveClient& slot = active_client_slot();
  std::lock_guard lock(slot.mutex);
  // After the swap the parameter holds the previous client, and it outlives the lock guard. If it
  // was the last owner, the closing that its destructor does, which can block, runs without the
  // slot's mutex.
  slot.client.swap(client);
}

void clear_active_client(const ReportClient* client) {
  // Declared before the lock so that it is destroyed after it, for the same reason as in
  // set_active_client().
  std::shared_ptr<ReportClient> previous;
  ActiveClient& slot = active_client_slot();
  std::lock_guard lock(slot.mutex);
  // Compared by address, so that releasing an older handle leaves a newer client active.
  if (slot.client.get() == client) previous.swap(slot.client);
}

// The request is taken by value and lives in the coroutine frame, but `client` and `host` are
// references and must outlive the send; deliver() passes members of the ReportClient. Only the
// host and the kind of error or the status are logged. Any status outside 200 to 299, a redirect
// included, counts as not accepted.
asio::awaitable<void> send_event(const http::Client& client, http::Request request, const std::string& host) {
  const http::HttpResult<http::Response> reply = co_await client.send(std::move(request));
  if (!reply) {
    logging::log_warn(kCrashReporterLogTarget, "diagnostics event not delivered to " + host + ": " +
                                                   std::string(kind_name(reply.error().kind)));
  } else if (reply->status < 200 || reply->status > 299) {
    logging::log_warn(kCrashReporterLogTarget, "diagnostics event not accepted by " + host + ": HTTP " +
                                                   std::to_string(reply->status));
  }
}

}  // namespace

const std::string& release_name() {
  static const std::string name = std::string(kProgramName) + "@" + std::string(kPackageVersion);
  return name;
}

std::string_view level_name(EventLevel level) {
  switch (level) {
    case EventLevel::info:
      return "info";
    case EventLevel::fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, which is then reported as "info".
  return "info";
}

Result<Dsn> parse_dsn(std::string_view text) {
  const auto parsed = urls::parse_uri(text);
  if (!parsed) return fail("not a URL");
  const urls::url_view& url = *parsed;

  Dsn dsn;
  dsn.scheme = util::to_lower_ascii(url.scheme());
  if (dsn.scheme != "http" && dsn.scheme != "https")
    return fail("unsupported scheme (expected http or https)");
  if (!url.has_authority() || url.encoded_host().empty()) return fail("missing host");
  dsn.host = std::string(url.encoded_host());

  if (!url.has_userinfo() || url.encoded_user().empty()) return fail("missing public key");
  const std::string_view key = url.encoded_user();
  // The check runs on the still percent-encoded text. "%" is outside the set, so an accepted key
  // reads the same encoded or decoded, and no comma or space can split the value that
  // auth_header_value() builds.
  if (!std::all_of(key.begin(), key.end(), is_key_char)) return fail("invalid public key");
  dsn.public_key = std::string(key);

  if (url.has_port()) {
    const std::string_view port = url.port();
    // A colon with no digits after it is accepted and leaves dsn.port unset, as if no port had
    // been given.
    if (!port.empty()) {
      // port_number() also gives 0 when the digits do not fit 16 bits, so 70000 is refused along
      // with a literal 0.
      if (!all_digits(port) || url.port_number() == 0) return fail("invalid port");
      dsn.port = url.port_number();
    }
  }

  const std::string_view path = url.encoded_path();
  // With an authority a path must begin with "/"; the parser reads a port of letters as a path instead.
  if (!path.empty() && path.front() != '/') return fail("invalid port");
  // The last segment is the project id and everything before its slash is the path prefix. For
  // "/sentry/42" the last slash is at index 7, giving project "42" and path "/sentry"; for "/42"
  // the path is empty. A trailing slash leaves no project id and is an error.
  const std::size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos || last_slash + 1 == path.size())
    return fail("missing project id");
  const std::string_view project = path.substr(last_slash + 1);
  if (!all_digits(project) || project.size() > kMaxProjectIdDigits) return fail("invalid project id");
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last_slash));
  return dsn;
}

std::string store_url(const Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  if (dsn.port) url += ":" + std::to_string(*dsn.port);
  // Path "/sentry" with project 42 gives "/sentry/api/42/store/". This relies on dsn.path having
  // no trailing slash of its own.
  return url + dsn.path + "/api/" + dsn.project_id + "/store/";
}

std::string auth_header_value(const Dsn& dsn) {
  return "Sentry sentry_version=" + std::string(kSentryProtocolVersion) +
         ", sentry_client=" + std::string(kProgramName) + "/" + std::string(kPackageVersion) +
         ", sentry_key=" + dsn.public_key;
}

json::Value event_body(const ReportEvent& event, std::string_view event_id, const json::Object& tags) {
  json::Object body;
  body.emplace("environment", json::Value(kEnvironment));
  body.emplace("event_id", json::Value(event_id));
  body.emplace("level", json::Value(level_name(event.level)));
  body.emplace("message", json::Value(event.message));
  body.emplace("platform", json::Value(kPlatform));
  body.emplace("release", json::Value(release_name()));
  body.emplace("tags", json::Value(tags));
  // The time of capture, not of sending, so waiting in the queue does not shift the event.
  body.emplace("timestamp", json::Value(format_rfc3339_utc(event.captured_at)));
  return json::Value(std::move(body));
}

// The HTTP client runs on the executor of `io`, so `io` is declared first and therefore destroyed
// last.
struct ReportClient::Transport {
  asio::io_context io;
  std::optional<http::Client> http;
};

ReportClient::ReportClient(Dsn dsn)
    : ReportClient(std::move(dsn), util::make_channel<ReportEvent>(kMaxQueuedEvents)) {}

ReportClient::ReportClient(Dsn dsn, std::pair<util::Sender<ReportEvent>, util::Receiver<ReportEvent>> events)
    : dsn_(std::move(dsn)),
      url_(store_url(dsn_)),
      auth_(auth_header_value(dsn_)),
      events_(std::move(events.first)),
      pending_(std::move(events.second)),
      transport_(std::make_unique<Transport>()) {}

Result<std::shared_ptr<ReportClient>> ReportClient::start(Dsn dsn) {
  // The constructor is private, so std::make_shared cannot reach it. If a later step fails,
  // destroying this client is harmless: `sender_` is not joinable and close() has nothing to wait
  // for.
  std::shared_ptr<ReportClient> client(new ReportClient(std::move(dsn)));
  auto http = http::Client::create(client->transport_->io.get_executor());
  if (!http) return fail("could not start the HTTP client: " + http.error().message);
  client->transport_->http.emplace(std::move(*http));
  // The HTTP client has to be in place before this, because the thread uses it without a lock. The
  // thread gets a raw pointer: an owning one could make it the last owner and have the destructor
  // join its own thread. The pointer stays valid because the destructor joins the thread first.
  auto sender = util::start_named_thread(kSenderThreadName, [raw = client.get()] { raw->run_sender(); });
  if (!sender) return fail("could not start the sender thread");
  client->sender_ = std::move(*sender);
  return client;
}

ReportClient::~ReportClient() { close(kShutdownTimeout); }

void ReportClient::set_tag(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  tags_.insert_or_assign(std::move(key), json::Value(std::move(value)));
}

bool ReportClient::capture(std::string message, EventLevel level) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Empty once close() has begun; sharing `mutex_` with close() means no event can enter the
    // queue after that.
    if (!events_) return false;
    return events_->try_send(ReportEvent{std::move(message), level, std::chrono::system_clock::now()}) ==
           util::TrySendResult::sent;
  } catch (...) {
    return false;
  }
}

void ReportClient::close(std::chrono::milliseconds timeout) noexcept {
  // Held through the join, so a second caller returns only when the first has finished stopping
  // the thread.
  std::lock_guard close_lock(close_mutex_);
  if (closed_) return;
  closed_ = true;
  {
    // The deadline and the dropped sender become visible together. The lock must end before the
    // join, since run_sender() takes `mutex_` for each event and would otherwise never finish.
    std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + timeout;
    events_.reset();
  }
  // Every request ends within kSendTimeout and none starts after the deadline, so this wait is bounded.
  if (sender_.joinable()) sender_.join();
}

void ReportClient::run_sender() {
  // Ends once close() has dropped the capturing end and everything queued is sent, or at its deadline.
  while (std::optional<ReportEvent> event = pending_.receive()) {
    json::Object tags;
    std::chrono::milliseconds timeout = kSendTimeout;
    {
      std::lock_guard lock(mutex_);
      if (deadline_) {
        // The cast truncates, so less than one millisecond counts as none left. With 500 ms to the
        // deadline a request gets min(2000, 500) = 500 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        timeout = std::min(timeout, left);
      }
      // Copied so that the lock is not held during the request, which would make capture() and
      // set_tag() wait for the network.
      tags = tags_;
    }
    deliver(*event, tags, timeout);
  }
  Transport& transport = *transport_;
  // Destroying the client comes first, then the loop runs to let its remaining handlers finish;
  // run_for() returns early if no work is left.
  transport.http.reset();
  transport.io.restart();
  transport.io.run_for(kClientCloseTime);
}

void ReportClient::deliver(const ReportEvent& event, const json::Object& tags,
                           std::chrono::milliseconds timeout) {
  Transport& transport = *transport_;
  try {
    http::Request request;
    request.method = "POST";
    request.url = url_;
    request.set_header("Content-Type", "application/json");
    request.set_header("X-Sentry-Auth", auth_);
    request.body = json::to_compact(event_body(event, new_event_id(), tags));
    request.connect_timeout = timeout;
    request.total_timeout = timeout;
    request.max_body_bytes = kMaxReplyBodyBytes;

    // Set by the completion handler below, which refers to this stack frame. The loop stops as
    // soon as the send completes, even if the io_context still has other work. The handler ignores
    // the exception pointer, so a send that throws ends the loop in the same way.
    bool done = false;
    // An io_context that ran out of work stays stopped, and run_one() would then return 0 at once
    // without sending anything.
    transport.io.restart();
    asio::co_spawn(transport.io, send_event(*transport.http, std::move(request), dsn_.host),
                   [&done](std::exception_ptr) { done = true; });
    while (!done && transport.io.run_one() != 0) {
    }
  } catch (...) {
    // A fault inside the send has been reported where it was raised; the next event may still go out.
  }
}

void configure_report_scope(ReportClient& client) {
  client.set_tag("component", std::string(kProgramName));
  client.set_tag("diagnostics", "sanitized");
}

std::shared_ptr<ReportClient> active_client() {
  ActiveClient& slot = active_client_slot();
  std::lock_guard lock(slot.mutex);
  // The returned copy keeps the client alive for its user even if the handle is released
  // meanwhile; capture() on it then returns false.
  return slot.client;
}

ReportClientHandle::ReportClientHandle(std::shared_ptr<ReportClient> client) : client_(std::move(client)) {
  set_active_client(client_);
}

ReportClientHandle::ReportClientHandle(ReportClientHandle&& other) noexcept
    : client_(std::move(other.client_)) {}

ReportClientHandle& ReportClientHandle::operator=(ReportClientHandle&& other) noexcept {
  if (this != &other) {
    // The old client is closed before the new one is taken over, so an assignment can block for
    // the shutdown time. The new client's own handle has already made it active, and
    // clear_active_client() leaves it so.
    release();
    client_ = std::move(other.client_);
  }
  return *this;
}

ReportClientHandle::~ReportClientHandle() { release(); }

void ReportClientHandle::release() noexcept {
  if (!client_) return;
  // Deactivated before closing, so that new reports no longer find a client that is shutting down.
  clear_active_client(client_.get());
  client_->close(kShutdownTimeout);
  client_.reset();
}

}  // namespace nuvel::runtime::telemetry
