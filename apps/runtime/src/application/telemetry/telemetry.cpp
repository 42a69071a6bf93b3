/*
 * Collects counters and latency samples for the whole run and turns them into a shutdown report
 * and a crash report. The record_ functions update one global LocalTelemetry: counters are
 * atomics, while the latency lists share a lock that can become poisoned. snapshot() copies what
 * it can get without waiting and builds the JSON from the copy. Both reports then take the same
 * two steps, a file in the diagnostics folder and an event queued on the active crash-report
 * client, and neither step depends on the other succeeding. init() has to run first for the second
 * step to have a client.
 */
#include "application/telemetry/telemetry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "support/app_dirs.hpp"
#include "support/log.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::telemetry {
namespace {

constexpr std::string_view kLogTarget = "nuvel_runtime::telemetry";
constexpr std::string_view kDiagnosticsFolder = "diagnostics";
constexpr std::string_view kFileLabel = "runtime telemetry";
constexpr std::string_view kPanicReason = "panic";
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Indexed by the Counter value, so the order must match the enum exactly. A name in the wrong
// place would still compile and label another counter's figure; too few names would leave empty
// keys at the end.
constexpr std::array<std::string_view, kCounterCount> kCounterNames = {
    "agent_thread_panics",
    "japanese_stt",
    "japanese_stt_failures",
    "local_model_load_failures",
    "local_model_loads",
    "local_transcript_empty",
    "local_transcript_queue_drops",
    "local_transcripts",
    "playback_underruns",
    "process_panics",
    "vad_false_starts",
    "vad_speech_starts",
    "websocket_connections",
    "websocket_failures",
    "websocket_protocol_errors",
    "websocket_reconnects",
};

// Indexed by the Latency value under the same rule as kCounterNames.
constexpr std::array<std::string_view, kLatencyCount> kLatencyNames = {
    "cancellation_to_silence", "first_audible",     "first_fish_audio",    "japanese_stt",
    "llm_first_text",          "local_asr",         "local_asr_rtf_milli", "local_model_load",
    "local_utterance",         "open_mic_endpoint", "turn_accepted",       "websocket_connect",
    "websocket_session",
};

constexpr std::size_t index_of(Counter counter) { return static_cast<std::size_t>(counter); }
constexpr std::size_t index_of(Latency list) { return static_cast<std::size_t>(list); }

// Two threads writing the same report at once would race on its temporary file.
std::mutex& report_file_mutex() {
  // Allocated and never freed, so a thread still writing a report during exit finds a live mutex.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

}  // namespace

// at() throws std::out_of_range for a value outside the enumerators.
std::string_view counter_name(Counter counter) { return kCounterNames.at(index_of(counter)); }
std::string_view latency_name(Latency list) { return kLatencyNames.at(index_of(list)); }

std::uint64_t to_millis(Duration elapsed) {
  const std::uint64_t fraction = elapsed.nanoseconds / 1'000'000u;
  // Tests for overflow before multiplying. The largest number of seconds that fits is (max -
  // fraction) / 1000, rounded down. As an ordinary case, 1 s and 999,999,999 ns gives 1000 + 999 =
  // 1999.
  if (elapsed.seconds > (kMaxU64 - fraction) / 1'000u) return kMaxU64;
  return elapsed.seconds * 1'000u + fraction;
}

std::uint64_t rtf_to_milli(double real_time_factor) {
  // NaN needs its own test because every ordered comparison with it is false; it would pass both
  // range checks and reach a cast with undefined behaviour. Infinity is caught by the upper check.
  if (std::isnan(real_time_factor) || real_time_factor <= 0.0) return 0;
  const double scaled = real_time_factor * 1'000.0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (scaled >= 18446744073709551616.0) return kMaxU64;
  // In range by now, so the cast only drops the fraction: a factor of 0.25 gives 250, and 0.0004
  // gives 0.
  return static_cast<std::uint64_t>(scaled);
}

json::Value summarize(std::vector<std::uint64_t> values) {
  const std::uint64_t count = values.size();
  std::uint64_t max = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  // With no values, count - 1 would wrap around, so an empty list keeps the zeros.
  if (!values.empty()) {
    std::sort(values.begin(), values.end());
    const auto at_percentile = [&values, count](std::uint64_t p) {
      // Nearest rank, with the 50 rounding to the closest index. For 10, 20, 30, 40 the p50 index
      // is (150 + 50) / 100 = 2, giving 30, and the p95 index is (285 + 50) / 100 = 3, giving 40.
      // For p up to 100 the index never passes count - 1.
      return values[(p * (count - 1) + 50) / 100];
    };
    max = values.back();
    p50 = at_percentile(50);
    p95 = at_percentile(95);
  }
  json::Object summary;
  summary.emplace("count", json::Value(count));
  summary.emplace("max", json::Value(max));
  summary.emplace("p50", json::Value(p50));
  summary.emplace("p95", json::Value(p95));
  return json::Value(std::move(summary));
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so the time of day is never negative: one second before
  // the 1970 epoch becomes 23:59:59 of the previous day.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(when - day)};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = static_cast<std::uint64_t>(time.subseconds().count());
  // Picks the shortest fraction that loses nothing: 120,000,000 ns gives ".120", 120,500,000 ns
  // gives ".120500", and a whole second gives no fraction at all.
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

// Two clocks are read: the system clock for the printed start time, and the steady clock for
// uptime, which changes to the system time do not affect.
LocalTelemetry::LocalTelemetry()
    : started_at_(format_rfc3339_utc(std::chrono::system_clock::now())),
      start_instant_(std::chrono::steady_clock::now()) {
  // One place beyond the cap, so that appending never allocates while the lock is held.
  for (auto& list : latencies_) list.reserve(kMaxLatencyValues + 1);
}

// The language makes the first call's initialisation safe between threads. The start time and the
// uptime count from that first call, not from the start of the process.
LocalTelemetry& LocalTelemetry::global() {
  // Never destroyed: threads that outlive main, and the panic hook, may still record during exit.
  static LocalTelemetry* const instance = new LocalTelemetry();
  return *instance;
}

void LocalTelemetry::increment(Counter counter) noexcept {
  counters_[index_of(counter)].fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t LocalTelemetry::counter(Counter counter) const noexcept {
  return counters_[index_of(counter)].load(std::memory_order_seq_cst);
}

void LocalTelemetry::add(Latency list, std::uint64_t value) noexcept {
  try {
    const auto guard = latency_lock_.lock();
    if (guard.was_poisoned()) return;
    auto& values = latencies_[index_of(list)];
    // Appended first and trimmed after, so the list briefly holds 513 values, which the reserved
    // capacity covers. The erase then removes the oldest one and shifts the other 512 down.
    values.push_back(value);
    if (values.size() > kMaxLatencyValues) {
      values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(kMaxLatencyValues));
    }
  } catch (...) {
    // Leaving the guard by the exception has marked the lock; the lists stay out of every later report.
  }
}

json::Value LocalTelemetry::snapshot(std::string_view reason) const {
  std::array<std::vector<std::uint64_t>, kLatencyCount> lists;
  // try_lock() keeps the panic hook from waiting on a lock that its own thread or a stopped one
  // may hold. If the lock is taken or poisoned, the lists stay empty and are reported with a count
  // of 0, while the counters are still reported. Sorting and building the JSON happen after the
  // lock is released.
  if (const auto guard = latency_lock_.try_lock(); guard && !guard->was_poisoned()) lists = latencies_;

  json::Object counters;
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    // Each counter is loaded on its own, so increments made meanwhile may show in some figures and
    // not in others.
    counters.emplace(std::string(kCounterNames[i]),
                     json::Value(counters_[i].load(std::memory_order_seq_cst)));
  }
  json::Object latency;
  for (std::size_t i = 0; i < kLatencyCount; ++i) {
    latency.emplace(std::string(kLatencyNames[i]), summarize(std::move(lists[i])));
  }
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_instant_);

  json::Object report;
  report.emplace("app_version", json::Value(kAppVersion));
  report.emplace("counters", json::Value(std::move(counters)));
  report.emplace("generated_at", json::Value(format_rfc3339_utc(std::chrono::system_clock::now())));
  report.emplace("kind", json::Value("local_telemetry"));
  report.emplace("latency_ms", json::Value(std::move(latency)));
  report.emplace("reason", json::Value(util::replace_control_chars(reason, kMaxReasonChars)));
  report.emplace("schema_version", json::Value(kSchemaVersion));
  report.emplace("started_at", json::Value(started_at_));
  // Clamped before the conversion, because a negative count would turn into a huge unsigned
  // number.
  report.emplace("uptime_seconds",
                 json::Value(static_cast<std::uint64_t>(std::max<std::int64_t>(uptime.count(), 0))));
  return json::Value(std::move(report));
}

void record_local_model_load(Duration elapsed, bool succeeded) noexcept {
  LocalTelemetry& t = LocalTelemetry::global();
  // Counts every attempt, failed ones included, so successful loads are this counter minus the
  // failures.
  t.increment(Counter::local_model_loads);
  if (!succeeded) t.increment(Counter::local_model_load_failures);
  t.add(Latency::local_model_load, elapsed);
}

void record_local_transcription(Duration elapsed, double real_time_factor, bool produced_text) noexcept {
  LocalTelemetry& t = LocalTelemetry::global();
  // Exactly one of the two counters goes up, so their sum is the number of recorded
  // transcriptions.
  t.increment(produced_text ? Counter::local_transcripts : Counter::local_transcript_empty);
  t.add(Latency::local_asr, elapsed);
  // Stored as a plain number through the integer overload of add(); this list holds thousandths of
  // the factor, not milliseconds.
  t.add(Latency::local_asr_rtf_milli, rtf_to_milli(real_time_factor));
}

void record_japanese_stt(Duration elapsed, bool succeeded) noexcept {
  LocalTelemetry& t = LocalTelemetry::global();
  t.increment(Counter::japanese_stt);
  if (!succeeded) t.increment(Counter::japanese_stt_failures);
  t.add(Latency::japanese_stt, elapsed);
}

void record_websocket_connect(Duration elapsed, bool succeeded) noexcept {
  LocalTelemetry& t = LocalTelemetry::global();
  t.increment(Counter::websocket_connections);
  if (!succeeded) t.increment(Counter::websocket_failures);
  t.add(Latency::websocket_connect, elapsed);
}

void record_websocket_session(Duration elapsed, bool succeeded) noexcept {
  LocalTelemetry& t = LocalTelemetry::global();
  // Shares websocket_failures with record_websocket_connect(), so that counter mixes failed
  // connects and failed sessions. The connection itself is not counted again here.
  if (!succeeded) t.increment(Counter::websocket_failures);
  t.add(Latency::websocket_session, elapsed);
}

void record_local_utterance(Duration utterance, Duration end_of_speech_delay) noexcept {
  LocalTelemetry& t = LocalTelemetry::global();
  t.add(Latency::local_utterance, utterance);
  t.add(Latency::open_mic_endpoint, end_of_speech_delay);
}

void record_turn_accepted(Duration elapsed) noexcept {
  LocalTelemetry::global().add(Latency::turn_accepted, elapsed);
}
void record_llm_first_text(Duration elapsed) noexcept {
  LocalTelemetry::global().add(Latency::llm_first_text, elapsed);
}
void record_first_fish_audio(Duration elapsed) noexcept {
  LocalTelemetry::global().add(Latency::first_fish_audio, elapsed);
}
void record_first_audible(Duration elapsed) noexcept {
  LocalTelemetry::global().add(Latency::first_audible, elapsed);
}
void record_cancellation_to_silence(Duration elapsed) noexcept {
  LocalTelemetry::global().add(Latency::cancellation_to_silence, elapsed);
}

void increment(Counter counter) noexcept { LocalTelemetry::global().increment(counter); }

std::optional<ReportClientHandle> init() {
  const char* raw = std::getenv(kDsnVariable);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!util::is_valid_utf8(value)) return std::nullopt;
  value = util::trim_unicode_whitespace(value);
  if (value.empty()) return std::nullopt;

  auto dsn = parse_dsn(value);
  if (!dsn) {
    // The message comes from the fixed texts of parse_dsn(), so the DSN and its key stay out of
    // the log.
    logging::log_warn(kLogTarget, "Sentry diagnostics disabled; invalid DSN: " + dsn.error().message);
    return std::nullopt;
  }
  auto client = ReportClient::start(std::move(*dsn));
  if (!client) return std::nullopt;
  // Tags are set before the handle makes the client active, so that no report can be captured
  // without them.
  configure_report_scope(**client);
  std::optional<ReportClientHandle> handle(std::in_place, std::move(*client));
  logging::log_info(kLogTarget, "Sentry diagnostics enabled with sanitized desktop events");
  return handle;
}

json::Value snapshot(std::string_view reason) { return LocalTelemetry::global().snapshot(reason); }

void record_shutdown(std::string_view reason) noexcept {
  try {
    const json::Value report = snapshot(reason);
    write_json_file(kTelemetryFileName, report);
    // Only queues the event. The handle from init() must still be held at this point, because
    // after its release there is no active client and the file is the only copy.
    capture_report("local_telemetry", report, EventLevel::info);
  } catch (...) {
    // The report is best-effort; the end of the run goes on without it.
  }
}

void write_crash_report(std::string_view panic_summary) noexcept {
  try {
    // Counted before the snapshot, so that the report includes this panic.
    increment(Counter::process_panics);
    json::Object report;
    report.emplace("app_version", json::Value(kAppVersion));
    report.emplace("generated_at", json::Value(format_rfc3339_utc(std::chrono::system_clock::now())));
    report.emplace("kind", json::Value("crash_report"));
    // A complete snapshot nested in the report, with its own generated_at and schema_version.
    // Taking it does not wait on the latency lock, which the panicking thread may hold.
    report.emplace("metrics", snapshot(kPanicReason));
    report.emplace("panic_summary",
                   json::Value(util::replace_control_chars(panic_summary, kMaxPanicSummaryChars)));
    report.emplace("privacy", json::Value(kCrashReportPrivacy));
    report.emplace("schema_version", json::Value(kSchemaVersion));
    const json::Value value(std::move(report));
    write_json_file(kCrashReportFileName, value);
    capture_report("crash_report", value, EventLevel::fatal);
  } catch (...) {
    // Inside the panic hook: a failing report must not add a second fault.
  }
}

void write_json_file(std::string_view file_name, const json::Value& value) noexcept {
  try {
    const auto folder = util::local_data_dir();
    // Without a local data folder no file is written, but callers still go on to capture_report().
    if (!folder) return;
    const std::filesystem::path target = *folder / kDiagnosticsFolder / file_name;
    const std::string text = json::to_pretty(value);
    // The text is built before the lock is taken, which keeps the lock to the file write alone.
    // One mutex serves both report files.
    std::lock_guard lock(report_file_mutex());
    (void)private_file::write_atomic(target, text, kFileLabel);
  } catch (...) {
    // Reports are best-effort and never logged.
  }
}

void capture_report(std::string_view label, const json::Value& value, EventLevel level) noexcept {
  try {
    // Holding this reference keeps the client valid for the whole call, even if another thread
    // releases the handle. Checking it first also saves serialising the report when nothing would
    // be sent.
    const std::shared_ptr<ReportClient> client = active_client();
    if (!client) return;
    // The limit applies to the JSON text alone; the prefix with the label is added afterwards and
    // comes on top of it.
    const std::string text = util::replace_control_chars(json::to_compact(value), kMaxReportMessageChars);
    (void)client->capture("Nuvel Desktop " + std::string(label) + ": " + text, level);
  } catch (...) {
    // Sending is best-effort.
  }
}

}  // namespace nuvel::runtime::telemetry
