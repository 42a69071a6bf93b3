// The runtime's local health figures and its two reports. `LocalTelemetry` keeps sixteen event counters
// and thirteen latency lists (the newest 512 values each) for the whole run; at the end of a run
// record_shutdown writes them to telemetry.json, and the panic hook's write_crash_report writes
// crash-report.json, both in %LOCALAPPDATA%\Nuvel\diagnostics. Neither holds user content. When
// NUVEL_SENTRY_DSN names a crash-report endpoint, init starts the client of crash_reporter.hpp and both
// reports are also sent there; otherwise nothing leaves the machine.
//
// Threading: every recorder, increment, snapshot, record_shutdown and write_crash_report may be called
// from any thread at any time and never throws. Counters are atomics; one lock guards the latency lists
// and is held only to append one value. snapshot never waits for that lock (it runs inside the panic
// hook, possibly while another thread holds it), and neither snapshot nor write_crash_report logs. The
// report files are written under a lock of their own and may block on the file system. init is called
// once, on the main thread, and the handle it returns is released there at the end of the run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "application/telemetry/crash_reporter.hpp"
#include "support/json.hpp"
#include "support/poison_mutex.hpp"
#include "support/program_version.hpp"

namespace nuvel::runtime::telemetry {

inline constexpr std::string_view kAppVersion = support::kProgramVersion;
inline constexpr std::uint64_t kSchemaVersion = 1;
inline constexpr std::size_t kMaxLatencyValues = 512;
inline constexpr std::size_t kMaxReasonChars = 128;
inline constexpr std::size_t kMaxPanicSummaryChars = 512;
inline constexpr std::size_t kMaxReportMessageChars = 32'768;
inline constexpr std::string_view kTelemetryFileName = "telemetry.json";
inline constexpr std::string_view kCrashReportFileName = "crash-report.json";
inline constexpr std::string_view kCrashReportPrivacy =
    "panic payloads, backtraces, transcripts, tokens, URLs, device names, and captures are not written to "
    "this report";

// In the order of the keys of telemetry.json's "counters".
enum class Counter : std::size_t {
  agent_thread_panics,
  japanese_stt,
  japanese_stt_failures,
  local_model_load_failures,
  local_model_loads,
  local_transcript_empty,
  local_transcript_queue_drops,
  local_transcripts,
  playback_underruns,
  process_panics,
  vad_false_starts,
  vad_speech_starts,
  websocket_connections,
  websocket_failures,
  websocket_protocol_errors,
  websocket_reconnects,
};
inline constexpr std::size_t kCounterCount = 16;

// In the order of the keys of telemetry.json's "latency_ms". Values are milliseconds, except
// local_asr_rtf_milli (the real-time factor times 1,000).
enum class Latency : std::size_t {
  cancellation_to_silence,
  first_audible,
  first_fish_audio,
  japanese_stt,
  llm_first_text,
  local_asr,
  local_asr_rtf_milli,
  local_model_load,
  local_utterance,
  open_mic_endpoint,
  turn_accepted,
  websocket_connect,
  websocket_session,
};
inline constexpr std::size_t kLatencyCount = 13;

std::string_view counter_name(Counter counter);
std::string_view latency_name(Latency list);

// A non-negative length of time as whole seconds and nanoseconds, wide enough for any std::chrono
// duration: a negative duration is zero and seconds beyond 64 bits saturate.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  constexpr Duration() = default;
  constexpr Duration(std::uint64_t whole_seconds, std::uint32_t nanos)
      : seconds(whole_seconds), nanoseconds(nanos) {}
  template <class Rep, class Period>
  requires std::is_integral_v<Rep>
  constexpr Duration(std::chrono::duration<Rep, Period> d) {  // NOLINT: implicit on purpose
    if (d <= std::chrono::duration<Rep, Period>::zero()) return;
    __extension__ using u128 = unsigned __int128;
    const u128 scaled = static_cast<u128>(d.count()) * static_cast<u128>(Period::num);
    const u128 whole = scaled / static_cast<u128>(Period::den);
    const u128 rest = scaled % static_cast<u128>(Period::den);
    constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();
    seconds = whole > kMaxSeconds ? kMaxSeconds : static_cast<std::uint64_t>(whole);
    nanoseconds = static_cast<std::uint32_t>(rest * 1'000'000'000u / static_cast<u128>(Period::den));
  }
};

// Whole seconds times 1,000 plus the nanoseconds divided by 1,000,000, saturating at the largest 64-bit
// value.
std::uint64_t to_millis(Duration elapsed);

// A real-time factor times 1,000, truncated; negative and NaN give 0, too large saturates.
std::uint64_t rtf_to_milli(double real_time_factor);

// {count, max, p50, p95} of one list; the percentiles are the elements at (p * (count - 1) + 50) / 100 of
// a sorted copy, all four 0 for an empty list.
json::Value summarize(std::vector<std::uint64_t> values);

// UTC in RFC 3339 with the offset "+00:00": no fraction when the nanoseconds are zero, otherwise the
// fewest of 3, 6 or 9 digits that hold it exactly.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);

class LocalTelemetry {
 public:
  // Starts the run's clock: started_at is now (UTC) and uptime counts from now.
  LocalTelemetry();
  LocalTelemetry(const LocalTelemetry&) = delete;
  LocalTelemetry& operator=(const LocalTelemetry&) = delete;

  // The process-wide instance, created on first use and never destroyed.
  static LocalTelemetry& global();

  void increment(Counter counter) noexcept;
  std::uint64_t counter(Counter counter) const noexcept;

  // Appends one value under the lock, keeping the newest kMaxLatencyValues; a poisoned lock drops it.
  void add(Latency list, std::uint64_t value) noexcept;
  void add(Latency list, Duration elapsed) noexcept { add(list, to_millis(elapsed)); }

  // The telemetry.json object. Lists held by another thread or poisoned are reported empty.
  json::Value snapshot(std::string_view reason) const;

  const std::string& started_at() const { return started_at_; }

  // Exposed so that tests can hold or poison it from another thread.
  util::PoisonMutex& latency_lock() const { return latency_lock_; }

 private:
  std::string started_at_;
  std::chrono::steady_clock::time_point start_instant_;
  std::array<std::atomic<std::uint64_t>, kCounterCount> counters_{};
  mutable util::PoisonMutex latency_lock_;
  std::array<std::vector<std::uint64_t>, kLatencyCount> latencies_;  // guarded by latency_lock_
};

// Recorders on the global instance.
void record_local_model_load(Duration elapsed, bool succeeded) noexcept;
void record_local_transcription(Duration elapsed, double real_time_factor, bool produced_text) noexcept;
void record_japanese_stt(Duration elapsed, bool succeeded) noexcept;
void record_websocket_connect(Duration elapsed, bool succeeded) noexcept;
void record_websocket_session(Duration elapsed, bool succeeded) noexcept;
void record_local_utterance(Duration utterance, Duration end_of_speech_delay) noexcept;
void record_turn_accepted(Duration elapsed) noexcept;
void record_llm_first_text(Duration elapsed) noexcept;
void record_first_fish_audio(Duration elapsed) noexcept;
void record_first_audible(Duration elapsed) noexcept;
void record_cancellation_to_silence(Duration elapsed) noexcept;

// For the counters whose owners count them: agent_thread_panics, vad_speech_starts, vad_false_starts,
// local_transcript_queue_drops, websocket_reconnects, websocket_protocol_errors, playback_underruns.
void increment(Counter counter) noexcept;

// One voice session's length: on release it records the time since construction with the flag.
class SessionTimer {
 public:
  SessionTimer() : start_(std::chrono::steady_clock::now()) {}
  ~SessionTimer() { record_websocket_session(std::chrono::steady_clock::now() - start_, succeeded_); }
  SessionTimer(const SessionTimer&) = delete;
  SessionTimer& operator=(const SessionTimer&) = delete;

  void set_succeeded(bool succeeded) { succeeded_ = succeeded; }

 private:
  std::chrono::steady_clock::time_point start_;
  bool succeeded_ = false;
};

// Reads NUVEL_SENTRY_DSN and starts the crash-report client when it names a valid endpoint. Unset, not
// UTF-8 or blank: no client, nothing logged. Invalid: no client and the warn line
// "Sentry diagnostics disabled; invalid DSN: <reason>". Keep the handle until the end of the run.
std::optional<ReportClientHandle> init();

// The global instance's telemetry.json object.
json::Value snapshot(std::string_view reason);

// Snapshot with `reason`, write telemetry.json, and send it as the "local_telemetry" report (info).
void record_shutdown(std::string_view reason) noexcept;

// Counts the panic, writes crash-report.json with `panic_summary` and a snapshot taken with the reason
// "panic", and sends it as the "crash_report" report (fatal). For the panic hook: never logs or waits on
// the latency lock.
void write_crash_report(std::string_view panic_summary) noexcept;

// Writes `value` as indented JSON to the diagnostics folder under `file_name`, owner-only and atomically.
// Every failure is ignored.
void write_json_file(std::string_view file_name, const json::Value& value) noexcept;

// Sends "Nuvel Desktop <label>: <compact JSON>" at `level` through the active client; nothing without one.
void capture_report(std::string_view label, const json::Value& value, EventLevel level) noexcept;

}  // namespace nuvel::runtime::telemetry
