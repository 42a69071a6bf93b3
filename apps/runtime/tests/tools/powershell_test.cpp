// The script tool: its argument checks, the input it writes for the host, the bounded decoding of the
// output, its results and trace summaries, and real runs through the scripted host
// (testing/script_host/scripted_script_host.sh), which takes the runner's input and runs the script it
// carries with /bin/sh, so that output bounds, exit codes, time-outs and the killing of the script's whole
// process group happen for real.
#include "agent/tools/powershell/powershell.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/base64.hpp"
#include "support/digest.hpp"
#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::runtime::powershell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_coroutine;

// Follows a script run from its JSON arguments to the result handed back. parse_arguments checks
// the request, script_input wraps the script for the host, decode_output bounds and repairs an
// output stream, and completed_result or failed_result builds the JSON from a RunRecord, which the
// trace summary reduces to counts. The first tests call these pieces directly with fixed values.
// ScriptRunTest sends whole requests through run_headless, and the last test uses the system's own
// host and is skipped where PowerShell is found.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Arguments that pass read as "accepted", so one table can hold both outcomes. The bound is the
// caller's upper limit for timeout_ms.
std::string parse_error(std::string_view arguments, std::chrono::milliseconds bound = kToolMaxTimeout) {
  Result<ParsedArguments> result = parse_arguments(parsed(arguments), bound);
  return result ? "accepted" : result.error().message;
}

TEST(ScriptArgumentsTest, EachRuleRefusesWithItsText) {
  // Sits exactly on the limit. The case about blanks has 2 + 15,999 = 16,001 characters; trimming
  // would bring it below the limit, so its refusal shows that the length is taken from the
  // untrimmed script.
  const std::string at_limit(16'000, 'a');
  // A timeout_ms that is left out is accepted, but a null is refused, and so is 2500.0, although
  // its value is whole and in range.
  const struct {
    const char* name;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"not an object", "[1]", "run_powershell arguments must be an object"},
      {"an extra key, even with no script", R"({"cwd":"/tmp"})",
       "run_powershell received unsupported arguments"},
      {"blank script", R"({"script":" \n\t","mode":"inspect"})", "run_powershell script must be non-empty"},
      {"number as script", R"({"script":5,"mode":"inspect"})", "run_powershell script must be non-empty"},
      {"16000 characters", R"({"script":")" + at_limit + R"(","mode":"inspect"})", "accepted"},
      {"16001 characters", R"({"script":")" + at_limit + R"(a","mode":"inspect"})",
       "run_powershell script cannot exceed 16000 characters"},
      {"blanks count", R"({"script":"  )" + std::string(15'999, 'a') + R"(","mode":"inspect"})",
       "run_powershell script cannot exceed 16000 characters"},
      {"no mode", R"({"script":"x"})", "run_powershell mode must be inspect or mutate"},
      {"mode in other case", R"({"script":"x","mode":"Inspect"})",
       "run_powershell mode must be inspect or mutate"},
      {"999 ms", R"({"script":"x","mode":"inspect","timeout_ms":999})",
       "run_powershell timeout_ms must be between 1000 and 30000"},
      {"1000 ms", R"({"script":"x","mode":"inspect","timeout_ms":1000})", "accepted"},
      {"30000 ms", R"({"script":"x","mode":"mutate","timeout_ms":30000})", "accepted"},
      {"30001 ms", R"({"script":"x","mode":"inspect","timeout_ms":30001})",
       "run_powershell timeout_ms must be between 1000 and 30000"},
      {"a fraction", R"({"script":"x","mode":"inspect","timeout_ms":2500.0})",
       "run_powershell timeout_ms must be between 1000 and 30000"},
      {"null", R"({"script":"x","mode":"inspect","timeout_ms":null})",
       "run_powershell timeout_ms must be between 1000 and 30000"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.arguments), c.expected) << c.name;
  // The upper limit belongs to the caller: 300000 ms pass under this bound, while 30001 ms were
  // refused under the default one.
  EXPECT_EQ(parse_error(R"({"script":"x","mode":"inspect","timeout_ms":300000})", kKnownOperationMaxTimeout),
            "accepted");
}

TEST(ScriptArgumentsTest, TheScriptIsKeptUntrimmedAndTheDefaultLimitIsFifteenSeconds) {
  Result<ParsedArguments> result = parse_arguments(parsed(R"({"script":"  echo hi\n","mode":"mutate"})"), 1s);
  ASSERT_TRUE(result);
  // White space matters only for deciding whether a script is blank; the leading spaces and the
  // final line break are passed on.
  EXPECT_EQ(result->script, "  echo hi\n");
  EXPECT_EQ(result->mode, "mutate");
  EXPECT_EQ(result->timeout, 15s) << "the default stands even above a lower bound";
}

TEST(ScriptInputTest, TheScriptTravelsAsBase64BetweenThePrologueAndTheEpilogue) {
  // Mixes both kinds of quote, a dollar, a backtick, a line break and characters outside ASCII,
  // among them the curly quote that PowerShell also accepts as a single quote. None of these occur
  // in base64, so the script cannot end the literal that carries it.
  const std::string script = "Write-Output 'it''s' \"$env:HOME\" `n\n’ é";
  const std::string line = script_invocation_line(script);
  const std::string head =
      ". ([ScriptBlock]::Create([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('";
  ASSERT_TRUE(line.starts_with(head)) << line;
  ASSERT_TRUE(line.ends_with("'))))")) << line;
  // The 5 is the length of the tail, one quote and four brackets; what remains between head and
  // tail is the base64 text.
  const std::string encoded = line.substr(head.size(), line.size() - head.size() - 5);
  EXPECT_EQ(util::base64_decode(encoded).value(), script);
  // The lines before the script make errors stop it, silence progress output and set UTF-8 without
  // a byte-order mark for console output and for text piped to programs. The line after it turns a
  // non-zero exit code left by an external program into a thrown error.
  EXPECT_EQ(script_input(script),
            "$ErrorActionPreference='Stop'\n$ProgressPreference='SilentlyContinue'\n"
            "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false)\n"
            "$OutputEncoding=[Text.UTF8Encoding]::new($false)\n" +
                line +
                "\n\nif ($null -ne $LASTEXITCODE -and $LASTEXITCODE -ne 0) { throw \"External command exited "
                "with code $LASTEXITCODE.\" }\n");
}

TEST(ScriptOutputTest, OnlyTheFirst32768BytesAreKeptAndACutCharacterIsOneReplacement) {
  // Filling the bound is not a cut: truncated becomes true only with byte 32,769.
  const std::string exact(32'768, 'a');
  EXPECT_EQ(decode_output(exact).text, exact);
  EXPECT_FALSE(decode_output(exact).truncated);
  const DecodedOutput longer = decode_output(exact + "b");
  EXPECT_EQ(longer.text, exact);
  EXPECT_TRUE(longer.truncated);
  // "€" is three bytes; two of them fall inside the bound.
  const std::string split = std::string(32'766, 'a') + "\xE2\x82\xAC" + "tail";
  const DecodedOutput cut = decode_output(split);
  // The bound falls after 32,766 + 2 bytes, and the two left-over bytes become a single U+FFFD.
  // That character takes three bytes itself, so the decoded text is 32,769 bytes long, one more
  // than the bound on the raw output.
  EXPECT_EQ(cut.text, std::string(32'766, 'a') + "\xEF\xBF\xBD");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(decode_output("ok\xFF!").text, "ok\xEF\xBF\xBD!") << "an invalid byte inside the text";
}

// Fixed values with stdout whole and stderr cut. The exit code 3 also shows up in the completed
// result below, because the builder copies the record and does not check it against the outcome.
RunRecord record(std::string mode) {
  return RunRecord{std::move(mode), 3, 12, DecodedOutput{"out", false}, DecodedOutput{"err", true}};
}

TEST(ScriptResultsTest, TheEffectFollowsTheModeAndTheStatusTheKindOfFailure) {
  const json::Value mutate = failed_result(kExitNonzeroCode, kExitNonzero, false, false, record("mutate"));
  EXPECT_EQ(
      json::to_compact(mutate),
      R"({"code":"powershell_exit_nonzero","data":{"duration_ms":12,"exit_code":3,"mode":"mutate",)"
      R"("status":"failed","stderr":"err","stderr_truncated":true,"stdout":"out","stdout_truncated":false},)"
      R"("effect":"unknown","error":"The PowerShell script exited with a non-zero status.","ok":false,)"
      R"("retryable":false,"summary":"The PowerShell script exited with a non-zero status."})");
  // An inspecting script is taken to change nothing, so its failure has the effect none; a
  // mutating one may have got partway, which is reported as unknown.
  const json::Value inspect = failed_result(kTimeoutCode, kTimeout, true, true, record("inspect"));
  EXPECT_EQ(*inspect.find("effect"), json::Value("none"));
  EXPECT_EQ(*inspect.find("data")->find("status"), json::Value("timeout"));
  const json::Value completed = completed_result(record("inspect"));
  EXPECT_EQ(*completed.find("summary"), json::Value("PowerShell completed successfully."));
  // A completed result leaves code and effect out altogether instead of setting them to null. The
  // trace summary below then writes the missing code as null.
  EXPECT_EQ(completed.find("code"), nullptr);
  EXPECT_EQ(completed.find("effect"), nullptr);
}

TEST(ScriptTraceTest, SummariesHoldNoTextOfTheScriptOrItsOutput) {
  // The script is reduced to its length and its SHA-256 digest; the length counts characters, so
  // the two bytes of é count as 1. A mode or time limit left out becomes null, and a missing
  // script is summarised as an empty one.
  EXPECT_EQ(json::to_compact(summarize_arguments_for_trace(parsed(R"({"script":"é"})"))),
            R"({"mode":null,"script_characters":1,"script_sha256":")" + util::sha256_hex("é") +
                R"(","timeout_ms":null})");
  EXPECT_EQ(
      json::to_compact(summarize_arguments_for_trace(parsed(R"({"mode":"inspect","timeout_ms":5000})"))),
      R"({"mode":"inspect","script_characters":0,"script_sha256":")" + util::sha256_hex("") +
          R"(","timeout_ms":5000})");
  RunRecord letters = record("inspect");
  // Three letters of two bytes each give a stdout_characters of 6, so this count is in UTF-8
  // bytes, unlike script_characters above.
  letters.out.text = "ééé";
  EXPECT_EQ(
      json::to_compact(summarize_result_for_trace(completed_result(letters))),
      R"({"code":null,"duration_ms":12,"exit_code":3,"mode":"inspect","ok":true,"status":"completed",)"
      R"("stderr_characters":3,"stderr_truncated":true,"stdout_characters":6,"stdout_truncated":false})");
}

// Real runs: the scripted host in a folder of the test's own.
class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-script-run");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    host_ = platform::script_host::make_program_host(fs::path(testing::build_paths::kSourceDir) /
                                                     "testing/script_host/scripted_script_host.sh");
  }

  // Without timeout_ms the field is left out and the tool's default of 15 seconds applies. The
  // coroutine gets 40 seconds, more than the 30 the tool allows a script, so the tool's own limit
  // ends a slow run first.
  json::Value run(std::string script, std::string mode, std::optional<int> timeout_ms = std::nullopt) {
    json::Value arguments = json::Object{};
    arguments.set("script", std::move(script));
    arguments.set("mode", std::move(mode));
    if (timeout_ms) arguments.set("timeout_ms", *timeout_ms);
    auto outcome = run_coroutine(run_headless(std::move(arguments), kToolMaxTimeout, host_), 40s);
    // A script that fails still gives a value, with ok false. This expectation breaks only if the
    // tool itself returns an error or never finishes.
    EXPECT_TRUE(outcome && *outcome) << (outcome && !*outcome ? outcome->error().message : "did not finish");
    return outcome && *outcome ? **outcome : json::Value();
  }

  std::optional<testing::TempDir> dir_;
  std::shared_ptr<const platform::script_host::ScriptHost> host_;
};

TEST_F(ScriptRunTest, AChattyScriptKeeps32768BytesAndSaysItWasCut) {
  // Both streams pass the bound, stderr by far. The tool has to go on reading after it has kept
  // enough, or the script would block on a full pipe and never reach its exit code of 0.
  const json::Value result =
      run("head -c 40000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero >&2", "inspect");
  ASSERT_EQ(*result.find("ok"), json::Value(true)) << json::to_compact(result);
  const json::Value& data = *result.find("data");
  EXPECT_EQ(data.find("stdout")->as_string(), std::string(32'768, 'x'));
  EXPECT_EQ(*data.find("stdout_truncated"), json::Value(true));
  EXPECT_EQ(data.find("stderr")->as_string(), std::string(32'768, '\0'));
  EXPECT_EQ(*data.find("stderr_truncated"), json::Value(true));
  EXPECT_EQ(*data.find("exit_code"), json::Value(0));
  EXPECT_EQ(*data.find("status"), json::Value("completed"));
}

TEST_F(ScriptRunTest, ACharacterCutByTheBoundEndsTheOutputWithOneReplacement) {
  // The octal escapes are the three bytes of the euro sign. After 32,767 letters only the first of
  // them fits, and it alone becomes the replacement character.
  const json::Value result =
      run("head -c 32767 /dev/zero | tr '\\0' a; printf '\\342\\202\\254 more'", "inspect");
  const std::string& out = result.find("data")->find("stdout")->as_string();
  EXPECT_EQ(out, std::string(32'767, 'a') + "\xEF\xBF\xBD");
}

TEST_F(ScriptRunTest, ANonZeroExitOfAMutatingScriptLeavesItsEffectUnknown) {
  const json::Value result = run("echo partial; echo why >&2; exit 3", "mutate");
  EXPECT_EQ(*result.find("ok"), json::Value(false));
  EXPECT_EQ(*result.find("code"), json::Value("powershell_exit_nonzero"));
  EXPECT_EQ(*result.find("effect"), json::Value("unknown"));
  EXPECT_EQ(*result.find("retryable"), json::Value(false));
  const json::Value& data = *result.find("data");
  EXPECT_EQ(*data.find("exit_code"), json::Value(3));
  EXPECT_EQ(*data.find("stdout"), json::Value("partial\n"));
  EXPECT_EQ(*data.find("stderr"), json::Value("why\n"));
  // Another non-zero exit, this time in inspect mode, which changes the effect from unknown to
  // none.
  EXPECT_EQ(*run("exit 4", "inspect").find("effect"), json::Value("none"));
  EXPECT_EQ(*run("echo warned >&2", "inspect").find("ok"), json::Value(true)) << "only the exit code decides";
}

TEST_F(ScriptRunTest, QuotesDollarsAndLineBreaksReachTheHostUnchanged) {
  const fs::path marker = *dir_ / "made-by-expansion";
  // The quoted END keeps the shell from expanding the lines it encloses. If a layer between the
  // tool and the shell expanded the script first, the touch would run and leave the marker file
  // behind.
  const std::string script = "cat <<'END'\nit's \"$HOME\" `x` $(touch " + marker.string() + ") ’\nEND";
  const json::Value result = run(script, "inspect");
  EXPECT_EQ(*result.find("data")->find("stdout"),
            json::Value("it's \"$HOME\" `x` $(touch " + marker.string() + ") ’\n"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScriptRunTest, AScriptPastItsLimitIsKilledWithEverythingItStarted) {
  const fs::path pid_file = *dir_ / "sleeper.pid";
  const auto started = std::chrono::steady_clock::now();
  // The script puts a sleep in the background, notes its pid and waits. Killing the shell alone
  // would leave that sleep running, so its end shows that the kill reached the children too.
  const json::Value result =
      run("echo before; sleep 30 & echo $! > " + pid_file.string() + "; wait", "mutate", 1'000);
  // Far enough above the 1 second limit for a slow machine, yet well below the 30 seconds of the
  // sleep, so waiting for the child to end by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(*result.find("code"), json::Value("powershell_timeout"));
  EXPECT_EQ(*result.find("retryable"), json::Value(false))
      << "a mutating script may have done part of its work";
  const json::Value& data = *result.find("data");
  EXPECT_EQ(*data.find("status"), json::Value("timeout"));
  // A killed script has no exit code, and the field is then absent rather than null.
  EXPECT_EQ(data.find("exit_code"), nullptr);
  EXPECT_EQ(*data.find("stdout"), json::Value("before\n")) << "the output read before the kill is kept";
  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Killed at once; the system reaps the orphan shortly after.
  const auto gone = [&] {
    // Takes the pid, the name and the state from the start of the line. A file that cannot be read
    // means the process has been reaped, and Z marks a zombie that is dead but not yet collected;
    // both count as gone.
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  // Waits for at most 100 times 20 ms, that is 2 seconds of sleeping, and stops as soon as the
  // process is gone.
  for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone()) << "the script's child still runs";

  // The same time-out in inspect mode may be retried, since a script that only looks leaves no
  // half-done work.
  EXPECT_EQ(*run("sleep 30", "inspect", 1'000).find("retryable"), json::Value(true));
}

TEST(ScriptHostTest, WithoutPowerShellTheToolSaysItIsNotInstalled) {
  // The error expected below can only appear where no PowerShell exists, so finding one at a known
  // location skips the test instead of failing it.
  for (std::string_view location : platform::script_host::kPowerShellLocations)
    if (fs::exists(location)) GTEST_SKIP() << "PowerShell is installed at " << location;
  auto outcome = run_coroutine(run_headless(parsed(R"({"script":"Get-Date","mode":"inspect"})"),
                                            kToolMaxTimeout, platform::script_host::system_script_host()));
  ASSERT_TRUE(outcome);
  // With no host to run the script, the outcome itself is an error and not a result with ok false,
  // unlike a script that ran and failed.
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, "PowerShell is not installed on this computer.");
  // Bad arguments are still named first.
  auto refused = run_coroutine(
      run_headless(parsed(R"({"script":""})"), kToolMaxTimeout, platform::script_host::system_script_host()));
  // The mode is missing here as well, but the script is checked before it and so gives the
  // message.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().message, "run_powershell script must be non-empty");
}

}  // namespace
}  // namespace nuvel::runtime::powershell
