/*
 * Takes diagnostic records, numbers and queues them, and has one background thread redact,
 * serialise and write them as JSON lines. record stamps a TraceCommand and tries to queue it;
 * writer_loop receives it and write_command turns it into a line, moving a large model payload to
 * a provider file first. record_backend_diagnostic passes chunked messages through the
 * ChunkAssembler and then joins the same path. All copies of a handle use one Shared, whose two
 * locks guard the queue's sending end and the pending chunks; destroying it closes the queue and
 * then waits for the writer.
 */
#include "agent/state/diagnostic_trace/diagnostic_trace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/state/diagnostic_trace/chunk_assembly.hpp"
#include "agent/state/trace_redaction/trace_redaction.hpp"
#include "application/faults/fault.hpp"
#include "support/app_dirs.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"
#include "support/named_thread.hpp"
#include "support/poison_mutex.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::diagnostic_trace {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvel_runtime::agent::diagnostic_trace";
// Linux keeps at most 15 bytes of a thread name, so the writer's full name "zo-ruda-diagnostic-trace" is
// shortened.
constexpr util::ThreadName kWriterThreadName{"zo-ruda-trace"};
constexpr std::string_view kChunkErrorEvent = "diagnostic.chunk.error";
// A reopened trace starts its sequence numbers again, so a payload file name may already be taken; the
// next free name with a counter suffix is used instead, up to this many tries.
constexpr int kMaxPayloadNameAttempts = 1000;

// Stops at the largest value instead of wrapping to 0, so a sequence number or drop total never
// goes backwards.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Writes whole lines through an 8 KiB buffer; errors are dropped, as the trace may never disturb the
// session.
class BufferedWriter {
 public:
  explicit BufferedWriter(UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kWriteBufferBytes); }

  void append(std::string_view bytes) {
    // Flushing first keeps the bytes in order and the buffer within its size: with 8000 bytes
    // held, a line of 300 would make 8300, over 8192, so the 8000 go out before it.
    if (buffer_.size() + bytes.size() > kWriteBufferBytes) flush();
    // The buffer is empty by now, so a line of 8192 bytes or more can bypass it without overtaking
    // earlier ones.
    if (bytes.size() >= kWriteBufferBytes) {
      write_out(bytes);
    } else {
      buffer_.append(bytes);
    }
  }

  void flush() {
    write_out(buffer_);
    buffer_.clear();
  }

 private:
  void write_out(std::string_view bytes) {
    // A failed write loses these bytes only; the next ones are tried again.
    [[maybe_unused]] const int ignored = util::write_all(fd_.get(), bytes);
  }

  UniqueFd fd_;
  std::string buffer_;
};

// Returns false only when the open fails, with errno left for the caller: O_EXCL gives EEXIST for
// a name already taken.
bool write_new_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return false;
  // A payload file that could not be written whole is still named in the trace line.
  [[maybe_unused]] const int ignored = util::write_all(fd.get(), bytes);
  (void)private_file::secure_path(path, false);
  return true;
}

json::Value data_member_or_null(const json::Value& fields, std::string_view key) {
  const json::Value* data = fields.find("data");
  return data != nullptr ? data->member_or_null(key) : json::Value();
}

// Writes the payload to a provider file of its own and gives the summary that stands for it in the line.
json::Value store_provider_payload(const fs::path& folder, const TraceCommand& command,
                                   const json::Value& fields, const std::string& serialized) {
  const fs::path provider_folder = folder / kProviderFolderName;
  std::error_code ignored;
  fs::create_directories(provider_folder, ignored);
  (void)private_file::secure_path(provider_folder, true);

  // Sequence 7 of "llm.request" gives 000007-llmrequest, since sanitising drops the dot; if that
  // file exists, the next try is 000007-llmrequest-1.json.
  const std::string stem = fmt::format("{:06}-{}", command.sequence, sanitize_path_component(command.event));
  std::string file_name = stem + ".json";
  for (int attempt = 1; attempt <= kMaxPayloadNameAttempts; ++attempt) {
    // Exclusive creation: a name in a summary is either this payload's file or no file at all, never an
    // older payload's.
    if (write_new_file(provider_folder / file_name, serialized)) break;
    // Another name helps only when this one is taken; after any other error the loop ends and the
    // summary is still built.
    if (errno != EEXIST) break;
    file_name = stem + "-" + std::to_string(attempt) + ".json";
  }
  const fs::path relative = fs::path(kProviderFolderName) / file_name;

  json::Value payload;
  payload.set("bytes", static_cast<std::uint64_t>(serialized.size()));
  payload.set("mime_type", "application/json");
  payload.set("path", path_text(folder / relative));
  payload.set("relative_path", path_text(relative));
  // Size and hash come from the same redacted text that goes to the file, so a reader can check
  // the file against its line.
  payload.set("sha256", trace_redaction::sha256_hex(serialized));

  json::Value summary;
  summary.set("backend_sequence", fields.member_or_null("backendSequence"));
  summary.set("backend_timestamp", fields.member_or_null("timestamp"));
  summary.set("model_round_id", data_member_or_null(fields, "model_round_id"));
  summary.set("model_round_number", data_member_or_null(fields, "model_round_number"));
  summary.set("provider_payload", std::move(payload));
  // write_command reads session_id from whatever data it ends up with, so the summary must carry
  // it too.
  summary.set("session_id", fields.member_or_null("session_id"));
  summary.set("tool_batch_id", data_member_or_null(fields, "tool_batch_id"));
  summary.set("turn_id", fields.member_or_null("turnId"));
  return summary;
}

void write_command(BufferedWriter& out, const fs::path& folder, TraceCommand& command) {
  // Redaction runs before anything is serialised, so the line, the size test, the provider file
  // and its hash all use the redacted fields.
  trace_redaction::redact_record(command.event, command.fields);
  json::Value data = std::move(command.fields);
  if (command.event == "llm.request" || command.event == "llm.response") {
    const std::string serialized = json::to_compact(data);
    if (serialized.size() >= kProviderPayloadMinBytes)
      data = store_provider_payload(folder, command, data, serialized);
  }
  json::Value line;
  line.set("session_id", data.member_or_null("session_id"));
  line.set("data", std::move(data));
  line.set("event", command.event);
  line.set("sequence", command.sequence);
  line.set("source", command.source);
  line.set("timestamp", command.timestamp);
  std::string text = json::to_compact(line);
  text.push_back('\n');
  out.append(text);
  // This also pushes out earlier lines still in the buffer, so a desktop record brings the
  // unflushed backend lines before it to the file.
  if (command.flush) out.flush();
}

void writer_loop(util::Receiver<TraceCommand> commands, UniqueFd file, fs::path folder,
                 std::function<void(const TraceCommand&)> before_write) {
  try {
    BufferedWriter out(std::move(file));
    // The loop ends once the sender is gone and the queue is empty, which ~Shared relies on.
    while (auto command = commands.receive()) {
      if (before_write) before_write(*command);
      write_command(out, folder, *command);
    }
    // BufferedWriter has no flushing destructor, so without this the last lines queued without the
    // flush flag would be lost.
    out.flush();
  } catch (...) {
    // Contained, so that the session goes on: later records are refused as "writer disconnected". The
    // crash is still reported like any other.
    faults::report_contained(std::current_exception());
  }
  // Dropping the receiver here refuses every later record as "writer disconnected".
}

}  // namespace

// What all copies of one handle share. The two locks are never held together:
// record_backend_diagnostic lets go of chunk_lock before it records, so storing a chunk does not
// hold up callers of record.
struct DiagnosticTrace::Shared {
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // The last handle waits for the writer: records still queued when a session ends would otherwise be lost
  // when the process exits right after it.
  ~Shared() {
    // Order matters: joining while the sender still exists would wait for a writer that itself
    // waits for more commands.
    commands.reset();  // the writer ends once it has written what is queued
    if (!writer.joinable()) return;
    // A thread cannot join itself: std::thread::join would throw, and an exception leaving this
    // destructor would end the process.
    if (writer.get_id() == std::this_thread::get_id()) {
      writer.detach();  // a last handle let go by the writer itself
    } else {
      writer.join();
    }
  }

  std::string session_id;
  fs::path folder;
  std::thread writer;

  util::PoisonMutex sender_lock;
  std::uint64_t next_sequence = 1;                     // guarded by sender_lock
  std::optional<util::Sender<TraceCommand>> commands;  // set once opened, used under sender_lock

  util::PoisonMutex chunk_lock;
  ChunkAssembler chunks;  // guarded by chunk_lock

  std::atomic<std::uint64_t> dropped{0};

  void note_drop(bool flush, util::TrySendResult outcome) {
    std::uint64_t previous = dropped.load();
    std::uint64_t total = 0;
    do {
      // A failed exchange reloads previous, so total is worked out anew from the current value on
      // each round.
      total = saturating_increment(previous);
    } while (!dropped.compare_exchange_weak(previous, total));
    // Without the flag, drops 1, 2, 4 and 8 are logged and 3, 5, 6 and 7 are not, which keeps a
    // full queue from flooding the log.
    if (flush || is_power_of_two(total)) {
      const std::string_view why =
          outcome == util::TrySendResult::full ? "queue full" : "writer disconnected";
      logging::log_warn(kLogTarget, "ZO Ruda diagnostic trace dropped command (" + std::string(why) +
                                        "); dropped_total=" + std::to_string(total));
    }
  }

  void record_chunk_error(const DiagnosticTrace& trace, std::string_view error) const {
    json::Value fields;
    fields.set("error", error);
    fields.set("session_id", session_id);
    trace.record_desktop(kChunkErrorEvent, std::move(fields));
  }
};

Result<DiagnosticTrace> DiagnosticTrace::open(std::string_view session_id) {
  auto logs = util::logs_dir();
  if (!logs) return logs.error();
  return open_in(*logs, session_id);
}

Result<DiagnosticTrace> DiagnosticTrace::open_in(const fs::path& logs_folder, std::string_view session_id,
                                                 TraceOptions options) {
  const fs::path folder = logs_folder / kTraceFolderName / sanitize_path_component(session_id);
  std::error_code error;
  // A folder that already exists is no error, so a session opened again continues its file.
  fs::create_directories(folder, error);
  if (error) return fail("could not create the ZO Ruda trace directory: " + error.message());
  (void)private_file::secure_path(folder, true);

  const fs::path file_path = folder / kTraceFileName;
  UniqueFd file(::open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return fail("could not open the ZO Ruda trace: " + util::system_error_text(errno));
  (void)private_file::secure_path(file_path, false);

  auto [sender, receiver] = util::make_channel<TraceCommand>(options.queue_capacity);
  auto writer = util::start_named_thread(
      kWriterThreadName, [commands = std::move(receiver), file = std::move(file), folder,
                          before_write = std::move(options.before_write)]() mutable {
        writer_loop(std::move(commands), std::move(file), folder, std::move(before_write));
      });
  if (!writer) return fail("could not start the ZO Ruda trace writer: " + writer.error().message);

  auto shared = std::make_shared<Shared>();
  shared->session_id = std::string(session_id);
  shared->folder = folder;
  shared->writer = std::move(*writer);
  shared->commands.emplace(std::move(sender));
  return DiagnosticTrace(std::move(shared));
}

void DiagnosticTrace::record_desktop(std::string_view event, json::Value fields) const {
  record(event, kSourceDesktop, std::move(fields), true);
}

void DiagnosticTrace::record(std::string_view event, std::string_view source, json::Value fields,
                             bool flush) const {
  Shared& shared = *shared_;
  // Numbering and queueing happen under one lock, so queue order matches sequence order and a
  // dropped record shows as a gap in the numbers. A poisoned lock ends the call before a number is
  // taken.
  auto guard = shared.sender_lock.lock();
  if (guard.was_poisoned()) return;
  TraceCommand command;
  command.sequence = shared.next_sequence;
  shared.next_sequence = saturating_increment(shared.next_sequence);
  command.timestamp = util::format_local_timestamp(std::chrono::system_clock::now());
  command.event = std::string(event);
  command.source = std::string(source);
  command.fields = std::move(fields);
  command.flush = flush;
  const auto outcome = shared.commands->try_send(std::move(command));
  if (outcome != util::TrySendResult::sent) shared.note_drop(flush, outcome);
}

void DiagnosticTrace::record_backend_diagnostic(json::Value message) const {
  Shared& shared = *shared_;
  // The mere presence of chunkId makes the message a chunk, whatever the member's type;
  // check_chunk then rejects a wrong one.
  if (message.find("chunkId") != nullptr) {
    if (const std::string_view invalid = check_chunk(message); !invalid.empty())
      return shared.record_chunk_error(*this, invalid);
    // Starts as the error that stands when chunk_lock is poisoned and add is not called.
    Result<std::optional<ChunkAssembly>> added = fail("diagnostic chunk state is unavailable");
    {
      // Held for add alone: parsing the joined text and recording, which takes sender_lock, happen
      // after the release.
      auto guard = shared.chunk_lock.lock();
      if (!guard.was_poisoned()) added = shared.chunks.add(message);
    }
    if (!added) return shared.record_chunk_error(*this, added.error().message);
    if (!*added) return;
    auto assembled = assembled_message(**added);
    if (!assembled) return shared.record_chunk_error(*this, assembled.error().message);
    message = std::move(*assembled);
  }

  const json::Value* event_member = message.find("event");
  // Copied, because the erase below destroys the member it comes from.
  const std::string event = event_member != nullptr && event_member->is_string()
                                ? event_member->as_string()
                                : std::string(kDefaultBackendEvent);
  if (message.is_object()) {
    message.as_object().erase("type");
    message.as_object().erase("event");
    // Replaces any session_id the backend sent with the id given to open.
    message.set("session_id", shared.session_id);
  }
  record(event, kSourceBackend, std::move(message), false);
}

const std::string& DiagnosticTrace::session_id() const { return shared_->session_id; }

const fs::path& DiagnosticTrace::folder() const { return shared_->folder; }

std::uint64_t DiagnosticTrace::dropped_total() const { return shared_->dropped.load(); }

std::string sanitize_path_component(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (kept.size() >= kMaxPathComponentChars) break;
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Dots, slashes and blanks are dropped, so "../a b" gives "ab" and the result is a single path
    // component; ".." leaves nothing and becomes "unknown".
    if (allowed) kept.push_back(c);
  }
  return kept.empty() ? std::string("unknown") : kept;
}

std::string path_text(const fs::path& path) { return util::replace_invalid_utf8(path.native()); }

}  // namespace nuvel::runtime::diagnostic_trace
