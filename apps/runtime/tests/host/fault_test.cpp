#include "application/faults/fault.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "testing/log_capture.hpp"

namespace nuvel::runtime::faults {
namespace {

using logging::LogLevel;

class PanicHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::install_logger(sink_, LogLevel::info);
    set_crash_report_writer([this](std::string_view text) { crash_reports_.emplace_back(text); });
  }
  void TearDown() override {
    set_crash_report_writer({});
    logging::install_logger(nullptr, LogLevel::off);
  }

  std::string expected_text(const boost::source_location& where) {
    return std::string("PANIC at ") + where.file_name() + ":" + std::to_string(where.line()) +
           "; payload omitted";
  }

  std::shared_ptr<nuvel::testing::LogCapture> sink_ = std::make_shared<nuvel::testing::LogCapture>();
  std::vector<std::string> crash_reports_;
};

TEST_F(PanicHookTest, LogsTheLocationAtErrorLevelAndWritesTheCrashReport) {
  const auto where = BOOST_CURRENT_LOCATION;
  panic_hook(where);

  const std::string expected = expected_text(where);
  EXPECT_EQ(expected.find("PANIC at "), 0u);
  EXPECT_NE(expected.find("fault_test.cpp:"), std::string::npos);
  ASSERT_EQ(sink_->records().size(), 1u);
  EXPECT_EQ(sink_->records()[0].level, LogLevel::error);
  EXPECT_EQ(sink_->records()[0].target, "nuvel_runtime::control_loop");
  EXPECT_EQ(sink_->records()[0].message, expected);
  EXPECT_EQ(crash_reports_, std::vector<std::string>{expected});
}

TEST_F(PanicHookTest, FaultReportsOnceWithoutItsPayloadAndUnwinds) {
  install_panic_hook();
  boost::source_location raised_at;
  const int code = run_guarded([&raised_at]() -> int {
    raised_at = BOOST_CURRENT_LOCATION;
    fault("user said: my password is hunter2");
  });

  EXPECT_EQ(code, kPanicExitCode);
  ASSERT_EQ(sink_->records().size(), 1u) << "reported by fault() and not again by the guard";
  EXPECT_EQ(sink_->records()[0].message.find("PANIC at "), 0u);
  EXPECT_EQ(sink_->records()[0].message.find("hunter2"), std::string::npos);
  EXPECT_EQ(sink_->records()[0].message, std::string("PANIC at ") + raised_at.file_name() + ":" +
                                             std::to_string(raised_at.line() + 1) + "; payload omitted");
  ASSERT_EQ(crash_reports_.size(), 1u);
  EXPECT_EQ(crash_reports_[0].find("hunter2"), std::string::npos);
}

TEST_F(PanicHookTest, GuardReturnsTheBodysCodeOrReportsAnEscapingException) {
  EXPECT_EQ(run_guarded([] { return 70; }), 70);
  EXPECT_TRUE(sink_->records().empty());

  const auto guard_site = BOOST_CURRENT_LOCATION;
  const int code = run_guarded([]() -> int { throw std::runtime_error("secret user text"); }, guard_site);
  EXPECT_EQ(code, kPanicExitCode);
  ASSERT_EQ(sink_->records().size(), 1u);
  EXPECT_EQ(sink_->records()[0].message, expected_text(guard_site));
  EXPECT_EQ(crash_reports_, std::vector<std::string>{expected_text(guard_site)});
}

// The death-test child reports through standard error, which the parent matches.
void install_hook_reporting_to_stderr() {
  set_crash_report_writer([](std::string_view text) {
    std::fprintf(stderr, "crash report: %.*s\n", static_cast<int>(text.size()), text.data());
  });
  install_panic_hook();
}

TEST(PanicHookDeathTest, ExceptionEscapingAnotherThreadEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_hook_reporting_to_stderr();
        std::thread([] { throw std::runtime_error("secret"); }).join();
      },
      ::testing::ExitedWithCode(kPanicExitCode),
      "crash report: PANIC at .*fault\\.cpp:[0-9]+; payload omitted");
}

TEST(PanicHookDeathTest, FaultOnAnotherThreadIsReportedAtItsOwnLocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_hook_reporting_to_stderr();
        std::thread([] { fault("secret"); }).join();
      },
      ::testing::ExitedWithCode(kPanicExitCode),
      "crash report: PANIC at .*fault_test\\.cpp:[0-9]+; payload omitted\n$");
}

}  // namespace
}  // namespace nuvel::runtime::faults
