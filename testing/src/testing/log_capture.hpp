// A log sink that keeps every record it is given, for tests that check what was (or was not) logged.
//
// Threading: records may arrive from any thread; every read takes a copy under the same lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace nuvel::testing {

struct LogRecord {
  logging::LogLevel level = logging::LogLevel::info;
  std::string target;
  std::string message;
};

class LogCapture : public logging::LogSink {
 public:
  LogCapture() = default;
  // Keeps only the records of `target`, leaving out what other code (a library's own lines) logs.
  explicit LogCapture(std::string only_target) : only_target_(std::move(only_target)) {}

  void write(logging::LogLevel level, std::string_view target, std::string_view message) noexcept override {
    if (only_target_ && target != *only_target_) return;
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  }

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records so far, which are then forgotten.
  std::vector<LogRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

  // Each record as its message alone.
  std::vector<std::string> messages() const {
    return formatted([](const LogRecord& r) { return r.message; });
  }
  // Each record as "<LEVEL> <message>".
  std::vector<std::string> level_lines() const { return formatted(&LogCapture::level_line); }
  // level_lines() of the records so far, which are then forgotten.
  std::vector<std::string> take_level_lines() {
    std::vector<std::string> lines;
    for (const LogRecord& record : take()) lines.push_back(level_line(record));
    return lines;
  }
  // Each record as "<target> - <message>".
  std::vector<std::string> target_lines() const {
    return formatted([](const LogRecord& r) { return r.target + " - " + r.message; });
  }
  // Each record as "<LEVEL> <target> - <message>".
  std::vector<std::string> full_lines() const {
    return formatted([](const LogRecord& r) {
      return std::string(logging::level_name(r.level)) + " " + r.target + " - " + r.message;
    });
  }

 private:
  static std::string level_line(const LogRecord& r) {
    return std::string(logging::level_name(r.level)) + " " + r.message;
  }

  template <class Format>
  std::vector<std::string> formatted(Format format) const {
    std::vector<std::string> lines;
    for (const LogRecord& record : records()) lines.push_back(format(record));
    return lines;
  }

  std::optional<std::string> only_target_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// A LogCapture installed as the process's logger, down to trace, while this lives.
class InstalledLogCapture {
 public:
  InstalledLogCapture() : sink_(std::make_shared<LogCapture>()) {
    logging::install_logger(sink_, logging::LogLevel::trace);
  }
  ~InstalledLogCapture() { logging::install_logger(nullptr, logging::LogLevel::off); }
  InstalledLogCapture(const InstalledLogCapture&) = delete;
  InstalledLogCapture& operator=(const InstalledLogCapture&) = delete;

  const LogCapture& sink() const { return *sink_; }

 private:
  std::shared_ptr<LogCapture> sink_;
};

}  // namespace nuvel::testing
