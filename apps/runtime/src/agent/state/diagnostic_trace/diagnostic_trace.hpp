// The local diagnostic trace of one voice session: an append-only file of JSON lines, "trace.jsonl", in
// the session's own folder <logs folder>/zo-ruda-traces/<sanitised session id>, with the runtime's own
// steps (source "desktop") and the diagnostics the backend pushes over the voice socket (source
// "backend"). Every record is redacted before it reaches the disk (trace_redaction.hpp); large model
// request and response payloads go to files of their own in the folder's "provider" folder. The trace is
// never sent anywhere.
//
// Threading: a DiagnosticTrace is a shared handle; copies refer to one trace, which closes when the last
// copy goes. record and record_backend_diagnostic may be called from any thread (the session's tasks call
// them on the agent thread): they only take a short lock and enqueue, never wait for the disk or for room,
// and never fail towards the caller; a full queue drops the record and counts it. One writer thread per
// trace ("zo-ruda-trace") owns the files; when the last handle goes, it writes what is still queued and
// ends, and the last handle waits for that, so a trace that has ended is whole on the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::diagnostic_trace {

inline constexpr std::string_view kTraceFolderName = "zo-ruda-traces";
inline constexpr std::string_view kTraceFileName = "trace.jsonl";
inline constexpr std::string_view kProviderFolderName = "provider";
inline constexpr std::string_view kSourceDesktop = "desktop";
inline constexpr std::string_view kSourceBackend = "backend";

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::size_t kWriteBufferBytes = 8192;
// "llm.request" and "llm.response" payloads of this many compact bytes or more go to provider files.
inline constexpr std::size_t kProviderPayloadMinBytes = 262'144;
inline constexpr std::size_t kMaxPathComponentChars = 128;

// One queued record.
struct TraceCommand {
  std::string timestamp;  // local time, RFC 3339 with milliseconds and a numeric offset
  std::uint64_t sequence = 0;
  std::string event;
  std::string source;
  json::Value fields;
  bool flush = false;  // written to the file at once; every drop of it is logged
};

// Test seams. The writer calls `before_write` on its own thread before it handles each command, so a test
// can hold the writer and fill the queue.
struct TraceOptions {
  std::size_t queue_capacity = kQueueCapacity;
  std::function<void(const TraceCommand&)> before_write;
};

class DiagnosticTrace {
 public:
  // Creates <util::logs_dir>/zo-ruda-traces/<sanitised id> (owner-only) and opens its trace.jsonl for
  // appending (an existing file is continued; sequence numbers start again at 1), then starts the writer.
  // Writes nothing itself. Errors: the logs folder's own error text, "could not create the ZO Ruda trace
  // directory: ", "could not open the ZO Ruda trace: ", "could not start the ZO Ruda trace writer: ", each
  // followed by the system's text.
  static Result<DiagnosticTrace> open(std::string_view session_id);
  // The same under a given logs folder.
  static Result<DiagnosticTrace> open_in(const std::filesystem::path& logs_folder,
                                         std::string_view session_id, TraceOptions options = {});

  // Queues one record with the next sequence number and the current local time. Never blocks: when the
  // queue is full or the writer has gone the record is dropped, counted, and logged at warning level when
  // `flush` is set or the new drop total is a power of two. The sequence number is used up either way.
  void record(std::string_view event, std::string_view source, json::Value fields, bool flush) const;
  // The runtime's own records: source "desktop", flushed at once, so that a killed runtime keeps them.
  void record_desktop(std::string_view event, json::Value fields) const;

  // Records one `diagnostic.trace` object of the backend (source "backend", not flushed): whole messages
  // at once, chunked ones ("chunkId", "chunkIndex", "chunkCount", "dataFragment") once every chunk has
  // arrived, reassembled. A bad or inconsistent chunk becomes a "diagnostic.chunk.error" record instead.
  void record_backend_diagnostic(json::Value message) const;

  // The backend's session id as given to open (not sanitised).
  const std::string& session_id() const;
  // The session trace folder.
  const std::filesystem::path& folder() const;
  // Records that could not be queued so far.
  std::uint64_t dropped_total() const;

  struct Shared;

 private:
  explicit DiagnosticTrace(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The name's ASCII letters, digits, "-" and "_", in order, at most the first 128 of them; "unknown" when
// none remain.
std::string sanitize_path_component(std::string_view name);

// A path as text, with bytes that are not well-formed UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace nuvel::runtime::diagnostic_trace
