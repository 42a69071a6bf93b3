/*
 * Runs one PowerShell script in a child process and turns its outcome into a JSON result.
 * run_headless checks the arguments, starts the host and races four joined operations (writing the
 * input, reading both outputs, waiting for the exit) against a timer. The captured bytes then pass
 * through decode_output into a RunRecord, from which completed_result or failed_result builds the
 * answer. Failures of the runner itself come back as error texts instead of results. The two
 * summarize functions reduce arguments and results to sizes, flags and a hash for tracing.
 */
#include "agent/tools/powershell/powershell.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <limits>
#include <utility>

#include "asio/coroutine_frames.hpp"
#include "platform/process/child_process.hpp"
#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/utf8.hpp"

namespace nuvel::runtime::powershell {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Errors come back as values instead of exceptions. This matters for the joined operations: an
// exception out of one side of && cancels the other side, so an ordinary end of one stream would
// otherwise cut off the rest of the run.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunkBytes = 8'192;

// new($false) asks for UTF-8 without a byte order mark. decode_output reads the captured bytes as
// UTF-8, so the encoding lines must run before the script writes anything.
constexpr std::array<std::string_view, 4> kPrologue = {
    "$ErrorActionPreference='Stop'", "$ProgressPreference='SilentlyContinue'",
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false)",
    "$OutputEncoding=[Text.UTF8Encoding]::new($false)"};
// $LASTEXITCODE stays null until an external program has run, hence the null test before the
// comparison. A script made only of cmdlets passes through untouched.
constexpr std::string_view kEpilogue =
    "if ($null -ne $LASTEXITCODE -and $LASTEXITCODE -ne 0) { throw \"External command exited with code "
    "$LASTEXITCODE.\" }";

// Measured on the steady clock, so a change of the system time does not distort it. The clamp
// keeps a negative count from wrapping to a huge unsigned number.
std::uint64_t elapsed_ms(Clock::time_point started) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One output stream, read to its end; only the first kMaxOutputBytes + 1 bytes are kept.
asio::awaitable<void> drain(asio::posix::stream_descriptor& stream, std::string& kept) {
  std::array<char, kReadChunkBytes> chunk;
  for (;;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(chunk), kAwait);
    // Room left up to the cap of 32,769 bytes. With 32,000 bytes kept and 8,192 read, room is 769,
    // so 769 bytes are appended. From then on room is 0 and the loop keeps reading but discards,
    // which keeps the pipe from filling up.
    const std::size_t room = kMaxOutputBytes + 1 - std::min(kept.size(), kMaxOutputBytes + 1);
    // Appended before the error is looked at, so bytes delivered together with an error are not
    // lost.
    kept.append(chunk.data(), std::min(read, room));
    if (error) co_return;  // the end of the stream, or the run is over
  }
}

// The whole input, then the end of input, so that the host sees the end of its commands.
asio::awaitable<void> feed(asio::local::stream_protocol::socket& stream, const std::string& input,
                           std::optional<std::string>& failure) {
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(input), kAwait);
  (void)written;
  // An aborted write means that the deadline or a stop cancelled the run, which is not a failure
  // of the pipe. Any other error is stored for run_headless to report once the joined operations
  // have ended.
  if (error && error != asio::error::operation_aborted) failure = error.message();
  boost::system::error_code ignored;
  // Closed after a failed write too, since a host still waiting for input would otherwise run on
  // until the deadline. The error code overload keeps a failing close from throwing.
  stream.close(ignored);
}

asio::awaitable<Result<platform::process::ExitStatus>> exited(platform::process::ChildProcess& child) {
  co_return co_await child.wait();
}

// The number of bytes at the end that begin a well-formed sequence the text ends too early for.
std::size_t incomplete_tail_bytes(std::string_view text) {
  // A character takes at most four bytes in UTF-8, so one that was cut short leaves at most three.
  // For a text ending in E2 82, the first step skips 82 and the second finds E2, which needs 3
  // bytes but has 2, so the result is 2.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto lead = static_cast<unsigned char>(text[text.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = (lead & 0xE0) == 0xC0   ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 1;
    // The last character is complete, or the byte found is ASCII or no lead byte at all (needed is
    // 1). Nothing has to be held back then.
    if (needed <= back) return 0;
    // Only a prefix that could still become a character counts; anything else is invalid as it stands.
    // The fill tries the lowest continuation byte each lead byte allows.
    for (const char fill : {'\x80', '\x90', '\xA0'}) {
      // A lone F0 is rejected when filled with 80 but accepted as F0 90 90 90, so it counts as cut
      // off. A lone C0 fails with each of the three fills and is left to the ordinary replacement
      // of invalid bytes.
      std::string probe(text.substr(text.size() - back));
      probe.append(needed - back, fill);
      const util::Utf8Decoded decoded = util::decode_utf8_at(probe, 0);
      if (decoded.code_point && decoded.length == needed) return back;
    }
    return 0;
  }
  // Reached for an empty text, or when the last bytes looked at are all continuation bytes without
  // a lead byte.
  return 0;
}

// Ends when the time is up or when the wait is cancelled because the run finished first. The
// result can be dropped because the index of the race tells which side won.
asio::awaitable<void> expire(asio::steady_timer& timer) { (void)co_await timer.async_wait(kAwait); }

}  // namespace

Result<ParsedArguments> parse_arguments(const json::Value& arguments, std::chrono::milliseconds max_timeout) {
  if (!arguments.is_object()) return fail("run_powershell arguments must be an object");
  // Unknown keys are refused rather than ignored, so a misspelled timeout_ms cannot silently turn
  // into the default timeout.
  for (const auto& [key, value] : arguments.as_object())
    if (key != "script" && key != "mode" && key != "timeout_ms")
      return fail("run_powershell received unsupported arguments");
  const json::Value* script = arguments.find("script");
  if (script == nullptr || !script->is_string() || util::is_blank(script->as_string()))
    return fail("run_powershell script must be non-empty");
  // The limit counts characters, not bytes, so a script outside ASCII may be several times larger
  // in bytes.
  if (util::count_chars(script->as_string()) > kMaxScriptChars)
    return fail("run_powershell script cannot exceed " + std::to_string(kMaxScriptChars) + " characters");
  const json::Value* mode = arguments.find("mode");
  if (mode == nullptr || !mode->is_string() ||
      (mode->as_string() != "inspect" && mode->as_string() != "mutate"))
    return fail("run_powershell mode must be inspect or mutate");
  ParsedArguments parsed{script->as_string(), mode->as_string(), kDefaultTimeout};
  // Only an absent key gives the default of 15,000 ms, and that default is not compared with
  // max_timeout. A key that is present but null fails the kind test below.
  if (const json::Value* timeout = arguments.find("timeout_ms")) {
    // The kind is tested first, so as_u64 is read only from an unsigned integer. Negative numbers,
    // fractions and strings are all out of range.
    const bool in_range = timeout->kind() == json::Value::Kind::unsigned_int &&
                          timeout->as_u64() >= static_cast<std::uint64_t>(kMinTimeout.count()) &&
                          timeout->as_u64() <= static_cast<std::uint64_t>(max_timeout.count());
    if (!in_range)
      return fail("run_powershell timeout_ms must be between 1000 and " +
                  std::to_string(max_timeout.count()));
    parsed.timeout = std::chrono::milliseconds(timeout->as_u64());
  }
  return parsed;
}

// Base64 contains no quote character, so whatever quotes or line breaks the script has, they
// cannot end the single-quoted literal early.
std::string script_invocation_line(std::string_view script) {
  return ". ([ScriptBlock]::Create([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
         util::base64_encode(script) + "'))))";
}

std::string script_input(std::string_view script) {
  std::string input;
  for (std::string_view line : kPrologue) {
    input.append(line);
    input.push_back('\n');
  }
  input.append(script_invocation_line(script));
  input.push_back('\n');
  input.push_back('\n');
  // Must come after the invocation line, because it reads the exit code that the script's last
  // external program left behind.
  input.append(kEpilogue);
  input.push_back('\n');
  return input;
}

DecodedOutput decode_output(std::string_view captured) {
  // The cut comes first, then the search for a split character. If bytes 32,767 and 32,768 are E2
  // 82 and the third byte lies beyond the cut, tail is 2: the first 32,766 bytes are decoded and
  // one U+FFFD is added.
  std::string_view kept = captured.substr(0, std::min(captured.size(), kMaxOutputBytes));
  // A character that the cut (or the stream's end) split is one cut-off sequence: one U+FFFD, not one per
  // byte that was kept of it.
  const std::size_t tail = incomplete_tail_bytes(kept);
  std::string text = util::replace_invalid_utf8(kept.substr(0, kept.size() - tail));
  if (tail > 0) text.append("\xEF\xBF\xBD");
  // Judged by the captured bytes, not by the text: exactly 32,768 bytes are not truncated, 32,769
  // are. The text can be longer than the limit, since an invalid byte grows to the three bytes of
  // U+FFFD.
  return DecodedOutput{std::move(text), captured.size() > kMaxOutputBytes};
}

json::Value result_data(std::string_view status, const RunRecord& record) {
  json::Value data = json::Object{};
  data.set("status", status);
  data.set("mode", record.mode);
  // Left out, not set to null, after a time-out or an end by signal.
  if (record.exit_code) data.set("exit_code", *record.exit_code);
  data.set("duration_ms", record.duration_ms);
  data.set("stdout", record.out.text);
  data.set("stderr", record.err.text);
  data.set("stdout_truncated", record.out.truncated);
  data.set("stderr_truncated", record.err.truncated);
  return data;
}

json::Value completed_result(const RunRecord& record) {
  json::Value result = json::Object{};
  result.set("ok", true);
  result.set("summary", kCompletedSummary);
  result.set("data", result_data("completed", record));
  return result;
}

json::Value failed_result(std::string_view code, std::string_view message, bool timed_out, bool retryable,
                          const RunRecord& record) {
  json::Value result = json::Object{};
  result.set("ok", false);
  result.set("summary", message);
  result.set("error", message);
  result.set("code", code);
  // A mutating script may have changed something before it failed, so its effect cannot be given
  // as none.
  result.set("effect", record.mode == "mutate" ? "unknown" : "none");
  result.set("retryable", retryable);
  result.set("data", result_data(timed_out ? "timeout" : "failed", record));
  return result;
}

json::Value summarize_arguments_for_trace(const json::Value& arguments) {
  const std::string_view text = arguments.string_or_empty("script");
  json::Value summary = json::Object{};
  summary.set("mode", arguments.member_or_null("mode"));
  summary.set("timeout_ms", arguments.member_or_null("timeout_ms"));
  summary.set("script_characters", util::count_chars(text));
  // The hash lets equal scripts be recognised across traces without storing their text.
  summary.set("script_sha256", util::sha256_hex(text));
  return summary;
}

json::Value summarize_result_for_trace(const json::Value& result) {
  const json::Value* found = result.find("data");
  const json::Value no_data;
  // May refer to the local no_data, which therefore has to live as long as data is used.
  const json::Value& data = found != nullptr ? *found : no_data;
  const auto bytes_of = [&](std::string_view key) {
    const json::Value text = data.member_or_null(key);
    return text.is_string() ? json::Value(text.as_string().size()) : json::Value();
  };
  json::Value summary = json::Object{};
  summary.set("ok", result.member_or_null("ok"));
  summary.set("code", result.member_or_null("code"));
  for (std::string_view key :
       {"status", "mode", "exit_code", "duration_ms", "stdout_truncated", "stderr_truncated"})
    summary.set(std::string(key), data.member_or_null(key));
  summary.set("stdout_characters", bytes_of("stdout"));
  summary.set("stderr_characters", bytes_of("stderr"));
  return summary;
}

asio::awaitable<Result<json::Value>> run_headless(
    json::Value arguments, std::chrono::milliseconds max_timeout,
    std::shared_ptr<const platform::script_host::ScriptHost> host) {
  // The arguments are checked before the host is looked up, so a bad call gets its argument error
  // whether or not PowerShell is installed.
  NUVEL_CO_TRY(parsed, parse_arguments(arguments, max_timeout));
  NUVEL_CO_TRY(command, host->command());

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Clock::time_point started = Clock::now();
  platform::process::SpawnOptions options;
  options.program = command.program;
  options.arguments = command.arguments;
  options.pipe_standard_streams = true;
  options.own_session = true;
  Result<platform::process::ChildProcess> child = platform::process::ChildProcess::spawn(executor, options);
  if (!child) co_return fail("could not start headless PowerShell: " + child.error().message);
  platform::process::StandardPipes pipes = child->take_standard_pipes();
  if (!pipes.input) co_return fail("could not open PowerShell stdin");
  // release() hands each descriptor over to its asio object, which closes it from then on. Closing
  // it through pipes as well would close it twice.
  asio::local::stream_protocol::socket input(executor, asio::local::stream_protocol(), pipes.input.release());
  asio::posix::stream_descriptor output(executor, pipes.output.release());
  asio::posix::stream_descriptor errors(executor, pipes.error.release());

  // The joined operations hold references to text, out, err and write_failure, so these must stay
  // alive and in place until the race below is over.
  const std::string text = script_input(parsed.script);
  std::string out;
  std::string err;
  std::optional<std::string> write_failure;
  // The timer starts only after the process has been spawned, while duration_ms counts from before
  // it. The reported duration of a time-out can thus exceed the timeout.
  asio::steady_timer deadline(executor, parsed.timeout);
  // Waiting for the exit alone would not do, as output may still sit in the pipes. A stream ends
  // when its last writer closes it, so a program left running with the output open keeps the run
  // going until the deadline. The three void operations add nothing to the result, which is the
  // exit status alone.
  auto run = feed(input, text, write_failure) && drain(output, out) && drain(errors, err) && exited(*child);
  // The side that finishes first cancels the other and waits for it to end. When the timer wins,
  // nothing is still appending to out or err. Index 0 is the finished run, index 1 the deadline.
  auto finished = co_await (std::move(run) || expire(deadline));

  RunRecord record{parsed.mode, std::nullopt, 0, {}, {}};
  if (finished.index() == 1) {
    // The whole group goes before its output is read out: nothing it started may go on writing or acting.
    child->kill();
    record.duration_ms = elapsed_ms(started);
    record.out = decode_output(out);
    record.err = decode_output(err);
    co_return failed_result(kTimeoutCode, kTimeout, true, parsed.mode != "mutate", record);
  }
  const Result<platform::process::ExitStatus>& status = std::get<0>(finished);
  if (!status) co_return fail("could not wait for PowerShell: " + status.error().message);
  // Checked before the exit code: a host that did not receive the whole script may still exit with
  // 0, which would say nothing about the script.
  if (write_failure) co_return fail("could not write the PowerShell script: " + *write_failure);
  record.duration_ms = elapsed_ms(started);
  record.out = decode_output(out);
  record.err = decode_output(err);
  // A host ended by a signal has no exit code; it failed all the same.
  if (!status->signalled) record.exit_code = static_cast<std::int32_t>(status->value);
  if (status->signalled || status->value != 0)
    co_return failed_result(kExitNonzeroCode, kExitNonzero, false, false, record);
  co_return completed_result(record);
}

}  // namespace nuvel::runtime::powershell
