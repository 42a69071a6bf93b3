// Shared pieces of the audio tests: a log capture installed for one test, and the check that the test
// sound server (scripts/services/pulseaudio.sh) is there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace nuvel::runtime::test_support {

// Every record at trace level and above while it lives, as "LEVEL target - message" lines.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::install_logger(sink_, logging::LogLevel::trace); }
  ~LogCapture() { logging::install_logger(nullptr, logging::LogLevel::off); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  bool contains(std::string_view text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink : logging::LogSink {
    void write(logging::LogLevel level, std::string_view target, std::string_view message) noexcept override {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(logging::level_name(level)) + " " + std::string(target) + " - " +
                      std::string(message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

// The test sound server's address; the tests that need it skip without it.
inline bool pulse_server_available() {
  const char* server = std::getenv("PULSE_SERVER");
  return server && *server;
}

#define NUVEL_REQUIRE_PULSE()                                                                   \
  if (!::nuvel::runtime::test_support::pulse_server_available())                                \
  GTEST_SKIP() << "PULSE_SERVER is not set: run through scripts/with-test-services.sh for the " \
                  "private PulseAudio daemon"

}  // namespace nuvel::runtime::test_support
