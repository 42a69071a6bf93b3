/*
 * Appends log records to one file and moves it aside once it has grown past a limit. Set-up
 * prepares the folder, rotates and opens; the resulting LogFile goes into a FileLogSink, which
 * counts the bytes it writes and rotates by that count without asking the file system again.
 * Failures are not reported: they show only as an absent file or a lost record.
 */
#include "application/control_loop/file_logger.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "support/app_dirs.hpp"
#include "support/posix_io.hpp"
#include "support/private_file.hpp"
#include "support/time_format.hpp"

namespace nuvel::runtime::control_loop {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compared by subtraction, because a + b could wrap before it was tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, logging::LogLevel level,
                            std::string_view target, std::string_view message) {
  return fmt::format("{} {:<5} {} - {}\n", util::format_local_timestamp(when), logging::level_name(level),
                     target, message);
}

void rotate_log_file(const std::filesystem::path& log_path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_path, ec);
  // A missing file sets the error code and returns here, so the first start needs no case of its
  // own.
  if (ec || size <= kLogRotationLimitBytes) return;
  const std::filesystem::path backup = log_path.parent_path() / kLogBackupFileName;
  std::filesystem::remove(backup, ec);
  std::filesystem::rename(log_path, backup, ec);
}

std::optional<LogFile> open_log_file(const std::filesystem::path& log_path) {
  auto fd = private_file::open_for_append(log_path);
  if (!fd) return std::nullopt;
  struct stat info {};
  // Starts from the present size, so that what earlier runs wrote counts towards the limit.
  const std::uint64_t bytes = ::fstat(fd->get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return LogFile{log_path, std::move(*fd), bytes};
}

std::optional<LogFile> set_up_log_file() {
  auto folder = util::logs_dir();
  if (!folder) return std::nullopt;
  // The desktop's log takes the same folder rule: this user's own folder, 0700, never through a link.
  if (!private_file::ensure_own_private_dir(*folder)) return std::nullopt;
  const std::filesystem::path log_path = *folder / kLogFileName;
  // Must come before the opening: a descriptor follows its file through a rename, so records would
  // go on into the backup.
  rotate_log_file(log_path);
  return open_log_file(log_path);
}

FileLogSink::FileLogSink(std::optional<LogFile> file) : file_(std::move(file)) {}

void FileLogSink::write(logging::LogLevel level, std::string_view target, std::string_view message) noexcept {
  std::string line;
  try {
    line = format_log_line(std::chrono::system_clock::now(), level, target, message);
  } catch (...) {
    return;  // Out of memory: the record is lost, the program goes on.
  }

  std::lock_guard lock(mutex_);
  // Tested before the write, so the last record may cross the limit: at 5,242,870 bytes a 20-byte
  // line is still written, giving 5,242,890, and the next record rotates.
  if (file_ && file_->bytes > kLogRotationLimitBytes) {
    // Copied, because the reset below destroys the LogFile that holds the path.
    const std::filesystem::path path = file_->path;
    // Closed before the rename, so that the old file is complete when it becomes the backup.
    file_.reset();
    try {
      rotate_log_file(path);
      file_ = open_log_file(path);
    } catch (...) {
      file_.reset();
    }
  }
  if (!file_) return;
  // Only a complete write is counted. After a failed one the record is lost, but the file stays
  // open for the next.
  if (util::write_all(file_->fd.get(), line) == 0) file_->bytes = saturating_add(file_->bytes, line.size());
}

bool FileLogSink::has_file() const {
  std::lock_guard lock(mutex_);
  return file_.has_value();
}

}  // namespace nuvel::runtime::control_loop
