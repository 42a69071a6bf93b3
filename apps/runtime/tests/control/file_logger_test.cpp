/*
 * Checks the log file from its line format up to a sink shared by threads. Paths run from
 * rotate_log_file and open_log_file, through set_up_log_file, which finds its folder under
 * LOCALAPPDATA, to a FileLogSink that owns the opened file and counts its bytes. Each fixture test
 * works in a temporary folder of its own. The environment and the installed logger are shared by
 * the whole process, so tests that change them put them back.
 */
#include "application/control_loop/file_logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::runtime::control_loop {
namespace {

namespace fs = std::filesystem;
using logging::LogLevel;
using nuvel::testing::TempDir;

// Whole line: local time with milliseconds and offset, the padded level, the target, " - ", the message.
const std::regex kLogLine(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} (ERROR|WARN |INFO |DEBUG|TRACE) \S+ - .*)");

using nuvel::testing::file_mode;

using nuvel::testing::read_file;

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file when this returns.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Line feeds are dropped, an empty text gives no lines, and a last line counts whether or not a
// line feed ends it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test a fresh folder with the paths of the log and its backup; neither file exists
// until a test creates it.
class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-file-logger");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    log_path_ = *dir_ / std::string(kLogFileName);
    backup_path_ = *dir_ / std::string(kLogBackupFileName);
  }
  // Takes out the logger a test may have installed, even after a failed assertion, and does so
  // before dir_ is destroyed.
  void TearDown() override { logging::install_logger(nullptr, LogLevel::off); }

  std::optional<TempDir> dir_;
  fs::path log_path_;
  fs::path backup_path_;
};

TEST(FormatLogLine, WritesTimeLevelTargetAndMessage) {
  const char* previous_zone = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv; afterwards that
  // pointer only tells whether TZ was set.
  const std::string saved = previous_zone ? previous_zone : "";
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  // This is 00:30:05.123 UTC on 1 March 2026. POSIX zone strings count westward, so "JST-9" is
  // nine hours ahead of UTC and the line shows 09:30:05.123+09:00.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772325005123LL));
  const struct {
    LogLevel level;
    const char* expected;
  } cases[] = {
      {LogLevel::error, "2026-03-01T09:30:05.123+09:00 ERROR nuvel_runtime::control_loop - text\n"},
      {LogLevel::warn, "2026-03-01T09:30:05.123+09:00 WARN  nuvel_runtime::control_loop - text\n"},
      {LogLevel::info, "2026-03-01T09:30:05.123+09:00 INFO  nuvel_runtime::control_loop - text\n"},
      {LogLevel::debug, "2026-03-01T09:30:05.123+09:00 DEBUG nuvel_runtime::control_loop - text\n"},
      {LogLevel::trace, "2026-03-01T09:30:05.123+09:00 TRACE nuvel_runtime::control_loop - text\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(when, c.level, "nuvel_runtime::control_loop", "text"), c.expected);
  }
  if (previous_zone) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // Formatted in the machine's own zone, so only the shape can be checked. The message contains "
  // - " itself, which has to be accepted after the real separator.
  const std::string now_line =
      format_log_line(std::chrono::system_clock::now(), LogLevel::info, "nuvel_runtime::agent", "a - b");
  ASSERT_EQ(now_line.back(), '\n');
  // The final line feed is cut off because "." in the pattern does not match one.
  EXPECT_TRUE(std::regex_match(now_line.substr(0, now_line.size() - 1), kLogLine)) << now_line;
}

TEST_F(FileLoggerTest, RotatesAtStartOnlyAFileLargerThanTheLimit) {
  const struct {
    const char* name;
    std::uint64_t size;
    bool rotated;
  } cases[] = {
      {"exactly the limit is kept", kLogRotationLimitBytes, false},
      {"one byte more is moved to the backup, replacing the older one", kLogRotationLimitBytes + 1, true},
      {"a small file is kept", 10, false},
  };
  // Both files are written anew in each pass, so a rotation in one case does not affect the next.
  for (const auto& c : cases) {
    write_file(log_path_, std::string(c.size, 'x'));
    write_file(backup_path_, "older backup");
    rotate_log_file(log_path_);
    if (c.rotated) {
      EXPECT_FALSE(fs::exists(log_path_)) << c.name;
      // The size tells the moved log from the twelve bytes of "older backup".
      EXPECT_EQ(fs::file_size(backup_path_), c.size) << c.name;
    } else {
      EXPECT_EQ(fs::file_size(log_path_), c.size) << c.name;
      EXPECT_EQ(read_file(backup_path_), "older backup") << c.name;
    }
  }
  fs::remove(log_path_);
  fs::remove(backup_path_);
  rotate_log_file(log_path_);  // a missing file is no error
  EXPECT_FALSE(fs::exists(backup_path_));
}

TEST_F(FileLoggerTest, OpenCreatesAnOwnerOnlyFileAndCountsItsBytes) {
  auto fresh = open_log_file(log_path_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->bytes, 0u);
  EXPECT_EQ(file_mode(log_path_), 0600u);

  const fs::path existing = *dir_ / "existing.log";
  // Given wider permissions first, to show that opening tightens an existing file too, not just a
  // new one.
  write_file(existing, "12345");
  ::chmod(existing.c_str(), 0644);
  auto reopened = open_log_file(existing);
  ASSERT_TRUE(reopened);
  // The count starts from what the file already holds, as later rotation is decided by it.
  EXPECT_EQ(reopened->bytes, 5u);
  EXPECT_EQ(file_mode(existing), 0600u);

  // A path that goes through a regular file cannot be opened by any user, root included, so the
  // failure does not depend on permissions.
  write_file(*dir_ / "plain-file", "x");
  EXPECT_FALSE(open_log_file(*dir_ / "plain-file" / std::string(kLogFileName)));
}

TEST_F(FileLoggerTest, ALinkPlantedAtTheLogsPathIsNotFollowed) {
  const fs::path logs = *dir_ / "local" / "Nuvel" / "logs";
  fs::create_directories(logs);
  const fs::path elsewhere = *dir_ / "someone-elses.txt";
  write_file(elsewhere, "theirs\n");
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_symlink(elsewhere, logs / std::string(kLogFileName));
  ::setenv("LOCALAPPDATA", (*dir_ / "local").c_str(), 1);

  auto file = set_up_log_file();
  EXPECT_FALSE(file) << "the log is not opened through the link";
  // The sink accepts the empty result and drops what is written to it, so logging calls need no
  // check of their own.
  FileLogSink sink(std::move(file));
  sink.write(LogLevel::error, "nuvel_runtime", "a line");
  EXPECT_FALSE(sink.has_file());
  EXPECT_EQ(read_file(elsewhere), "theirs\n");
  // The unchanged mode shows that the permissions were not tightened through the link either.
  EXPECT_EQ(file_mode(elsewhere), 0644u);
  ::unsetenv("LOCALAPPDATA");
}

TEST_F(FileLoggerTest, SetUpCreatesThePrivateLogsFolderAndRotates) {
  const fs::path logs = *dir_ / "local" / "Nuvel" / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0755);
  // One byte past the limit, so set-up has to move this file to the backup and start an empty one.
  write_file(logs / std::string(kLogFileName), std::string(kLogRotationLimitBytes + 1, 'x'));
  ::setenv("LOCALAPPDATA", (*dir_ / "local").c_str(), 1);

  auto file = set_up_log_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, logs / std::string(kLogFileName));
  EXPECT_EQ(file->bytes, 0u);
  EXPECT_EQ(file_mode(logs), 0700u);
  EXPECT_EQ(file_mode(file->path), 0600u);
  EXPECT_EQ(fs::file_size(logs / std::string(kLogBackupFileName)), kLogRotationLimitBytes + 1);

  ::unsetenv("LOCALAPPDATA");
  // Without the variable there is no folder to log to; below, the variable names a regular file,
  // under which no folder can be created. Both give an empty result.
  EXPECT_FALSE(set_up_log_file());
  write_file(*dir_ / "not-a-folder", "x");
  ::setenv("LOCALAPPDATA", (*dir_ / "not-a-folder").c_str(), 1);
  EXPECT_FALSE(set_up_log_file());
  ::unsetenv("LOCALAPPDATA");
}

TEST_F(FileLoggerTest, RotatesWhileRunningOnceTheCountPassesTheLimit) {
  // The sink's count starts exactly at the limit. "first" is still appended and takes it past, so
  // "second" triggers the rotation before it is written.
  write_file(log_path_, std::string(kLogRotationLimitBytes, 'x'));
  write_file(backup_path_, "older backup");
  auto sink = std::make_shared<FileLogSink>(open_log_file(log_path_));
  logging::install_logger(sink, LogLevel::info);

  // At exactly the limit the file is not rotated: the line lands in it and takes it past the limit.
  logging::log_info("nuvel_runtime::control_loop", "first");
  // The files are read straight after each call, so a line has to be in the file by the time
  // log_info returns.
  EXPECT_EQ(read_file(backup_path_), "older backup");

  logging::log_info("nuvel_runtime::control_loop", "second");
  const std::string backup = read_file(backup_path_);
  ASSERT_GT(backup.size(), kLogRotationLimitBytes);
  // Searched for as a piece of text because the filler has no line feed, which puts "first" on the
  // same line as the x's.
  EXPECT_NE(backup.find(" INFO  nuvel_runtime::control_loop - first\n"), std::string::npos);
  const auto current = lines_of(read_file(log_path_));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(std::regex_match(current[0], kLogLine)) << current[0];
  EXPECT_NE(current[0].find(" - second"), std::string::npos);
  // The file created by a rotation gets the same owner-only mode as the first one.
  EXPECT_EQ(file_mode(log_path_), 0600u);
  EXPECT_TRUE(sink->has_file());
}

TEST_F(FileLoggerTest, ContinuesWithoutAFileWhenReopeningFails) {
  // A count past the limit for a file whose folder has been replaced by a regular file.
  const fs::path folder = *dir_ / "logs";
  fs::create_directory(folder);
  auto file = open_log_file(folder / std::string(kLogFileName));
  ASSERT_TRUE(file);
  // Set by hand so that the next write takes the rotation path without the file having to grow
  // that far.
  file->bytes = kLogRotationLimitBytes + 1;
  fs::remove_all(folder);
  write_file(folder, "not a folder any more");

  FileLogSink sink(std::move(file));
  // The count calls for a rotation, and the reopening fails because the folder's name now belongs
  // to a regular file. The sink then gives up its file for good, and later writes are dropped.
  sink.write(LogLevel::error, "t", "dropped");
  EXPECT_FALSE(sink.has_file());
  sink.write(LogLevel::error, "t", "still dropped, no crash");
  EXPECT_EQ(read_file(folder), "not a folder any more");

  FileLogSink without_file(std::nullopt);
  without_file.write(LogLevel::error, "t", "dropped");
  EXPECT_FALSE(without_file.has_file());
}

TEST_F(FileLoggerTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 500;
  auto sink = std::make_shared<FileLogSink>(open_log_file(log_path_));
  logging::install_logger(sink, LogLevel::debug);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long messages that name their thread.
      const std::string message = "thread " + std::to_string(t) + " " + std::string(200, 'm');
      for (int i = 0; i < kLinesPerThread; ++i) logging::log_debug("nuvel_runtime::agent", message);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = lines_of(read_file(log_path_));
  // 8 threads with 500 lines each make 4000. Only the current log is read, so the total has to
  // stay within the rotation limit; otherwise earlier lines would be in the backup.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, kLogLine)) << line;
  }
}

}  // namespace
}  // namespace nuvel::runtime::control_loop
