// A log sink that keeps every record it is given, for tests that check what was (or was not) logged.
//
// Threading: records may arrive from any thread; every read takes a copy under the same lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace nuvel::testing {

struct LogRecord {
  logging::LogLevel level = logging::LogLevel::info;
  std::string target;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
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
  // Whether a record reads "<LEVEL> <message>" exactly.
  bool has_level_line(std::string_view line) const {
    const auto all = level_lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // How many records' "<LEVEL> <message>" hold `part`.
  std::size_t count_level_lines_containing(std::string_view part) const {
    const auto all = level_lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    }));
  }
  // The messages of the records at `level`.
  std::vector<std::string> messages_at(logging::LogLevel level) const {
    std::vector<std::string> found;
    for (const LogRecord& record : records())
      if (record.level == level) found.push_back(record.message);
    return found;
  }
  // Waits at most `timeout` for a record whose message holds `part`, for code that logs from a thread of
  // its own.
  bool wait_for_message_containing(std::string_view part,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& message : messages())
        if (message.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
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
