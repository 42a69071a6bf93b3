// The script tool, `run_powershell`, and the headless runner behind it: one script in a fresh script host
// process (pwsh here, platform/script_host), under a deadline, with bounded standard output and error.
//
// The script never reaches a command line: it travels on the host's standard input as Base64 inside one
// dot-sourcing line, between a fixed prologue (errors stop the script, output is UTF-8) and an epilogue
// that fails the run when the last external command exited with a non-zero code.
//
// Both output streams are drained while the script runs, and at most kMaxOutputBytes (plus one byte that
// tells that more came) of each is kept: a chatty script neither stalls on a full pipe nor grows memory.
// The host leads a process group of its own, and at the deadline (or when the call is stopped) the whole
// group is killed, so nothing the script started outlives it; the output read until then is kept. A
// mutating script that timed out may have done part of its work, so its time-out is not retryable.
//
// Threading: run_headless is started on the agent thread's io_context and completes there, never
// blocking it; everything else is a pure function.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/script_host/script_host.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::powershell {

inline constexpr std::size_t kMaxScriptChars = 16'000;
inline constexpr std::chrono::milliseconds kMinTimeout{1'000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{15'000};
// The upper bounds of `timeout_ms` of the callers: the tool itself, and the fixed operations of
// application control.
inline constexpr std::chrono::milliseconds kToolMaxTimeout{30'000};
inline constexpr std::chrono::milliseconds kKnownOperationMaxTimeout{310'000};
inline constexpr std::size_t kMaxOutputBytes = 32'768;

inline constexpr std::string_view kCompletedSummary = "PowerShell completed successfully.";
inline constexpr std::string_view kExitNonzeroCode = "powershell_exit_nonzero";
inline constexpr std::string_view kExitNonzero = "The PowerShell script exited with a non-zero status.";
inline constexpr std::string_view kTimeoutCode = "powershell_timeout";
inline constexpr std::string_view kTimeout = "The PowerShell script exceeded its execution deadline.";

struct ParsedArguments {
  std::string script;  // untrimmed
  std::string mode;    // "inspect" or "mutate"
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// The checks of the tool's arguments against the caller's upper bound, in order, with their texts:
// "run_powershell arguments must be an object", "run_powershell received unsupported arguments",
// "run_powershell script must be non-empty", "run_powershell script cannot exceed 16000 characters",
// "run_powershell mode must be inspect or mutate", "run_powershell timeout_ms must be between 1000 and
// <bound in ms>".
Result<ParsedArguments> parse_arguments(const json::Value& arguments, std::chrono::milliseconds max_timeout);

// ". ([ScriptBlock]::Create([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('<Base64 of the
// script's UTF-8 bytes>'))))".
std::string script_invocation_line(std::string_view script);
// The whole standard input of the host: the four prologue lines, the invocation line and the epilogue.
std::string script_input(std::string_view script);

// The first kMaxOutputBytes bytes decoded as UTF-8, each invalid or cut-off sequence replaced by U+FFFD,
// and whether there were more bytes.
struct DecodedOutput {
  std::string text;
  bool truncated = false;
};
DecodedOutput decode_output(std::string_view captured);

// The outcome of one run, as the result builders take it.
struct RunRecord {
  std::string mode;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  DecodedOutput out;
  DecodedOutput err;
};

// {"status", "mode", "duration_ms", "stdout", "stderr", "stdout_truncated", "stderr_truncated"} and
// "exit_code" when known.
json::Value result_data(std::string_view status, const RunRecord& record);
// {"ok": true, "summary": "PowerShell completed successfully.", "data"} with status "completed".
json::Value completed_result(const RunRecord& record);
// {"ok": false, "summary" and "error" the message, "code", "effect" ("unknown" for a mutating script,
// else "none"), "retryable", "data"} with status "timeout" for a time-out, else "failed".
json::Value failed_result(std::string_view code, std::string_view message, bool timed_out, bool retryable,
                          const RunRecord& record);

// {"mode", "timeout_ms", "script_characters", "script_sha256"}: no text of the script.
json::Value summarize_arguments_for_trace(const json::Value& arguments);
// {"ok", "code", "status", "mode", "exit_code", "duration_ms", "stdout_truncated", "stderr_truncated",
// "stdout_characters", "stderr_characters"} (the two counts in UTF-8 bytes): no text of the output.
json::Value summarize_result_for_trace(const json::Value& result);

// Runs the script: its result (also for failed scripts and time-outs), or an error text for bad arguments
// and for failures of the runner itself: the host's "PowerShell is not installed on this computer.",
// "could not start headless PowerShell: ", "could not open PowerShell stdin", "could not write the
// PowerShell script: ", "could not wait for PowerShell: " (with the reason).
boost::asio::awaitable<Result<json::Value>> run_headless(
    json::Value arguments, std::chrono::milliseconds max_timeout,
    std::shared_ptr<const platform::script_host::ScriptHost> host);

}  // namespace nuvel::runtime::powershell
