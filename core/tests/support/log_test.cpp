/*
 * Checks how level names are parsed and printed, and how records travel from the log calls through
 * a level filter to the installed sink. The installed logger is shared by the whole process, so
 * the tests that install one run under a fixture that takes it out again. Those tests keep their
 * own pointer to the sink and read back what arrived, including while sinks are swapped under
 * running threads.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "doubles/support/counting_log_sink.hpp"
#include "testing/log_capture.hpp"

namespace nuvel::logging {
namespace {

// The logger outlives a test body, so a sink left installed would go on receiving records from
// tests that run later in the same process.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { install_logger(nullptr, LogLevel::off); }
};

// An absent, empty or unknown value falls back to info. The bytes E3 80 80 are the ideographic
// space U+3000, so trimming has to know more than ASCII blanks, and a stray FF byte spoils the
// value instead of being trimmed away from "debug".
TEST(ParseLogLevel, MatchesTrimmedNamesIgnoringAsciiCase) {
  const struct {
    const char* name;
    std::optional<std::string_view> value;
    LogLevel expected;
  } cases[] = {
      {"unset", std::nullopt, LogLevel::info},
      {"Debug surrounded by blanks", "  Debug  ", LogLevel::debug},
      {"verbose is not a level", "verbose", LogLevel::info},
      {"off", "OFF", LogLevel::off},
      {"error", "error", LogLevel::error},
      {"warn", "Warn", LogLevel::warn},
      {"warning is not a level", "warning", LogLevel::info},
      {"info", "INFO", LogLevel::info},
      {"trace in unicode white space", "\xE3\x80\x80trace\n", LogLevel::trace},
      {"empty", "", LogLevel::info},
      {"not valid UTF-8", "debug\xFF", LogLevel::info},
      {"non-ASCII case folding does not apply", "DEBU\xC4\xB0", LogLevel::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_level(c.value), c.expected) << c.name;
  }
}

TEST(LevelName, IsUpperCase) {
  EXPECT_EQ(level_name(LogLevel::error), "ERROR");
  EXPECT_EQ(level_name(LogLevel::warn), "WARN");
  EXPECT_EQ(level_name(LogLevel::info), "INFO");
  EXPECT_EQ(level_name(LogLevel::debug), "DEBUG");
  EXPECT_EQ(level_name(LogLevel::trace), "TRACE");
}

TEST_F(LoggerTest, DeliversOnlyRecordsWithinTheMaximumLevel) {
  auto sink = std::make_shared<testing::LogCapture>();
  install_logger(sink, LogLevel::warn);
  EXPECT_EQ(max_level(), LogLevel::warn);

  log_error("nuvel_runtime::control_loop", "runtime failed: boom");
  log_warn("nuvel_runtime::agent", "slow");
  log_info("nuvel_runtime::agent", "dropped");
  log_debug("nuvel_runtime::agent", "dropped");
  log_trace("nuvel_runtime::agent", "dropped");
  log(LogLevel::off, "nuvel_runtime::agent", "an off record is never written");

  // The comparison covers order as well as content, so the error must come before the warning.
  const std::vector<testing::LogRecord> expected = {
      {LogLevel::error, "nuvel_runtime::control_loop", "runtime failed: boom"},
      {LogLevel::warn, "nuvel_runtime::agent", "slow"},
  };
  EXPECT_EQ(sink->records(), expected);
  EXPECT_TRUE(level_enabled(LogLevel::error));
  EXPECT_FALSE(level_enabled(LogLevel::info));
  EXPECT_FALSE(level_enabled(LogLevel::off));
}

// Covers two separate reasons to drop a record: a sink whose level is off, and an open level
// without a sink. The second half also shows that the replaced sink receives nothing more.
TEST_F(LoggerTest, LevelOffAndMissingSinkDropEverything) {
  auto sink = std::make_shared<testing::LogCapture>();
  install_logger(sink, LogLevel::off);
  log_error("t", "dropped");
  EXPECT_TRUE(sink->records().empty());

  install_logger(nullptr, LogLevel::trace);
  log_error("t", "dropped without a sink");
  EXPECT_TRUE(sink->records().empty());
}

TEST_F(LoggerTest, RecordsFromManyThreadsAreEachDeliveredOnceWhileSinksChange) {
  constexpr int kThreads = 8;
  constexpr int kRecordsPerThread = 2000;
  auto first = std::make_shared<CountingLogSink>();
  auto second = std::make_shared<CountingLogSink>();
  install_logger(first, LogLevel::info);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda needs no capture, because the record count is a constexpr whose value alone is
    // read.
    threads.emplace_back([] {
      for (int i = 0; i < kRecordsPerThread; ++i) log_info("t", "m");
    });
  }
  // Even rounds install the second sink and odd ones the first, both at info, so a record meets an
  // enabled level and a sink at whatever moment it is logged.
  for (int i = 0; i < 200; ++i) install_logger(i % 2 == 0 ? second : first, LogLevel::info);
  for (auto& thread : threads) thread.join();

  // Which sink got a record depends on timing, so just the sum is fixed: 8 * 2000 = 16000. Joining
  // first makes both counts final.
  EXPECT_EQ(first->count.load() + second->count.load(), kThreads * kRecordsPerThread);
}

}  // namespace
}  // namespace nuvel::logging
