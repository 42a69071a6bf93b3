/*
 * Keeps one process-wide sink and maximum level and passes log records to the sink. The level is
 * an atomic, so a filtered record costs no lock; the sink pointer is guarded by a mutex, held just
 * long enough to copy or swap it.
 */
#include "support/log.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::logging {
namespace {

struct LoggerState {
  std::atomic<LogLevel> max_level{LogLevel::off};
  std::mutex sink_mutex;
  std::shared_ptr<LogSink> sink;
};

// Never destroyed: threads that outlive main (the control reader, detached workers) may still log while
// static destructors run at exit.
LoggerState& state() {
  static LoggerState* const instance = new LoggerState();
  return *instance;
}

}  // namespace

// The whole trimmed word must match: " Warn " gives warn, while "warning" and an empty value give
// info.
LogLevel parse_log_level(std::optional<std::string_view> value) {
  if (!value || !util::is_valid_utf8(*value)) return LogLevel::info;
  const std::string_view word = util::trim_unicode_whitespace(*value);
  constexpr std::array<std::pair<std::string_view, LogLevel>, 6> kLevels = {{
      {"off", LogLevel::off},
      {"error", LogLevel::error},
      {"warn", LogLevel::warn},
      {"info", LogLevel::info},
      {"debug", LogLevel::debug},
      {"trace", LogLevel::trace},
  }};
  for (const auto& [name, level] : kLevels) {
    if (util::equals_ignoring_ascii_case(word, name)) return level;
  }
  return LogLevel::info;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::off:
      return "OFF";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::info:
      return "INFO";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::trace:
      return "TRACE";
  }
  return "OFF";
}

void install_logger(std::shared_ptr<LogSink> sink, LogLevel max_level) {
  LoggerState& s = state();
  {
    std::lock_guard lock(s.sink_mutex);
    // The earlier sink is released after the lock, so that its destructor may take locks of its own.
    s.sink.swap(sink);
  }
  // Stored after the sink, so a thread that reads the new level also finds the new sink. Until
  // then the new sink is filtered by the old level.
  s.max_level.store(max_level, std::memory_order_release);
}

LogLevel max_level() { return state().max_level.load(std::memory_order_acquire); }

// `off` is the lowest enumerator and would pass the comparison, so it is excluded by name.
bool level_enabled(LogLevel level) { return level != LogLevel::off && level <= max_level(); }

void log(LogLevel level, std::string_view target, std::string_view message) noexcept {
  if (!level_enabled(level)) return;
  LoggerState& s = state();
  // This copy keeps the sink alive through the write even if another thread replaces it, and lets
  // the write run without the lock, so a slow sink does not block other loggers here.
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(s.sink_mutex);
    sink = s.sink;
  }
  if (sink) sink->write(level, target, message);
}

}  // namespace nuvel::logging
