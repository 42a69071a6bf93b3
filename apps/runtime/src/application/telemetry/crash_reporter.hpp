// The optional crash-report client: the runtime's two reports (the shutdown telemetry and the crash
// report) sent as message events to the store API of the endpoint that NUVEL_SENTRY_DSN names. Nothing
// else of the program is ever sent, and nothing at all without an active client.
//
// Threading and ownership: ReportClient owns one sender thread with its own io_context and HTTP client.
// capture() may be called from any thread, the panic hook included: it only queues (at most
// kMaxQueuedEvents, the rest is dropped) and never waits for the network. close() stops the client after
// sending what is queued, within a bounded time; it blocks its caller meanwhile and must not be called
// from the sender thread. ReportClientHandle makes its client the process-wide active one for as long as
// it lives; releasing it closes the client. The DSN's key is a credential: it reaches the request header
// only, never a log line or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/channel.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::telemetry {

inline constexpr const char* kDsnVariable = "NUVEL_SENTRY_DSN";
inline constexpr std::string_view kProgramName = "nuvel-runtime";
inline constexpr std::string_view kPackageVersion = "0.1.0";
inline constexpr std::string_view kEnvironment = "production";
inline constexpr std::size_t kMaxQueuedEvents = 16;
// How long releasing the client may take to send what it still holds.
inline constexpr std::chrono::milliseconds kShutdownTimeout{2'000};
// Every request ends within this time; a send is never worth holding up the end of the run for longer.
inline constexpr std::chrono::milliseconds kSendTimeout{2'000};
inline constexpr std::uint64_t kMaxReplyBodyBytes = 64 * 1024;

// "nuvel-runtime@0.1.0".
const std::string& release_name();

enum class EventLevel { info, fatal };

// "info", "fatal".
std::string_view level_name(EventLevel level);

// A crash-report endpoint: <scheme>://<public key>[:<secret>]@<host>[:<port>][<path>]/<project id>.
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // as written in the DSN; IPv6 addresses keep their brackets
  std::optional<std::uint16_t> port;
  std::string path;        // before the project id, without its last "/": "" or "/sentry"
  std::string project_id;  // decimal digits
};

// Reads and checks a DSN. Errors name what is wrong and never quote the DSN: "not a URL", "unsupported
// scheme (expected http or https)", "missing public key", "invalid public key", "missing host",
// "invalid port", "missing project id", "invalid project id".
Result<Dsn> parse_dsn(std::string_view text);

// <scheme>://<host>[:<port>]<path>/api/<project id>/store/
std::string store_url(const Dsn& dsn);

// The X-Sentry-Auth header value: "Sentry sentry_version=7, sentry_client=nuvel-runtime/0.1.0,
// sentry_key=<public key>".
std::string auth_header_value(const Dsn& dsn);

struct ReportEvent {
  std::string message;
  EventLevel level = EventLevel::info;
  std::chrono::system_clock::time_point captured_at;
};

// The store API body of one message event: event_id, timestamp, level, message, release, environment,
// tags, platform.
json::Value event_body(const ReportEvent& event, std::string_view event_id, const json::Object& tags);

class ReportClient {
 public:
  // Starts the sender thread. Fails when the HTTP client or the thread cannot be started.
  static Result<std::shared_ptr<ReportClient>> start(Dsn dsn);

  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;
  // Closes with kShutdownTimeout when close() has not run.
  ~ReportClient();

  // A tag sent with every event from now on.
  void set_tag(std::string key, std::string value);

  // Queues one event; false when the queue is full or the client is closing. Never throws or logs.
  bool capture(std::string message, EventLevel level) noexcept;

  // Sends what is queued within `timeout`, drops the rest and stops the sender thread. Idempotent.
  void close(std::chrono::milliseconds timeout) noexcept;

  // For log lines: the endpoint without its key.
  const std::string& host() const { return dsn_.host; }

 private:
  explicit ReportClient(Dsn dsn);
  ReportClient(Dsn dsn, std::pair<util::Sender<ReportEvent>, util::Receiver<ReportEvent>> events);
  void run_sender();
  void deliver(const ReportEvent& event, const json::Object& tags, std::chrono::milliseconds timeout);

  const Dsn dsn_;
  const std::string url_;
  const std::string auth_;

  std::mutex mutex_;
  // The capturing end, dropped by close(): the sender thread then sends what is left until the deadline.
  std::optional<util::Sender<ReportEvent>> events_;                // guarded by mutex_
  util::Receiver<ReportEvent> pending_;                            // used by the sender thread, once started
  json::Object tags_;                                              // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // set by close(); guarded by mutex_

  std::mutex close_mutex_;  // serialises close()
  bool closed_ = false;     // guarded by close_mutex_
  std::thread sender_;

  struct Transport;
  std::unique_ptr<Transport> transport_;  // used by the sender thread only, once started
};

// The tags component = "nuvel-runtime" and diagnostics = "sanitized".
void configure_report_scope(ReportClient& client);

// The active client, or null outside the life of a handle.
std::shared_ptr<ReportClient> active_client();

// Keeps a client active; releasing it (or its end) deactivates the client and closes it with
// kShutdownTimeout. Move-only.
class ReportClientHandle {
 public:
  explicit ReportClientHandle(std::shared_ptr<ReportClient> client);
  ReportClientHandle(ReportClientHandle&& other) noexcept;
  ReportClientHandle& operator=(ReportClientHandle&& other) noexcept;
  ReportClientHandle(const ReportClientHandle&) = delete;
  ReportClientHandle& operator=(const ReportClientHandle&) = delete;
  ~ReportClientHandle();

  void release() noexcept;
  ReportClient* client() const { return client_.get(); }

 private:
  std::shared_ptr<ReportClient> client_;
};

}  // namespace nuvel::runtime::telemetry
