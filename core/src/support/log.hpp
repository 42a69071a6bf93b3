// The process-wide logging facade: records with a level, a target (the module path, such as
// "nuvel_runtime::control_loop") and a message go to one installed sink, filtered by one process-wide
// maximum level. Every function is thread-safe and never throws. The facade itself writes nothing
// anywhere, least of all to standard output or standard error: without an installed sink records are
// dropped. The sink is called on the logging thread, possibly from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace nuvel::logging {

// In order of increasing detail; `off` admits no record.
enum class LogLevel { off, error, warn, info, debug, trace };

// The level named by a setting value: surrounding white space removed, ASCII case ignored, one of
// "off", "error", "warn", "info", "debug", "trace". An absent value, text that is not valid UTF-8 and any
// other word give info.
LogLevel parse_log_level(std::optional<std::string_view> value);

// "OFF", "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(LogLevel level);

// Receives the records that pass the maximum level. Implementations guard their own state; write must not
// throw and must not log.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view target, std::string_view message) noexcept = 0;
};

// Makes `sink` the process-wide sink (replacing any earlier one; null drops records) and sets the
// maximum level. A record being written to the earlier sink completes on it.
void install_logger(std::shared_ptr<LogSink> sink, LogLevel max_level);

// The process-wide maximum level; off until a logger is installed.
LogLevel max_level();

// True when a record of `level` would reach the sink's filter, so that callers can skip building costly
// messages.
bool level_enabled(LogLevel level);

// Hands the record to the sink unless its level is off or more detailed than the maximum level.
void log(LogLevel level, std::string_view target, std::string_view message) noexcept;

inline void log_error(std::string_view target, std::string_view message) noexcept {
  log(LogLevel::error, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) noexcept {
  log(LogLevel::warn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) noexcept {
  log(LogLevel::info, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) noexcept {
  log(LogLevel::debug, target, message);
}
inline void log_trace(std::string_view target, std::string_view message) noexcept {
  log(LogLevel::trace, target, message);
}

}  // namespace nuvel::logging
