// The runtime's private rotating log file: the line format, the set-up rotation, the opening of the file
// and the sink that the process-wide logging facade writes through.
//
// Threading: FileLogSink may be written from every thread at once. It formats the line before taking its
// one mutex, and under that mutex rotates, reopens and writes; the write is a direct system call, so there
// is nothing to flush. The other functions are plain blocking file-system calls for the start-up thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/log.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::runtime::control_loop {

inline constexpr std::string_view kLogFileName = "nuvel-overlay.log";
inline constexpr std::string_view kLogBackupFileName = "nuvel-overlay.1.log";
// A file larger than this is moved to the backup and begun anew; a file of exactly this size is kept.
inline constexpr std::uint64_t kLogRotationLimitBytes = 5'242'880;

// One record as a line: local time, a blank, the level padded to 5 characters, a blank, the target,
// " - ", the message and "\n".
std::string format_log_line(std::chrono::system_clock::time_point when, logging::LogLevel level,
                            std::string_view target, std::string_view message);

// An open log file and the bytes it holds as far as the logger knows.
struct LogFile {
  std::filesystem::path path;
  UniqueFd fd;
  std::uint64_t bytes = 0;
};

// When the file at `log_path` is larger than the rotation limit, replaces the backup beside it
// (kLogBackupFileName) with it. Errors of either step are ignored.
void rotate_log_file(const std::filesystem::path& log_path);

// Opens `log_path` for appending, creating it owner-only, with the byte count at the file's current size
// (0 when the size cannot be read). Absent when the file cannot be opened.
std::optional<LogFile> open_log_file(const std::filesystem::path& log_path);

// Resolves the logs folder, creates it with its parents and makes it this user's own (0700, refused when it
// is a link or another user's), rotates an oversized file and opens the log. Absent when any step that the
// file needs fails; nothing is reported.
std::optional<LogFile> set_up_log_file();

class FileLogSink final : public logging::LogSink {
 public:
  // Without a file every record is dropped.
  explicit FileLogSink(std::optional<LogFile> file);

  void write(logging::LogLevel level, std::string_view target, std::string_view message) noexcept override;

  // Whether a file is open; it closes for good when reopening after a rotation fails.
  bool has_file() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LogFile> file_;
};

}  // namespace nuvel::runtime::control_loop
