#include "application/telemetry/telemetry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/faults/fault.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::runtime::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::LogLevel;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

using Record = nuvel::testing::LogRecord;

// Sets or removes an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using nuvel::testing::file_mode;

using nuvel::testing::read_file;

const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value kMissing;
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : kMissing;
}

json::Value summary(std::uint64_t count, std::uint64_t max, std::uint64_t p50, std::uint64_t p95) {
  json::Object o;
  o.emplace("count", json::Value(count));
  o.emplace("max", json::Value(max));
  o.emplace("p50", json::Value(p50));
  o.emplace("p95", json::Value(p95));
  return json::Value(std::move(o));
}

const json::Value& latency_of(const json::Value& report, Latency list) {
  return member(member(report, "latency_ms"), latency_name(list));
}

std::uint64_t counter_of(const json::Value& report, Counter counter) {
  return member(member(report, "counters"), counter_name(counter)).as_u64();
}

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& entry : object.as_object()) keys.push_back(entry.first);
  return keys;
}

TEST(TelemetryConversion, DurationsBecomeTruncatedSaturatingMilliseconds) {
  const struct {
    const char* name;
    Duration elapsed;
    std::uint64_t millis;
  } cases[] = {
      {"zero", Duration(0ns), 0},
      {"1.9999999 s keeps 1,999 ms", Duration(1'999'999'900ns), 1'999},
      {"just under one millisecond", Duration(999'999ns), 0},
      {"whole seconds", Duration(3s), 3'000},
      {"microseconds", Duration(2'500us), 2},
      {"a negative duration counts as zero", Duration(-5ms), 0},
      {"largest that fits", Duration(kMaxU64 / 1000, 615'000'000), kMaxU64},
      {"one millisecond too many", Duration(kMaxU64 / 1000, 616'000'000), kMaxU64},
      {"seconds beyond 64-bit milliseconds", Duration(kMaxU64 / 1000 + 1, 0), kMaxU64},
      {"hours beyond 64-bit seconds", Duration(std::chrono::hours(std::numeric_limits<std::int64_t>::max())),
       kMaxU64},
  };
  for (const auto& c : cases) EXPECT_EQ(to_millis(c.elapsed), c.millis) << c.name;
  EXPECT_EQ(kMaxU64 / 1000 * 1000 + 615, kMaxU64) << "the boundary cases above sit at the limit";
}

TEST(TelemetryConversion, RealTimeFactorIsStoredTimesAThousand) {
  const struct {
    double factor;
    std::uint64_t milli;
  } cases[] = {
      {0.25, 250},      {1.5, 1'500},      {0.0009, 0},
      {-1.0, 0},        {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), kMaxU64},
      {1e300, kMaxU64},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_to_milli(c.factor), c.milli) << c.factor;
}

TEST(TelemetrySummary, PercentilesAreTakenFromTheSortedList) {
  std::vector<std::uint64_t> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  std::vector<std::uint64_t> full;
  for (std::uint64_t v = 512; v > 0; --v) full.push_back(v * 2);  // 2, 4, ..., 1024, in reverse
  const struct {
    const char* name;
    std::vector<std::uint64_t> values;
    json::Value expected;
  } cases[] = {
      {"empty", {}, summary(0, 0, 0, 0)},
      {"one value is both percentiles", {42}, summary(1, 42, 42, 42)},
      {"two values give the larger", {7, 3}, summary(2, 7, 7, 7)},
      {"ten values give the sixth smallest and the largest", ten, summary(10, 10, 6, 10)},
      {"512 values give indexes 256 and 485", full, summary(512, 1024, 257 * 2, 486 * 2)},
      {"unsigned order", {kMaxU64, 0}, summary(2, kMaxU64, kMaxU64, kMaxU64)},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.values), c.expected) << c.name;
}

TEST(TelemetryText, ReplaceControlCharsCutsByCharactersAndBlanksControls) {
  const std::string long_ascii(200, 'r');
  std::string long_accented;
  for (int i = 0; i < 200; ++i) long_accented += "\xC3\xA9";  // é
  const struct {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string expected;
  } cases[] = {
      {"200 characters keep 128", long_ascii, 128, std::string(128, 'r')},
      {"two-byte characters are counted once", long_accented, 128, long_accented.substr(0, 256)},
      {"line feed and tab become blanks", "a\nb\tc", 128, "a b c"},
      {"NUL, DEL and C1 controls become blanks", std::string("x\0y\x7Fz\xC2\x85w\xC2\x9F", 10), 128,
       "x y z w "},
      {"no-break space and other text stay", "\xC2\xA0\xE3\x81\x82\xF0\x9F\x98\x80", 128,
       "\xC2\xA0\xE3\x81\x82\xF0\x9F\x98\x80"},
      {"a stray byte becomes U+FFFD",
       "a\xFF"
       "b",
       128,
       "a\xEF\xBF\xBD"
       "b"},
      {"a cut sequence at the end becomes U+FFFD", "ab\xE3\x81", 128, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"zero characters", "abc", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::replace_control_chars(c.text, c.max_chars), c.expected) << c.name;
}

TEST(TelemetryText, Rfc3339UsesPlusZeroOffsetAndTheFewestExactFractionDigits) {
  using std::chrono::system_clock;
  const system_clock::time_point base = system_clock::time_point{} + std::chrono::seconds(1'772'357'405);
  const struct {
    system_clock::duration after;
    const char* expected;
  } cases[] = {
      {0ns, "2026-03-01T09:30:05+00:00"},
      {123ms, "2026-03-01T09:30:05.123+00:00"},
      {100ms, "2026-03-01T09:30:05.100+00:00"},
      {123'456us, "2026-03-01T09:30:05.123456+00:00"},
      {1us, "2026-03-01T09:30:05.000001+00:00"},
      {123'456'789ns, "2026-03-01T09:30:05.123456789+00:00"},
      {10ns, "2026-03-01T09:30:05.000000010+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(base + c.after), c.expected);
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59.999+00:00");
}

TEST(LocalTelemetryTest, ARunWithoutRecordingsHasTheExactLayout) {
  LocalTelemetry telemetry;
  const json::Value report = telemetry.snapshot("runtime_shutdown");

  std::string counters;
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    counters += "    \"" + std::string(counter_name(static_cast<Counter>(i))) + "\": 0" +
                (i + 1 < kCounterCount ? ",\n" : "\n");
  }
  std::string latency;
  for (std::size_t i = 0; i < kLatencyCount; ++i) {
    latency += "    \"" + std::string(latency_name(static_cast<Latency>(i))) +
               "\": {\n      \"count\": 0,\n      \"max\": 0,\n      \"p50\": 0,\n      \"p95\": 0\n    }" +
               (i + 1 < kLatencyCount ? ",\n" : "\n");
  }
  const std::string expected = "{\n  \"app_version\": \"2.0.0\",\n  \"counters\": {\n" + counters +
                               "  },\n  \"generated_at\": \"" + member(report, "generated_at").as_string() +
                               "\",\n  \"kind\": \"local_telemetry\",\n  \"latency_ms\": {\n" + latency +
                               "  },\n  \"reason\": \"runtime_shutdown\",\n  \"schema_version\": 1,\n"
                               "  \"started_at\": \"" +
                               telemetry.started_at() + "\",\n  \"uptime_seconds\": " +
                               std::to_string(member(report, "uptime_seconds").as_u64()) + "\n}";
  EXPECT_EQ(json::to_pretty(report), expected);
  EXPECT_EQ(member(report, "uptime_seconds").as_u64(), 0u);

  // The names above come from the module's tables; pin the first and last of each against the format.
  EXPECT_EQ(counter_name(Counter::agent_thread_panics), "agent_thread_panics");
  EXPECT_EQ(counter_name(Counter::websocket_reconnects), "websocket_reconnects");
  EXPECT_EQ(latency_name(Latency::cancellation_to_silence), "cancellation_to_silence");
  EXPECT_EQ(latency_name(Latency::websocket_session), "websocket_session");
  const std::vector<std::string> counter_keys = keys_of(member(report, "counters"));
  const std::vector<std::string> expected_counter_keys = {"agent_thread_panics",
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
                                                          "websocket_reconnects"};
  EXPECT_EQ(counter_keys, expected_counter_keys);
  const std::vector<std::string> expected_latency_keys = {
      "cancellation_to_silence", "first_audible",     "first_fish_audio",    "japanese_stt",
      "llm_first_text",          "local_asr",         "local_asr_rtf_milli", "local_model_load",
      "local_utterance",         "open_mic_endpoint", "turn_accepted",       "websocket_connect",
      "websocket_session"};
  EXPECT_EQ(keys_of(member(report, "latency_ms")), expected_latency_keys);
}

TEST(LocalTelemetryTest, ReasonIsCutTo128CharactersWithControlsBlanked) {
  LocalTelemetry telemetry;
  EXPECT_EQ(member(telemetry.snapshot(std::string(200, 'x')), "reason").as_string(), std::string(128, 'x'));
  EXPECT_EQ(member(telemetry.snapshot("line\nfeed\ttab"), "reason").as_string(), "line feed tab");
}

TEST(LocalTelemetryTest, AListKeepsOnlyItsNewest512Values) {
  LocalTelemetry telemetry;
  for (std::uint64_t v = 1; v <= 600; ++v) telemetry.add(Latency::turn_accepted, v);
  // The newest 512 are 89 to 600.
  EXPECT_EQ(latency_of(telemetry.snapshot("x"), Latency::turn_accepted),
            summary(512, 600, 89 + 256, 89 + 485));
  EXPECT_EQ(latency_of(telemetry.snapshot("x"), Latency::first_audible), summary(0, 0, 0, 0));
}

TEST(LocalTelemetryTest, SnapshotDoesNotWaitForALockHeldElsewhere) {
  LocalTelemetry telemetry;
  telemetry.add(Latency::local_asr, 5);
  telemetry.increment(Counter::playback_underruns);

  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = telemetry.latency_lock().lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const json::Value during = telemetry.snapshot("busy");
  release.set_value();
  holder.join();

  for (std::size_t i = 0; i < kLatencyCount; ++i)
    EXPECT_EQ(latency_of(during, static_cast<Latency>(i)), summary(0, 0, 0, 0)) << i;
  EXPECT_EQ(counter_of(during, Counter::playback_underruns), 1u) << "counters are still reported";
  EXPECT_EQ(latency_of(telemetry.snapshot("free"), Latency::local_asr), summary(1, 5, 5, 5));
}

TEST(LocalTelemetryTest, APoisonedLockDropsNewValuesAndReportsEmptyLists) {
  LocalTelemetry telemetry;
  telemetry.add(Latency::local_asr, 5);
  std::thread failing([&] {
    try {
      auto guard = telemetry.latency_lock().lock();
      throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  telemetry.add(Latency::local_asr, 6);
  telemetry.increment(Counter::vad_false_starts);

  const json::Value report = telemetry.snapshot("poisoned");
  EXPECT_EQ(latency_of(report, Latency::local_asr), summary(0, 0, 0, 0));
  EXPECT_EQ(counter_of(report, Counter::vad_false_starts), 1u);
}

// The recorders and the global instance. Other tests in this program use the same instance, so these
// compare counters before and after, and mark latencies with values no other test records.
TEST(TelemetryRecorders, EachRecorderCountsAndFilesItsValues) {
  const struct {
    const char* name;
    void (*record)();
    std::vector<Counter> counted;
    std::vector<std::pair<Latency, std::uint64_t>> largest;
  } cases[] = {
      {"model load failed",
       [] { record_local_model_load(7'000'001ms, false); },
       {Counter::local_model_loads, Counter::local_model_load_failures},
       {{Latency::local_model_load, 7'000'001}}},
      {"transcription with text",
       [] { record_local_transcription(7'000'002ms, 7'000'002.5, true); },
       {Counter::local_transcripts},
       {{Latency::local_asr, 7'000'002}, {Latency::local_asr_rtf_milli, 7'000'002'500}}},
      {"empty transcription",
       [] { record_local_transcription(1ms, 0.1, false); },
       {Counter::local_transcript_empty},
       {}},
      {"cloud speech failed",
       [] { record_japanese_stt(7'000'003ms, false); },
       {Counter::japanese_stt, Counter::japanese_stt_failures},
       {{Latency::japanese_stt, 7'000'003}}},
      {"connection failed",
       [] { record_websocket_connect(7'000'004ms, false); },
       {Counter::websocket_connections, Counter::websocket_failures},
       {{Latency::websocket_connect, 7'000'004}}},
      {"session failed",
       [] { record_websocket_session(7'000'005ms, false); },
       {Counter::websocket_failures},
       {{Latency::websocket_session, 7'000'005}}},
      {"utterance",
       [] { record_local_utterance(7'000'006ms, 7'000'007ms); },
       {},
       {{Latency::local_utterance, 7'000'006}, {Latency::open_mic_endpoint, 7'000'007}}},
      {"turn accepted", [] { record_turn_accepted(7'000'008ms); }, {}, {{Latency::turn_accepted, 7'000'008}}},
      {"first text", [] { record_llm_first_text(7'000'009ms); }, {}, {{Latency::llm_first_text, 7'000'009}}},
      {"first audio",
       [] { record_first_fish_audio(7'000'010ms); },
       {},
       {{Latency::first_fish_audio, 7'000'010}}},
      {"first audible", [] { record_first_audible(7'000'011ms); }, {}, {{Latency::first_audible, 7'000'011}}},
      {"cancellation",
       [] { record_cancellation_to_silence(7'000'012ms); },
       {},
       {{Latency::cancellation_to_silence, 7'000'012}}},
      {"owner's counter",
       [] { increment(Counter::websocket_reconnects); },
       {Counter::websocket_reconnects},
       {}},
  };
  for (const auto& c : cases) {
    const json::Value before = snapshot("before");
    c.record();
    const json::Value after = snapshot("after");
    for (std::size_t i = 0; i < kCounterCount; ++i) {
      const auto counter = static_cast<Counter>(i);
      const bool counted = std::find(c.counted.begin(), c.counted.end(), counter) != c.counted.end();
      EXPECT_EQ(counter_of(after, counter) - counter_of(before, counter), counted ? 1u : 0u)
          << c.name << ": " << counter_name(counter);
    }
    for (const auto& [list, value] : c.largest)
      EXPECT_EQ(member(latency_of(after, list), "max").as_u64(), value)
          << c.name << ": " << latency_name(list);
  }
}

TEST(TelemetryRecorders, ASessionTimerRecordsOnReleaseWithItsFlag) {
  const std::uint64_t failures_before = LocalTelemetry::global().counter(Counter::websocket_failures);
  { SessionTimer failed; }
  {
    SessionTimer succeeded;
    succeeded.set_succeeded(true);
  }
  EXPECT_EQ(LocalTelemetry::global().counter(Counter::websocket_failures), failures_before + 1);
}

// The report files and the process-wide operations, with the application folders in a temporary folder.
class TelemetryReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-telemetry");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    local_env_.emplace("LOCALAPPDATA", (*dir_ / "local").c_str());
    diagnostics_ = *dir_ / "local" / "Nuvel" / "diagnostics";
    logging::install_logger(sink_, LogLevel::trace);
  }
  void TearDown() override {
    logging::install_logger(nullptr, LogLevel::off);
    local_env_.reset();
  }

  json::Value read_report(std::string_view name) {
    auto parsed = json::parse(read_file(diagnostics_ / name));
    EXPECT_TRUE(parsed) << name;
    return parsed ? *parsed : json::Value();
  }

  std::optional<testing::TempDir> dir_;
  std::optional<ScopedEnv> local_env_;
  fs::path diagnostics_;
  std::shared_ptr<nuvel::testing::LogCapture> sink_ = std::make_shared<nuvel::testing::LogCapture>();
};

TEST_F(TelemetryReportsTest, ShutdownWritesAnOwnerOnlyIndentedTelemetryFile) {
  record_shutdown("runtime_shutdown");

  const fs::path file = diagnostics_ / "telemetry.json";
  EXPECT_EQ(file_mode(diagnostics_), 0700u);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_FALSE(fs::exists(diagnostics_ / "telemetry.tmp"));
  const std::string text = read_file(file);
  const json::Value report = read_report("telemetry.json");
  EXPECT_EQ(text, json::to_pretty(report)) << "two blanks per level, no line break at the end";
  EXPECT_EQ(member(report, "reason"), json::Value("runtime_shutdown"));
  EXPECT_EQ(member(report, "kind"), json::Value("local_telemetry"));
  EXPECT_EQ(member(report, "started_at").as_string(), LocalTelemetry::global().started_at());
  EXPECT_TRUE(sink_->records().empty()) << "writing a report logs nothing";
}

TEST_F(TelemetryReportsTest, ACrashReportCountsItsPanicAndTakesMetricsWithReasonPanic) {
  const std::uint64_t panics_before = LocalTelemetry::global().counter(Counter::process_panics);
  std::string summary = "PANIC at src/x.cpp:12; payload omitted\n";
  summary += std::string(600, 'y');
  write_crash_report(summary);

  const json::Value report = read_report("crash-report.json");
  const std::vector<std::string> expected_keys = {"app_version",   "generated_at", "kind",          "metrics",
                                                  "panic_summary", "privacy",      "schema_version"};
  EXPECT_EQ(keys_of(report), expected_keys);
  EXPECT_EQ(member(report, "app_version"), json::Value("2.0.0"));
  EXPECT_EQ(member(report, "kind"), json::Value("crash_report"));
  EXPECT_EQ(member(report, "schema_version"), json::Value(1));
  EXPECT_EQ(
      member(report, "privacy"),
      json::Value("panic payloads, backtraces, transcripts, tokens, URLs, device names, and captures are not "
                  "written to this report"));
  const std::string& written = member(report, "panic_summary").as_string();
  EXPECT_EQ(written.size(), 512u);
  EXPECT_EQ(written.substr(0, 40), "PANIC at src/x.cpp:12; payload omitted y");
  const json::Value& metrics = member(report, "metrics");
  EXPECT_EQ(member(metrics, "reason"), json::Value("panic"));
  EXPECT_EQ(member(metrics, "kind"), json::Value("local_telemetry"));
  EXPECT_EQ(counter_of(metrics, Counter::process_panics), panics_before + 1);
  EXPECT_EQ(file_mode(diagnostics_ / "crash-report.json"), 0600u);
  EXPECT_TRUE(sink_->records().empty()) << "the crash report logs nothing";
}

TEST_F(TelemetryReportsTest, ThePanicHookWritesTheCrashReportWithoutItsPayload) {
  faults::set_crash_report_writer(write_crash_report);
  const auto where = BOOST_CURRENT_LOCATION;
  faults::panic_hook(where);
  faults::set_crash_report_writer({});

  const json::Value report = read_report("crash-report.json");
  EXPECT_EQ(member(report, "panic_summary").as_string(), faults::panic_text(where));
}

TEST_F(TelemetryReportsTest, AnExistingReportIsReplacedWhole) {
  fs::create_directories(diagnostics_);
  std::ofstream(diagnostics_ / "telemetry.json") << std::string(100'000, 'z');
  record_shutdown("second run");
  EXPECT_EQ(member(read_report("telemetry.json"), "reason"), json::Value("second run"));
}

TEST_F(TelemetryReportsTest, WithoutTheLocalFolderNothingIsWrittenAndNothingLogged) {
  const fs::path regular_file = *dir_ / "regular-file";
  std::ofstream(regular_file) << "x";
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"unset", nullptr}, {"empty", ""}, {"a regular file", regular_file.c_str()}};
  for (const auto& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.value);
    record_shutdown("runtime_shutdown");
    write_crash_report("PANIC at a.cpp:1; payload omitted");
  }
  EXPECT_FALSE(fs::exists(*dir_ / "local"));
  EXPECT_EQ(read_file(regular_file), "x");
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(TelemetryReportsTest, InitStartsNoClientForAnAbsentBlankOrInvalidEndpoint) {
  const struct {
    const char* name;
    const char* value;
    std::optional<std::string> warning;
  } cases[] = {
      {"unset", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", " \t\n\xE3\x80\x80 ", std::nullopt},
      {"not UTF-8", "https://key@\xFF/1", std::nullopt},
      {"not a URL", "not a dsn", "Sentry diagnostics disabled; invalid DSN: not a URL"},
      {"no project id", "https://secretkey@example.com/",
       "Sentry diagnostics disabled; invalid DSN: missing project id"},
      {"ftp", " ftp://secretkey@example.com/1 ",
       "Sentry diagnostics disabled; invalid DSN: unsupported scheme (expected http or https)"},
  };
  for (const auto& c : cases) {
    (void)sink_->take();
    ScopedEnv dsn(kDsnVariable, c.value);
    const std::optional<ReportClientHandle> handle = init();
    EXPECT_FALSE(handle.has_value()) << c.name;
    EXPECT_EQ(active_client(), nullptr) << c.name;
    const std::vector<Record> records = sink_->records();
    if (!c.warning) {
      EXPECT_TRUE(records.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, LogLevel::warn) << c.name;
    EXPECT_EQ(records[0].target, "nuvel_runtime::telemetry") << c.name;
    EXPECT_EQ(records[0].message, *c.warning) << c.name;
  }
}

}  // namespace
}  // namespace nuvel::runtime::telemetry
