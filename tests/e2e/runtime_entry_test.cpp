// The entry of nuvel-runtime through its real interfaces: the command line, the environment, the exit code
// and the private log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime_e2e_support.hpp"
#include "testing/build_paths.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_files.hpp"

namespace nuvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::TempDir;

// Five times 1024 * 1024 bytes. The rotation test writes one byte more, 5,242,881, so its file is
// just past the limit.
constexpr std::uintmax_t kRotationLimitBytes = 5'242'880;

// The level is padded to five characters, so an INFO or WARN line has two spaces before its
// target. Used with regex_match, the pattern must cover the whole line, and an empty line fails
// it.
const std::regex kLogLine(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} (ERROR|WARN |INFO |DEBUG|TRACE) \S+ - .*)");
const std::regex kRuntimeFailedLine(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} ERROR nuvel_runtime::control_loop - runtime failed: .+)");

using nuvel::testing::file_mode;

using nuvel::testing::read_file;

// A final line break adds no empty entry: "a\nb\n" gives two lines. Empty text gives an empty
// list, so the format checks first assert that there are lines; a loop over none would pass
// without checking anything.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The pattern must match a whole line, not a part of one. An empty list gives false, which is how
// an empty log counts as holding no error line.
bool any_line_matches(const std::vector<std::string>& lines, const std::regex& pattern) {
  for (const auto& line : lines) {
    if (std::regex_match(line, pattern)) return true;
  }
  return false;
}

// What one run of the program left behind.
struct RunOutcome {
  // Stays empty when the program could not be started, so a comparison with an expected exit
  // status fails too.
  std::optional<ExitStatus> exit;
  std::string out;
  std::string err;
};

// Each test gets its own temporary folder. SetUp only composes the paths below it and creates none
// of them, so a test can tell from their existence whether the program made them.
class RuntimeEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("nuvel-e2e-runtime");
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // `dir_`.
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    local_ = *dir_ / "local";
    logs_ = local_ / "Nuvel" / "logs";
    log_file_ = logs_ / "nuvel-overlay.log";
  }

  // The environment of a run: the application folders inside the test folder and no handoff file, so that
  // a normal start ends in the controller's configuration error without any session.
  ChildOptions options(std::vector<std::string> arguments) const {
    ChildOptions o;
    o.program = fs::path(::nuvel::testing::build_paths::kBinDir) / "nuvel-runtime";
    o.arguments = std::move(arguments);
    o.environment["LOCALAPPDATA"] = local_.string();
    o.environment["APPDATA"] = (*dir_ / "roaming").string();
    o.environment["NUVEL_RUNTIME_HANDOFF_PATH"] = std::nullopt;
    o.environment["NUVEL_LOG_LEVEL"] = std::nullopt;
    o.capture_stderr = true;
    return o;
  }

  // Starts the program with standard input already at its end and collects everything it writes.
  static RunOutcome run_program(const ChildOptions& options) {
    // ASSERT macros need a function returning void, so a failed start is reported with EXPECT and
    // then left through the explicit return of an empty outcome.
    auto child = ChildProcess::start(options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return {};
    child->close_stdin();
    RunOutcome result;
    // When the end of a stream is not reached, the placeholder text takes its place and cannot
    // equal an expected output. Each of the three waits gets its own kTimeout.
    result.out = child->read_to_end(kTimeout).value_or("<no end of output>");
    result.err = child->read_stderr_to_end(kTimeout).value_or("<no end of error output>");
    result.exit = child->wait_exit(kTimeout);
    return result;
  }

  std::optional<TempDir> dir_;
  fs::path local_;
  fs::path logs_;
  fs::path log_file_;
};

// True when `needle` occurs in the file, read in pieces: the program with its debug information is large.
bool file_contains(const fs::path& path, const std::string& needle) {
  constexpr std::size_t kPieceBytes = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  std::string window;
  std::string piece(kPieceBytes, '\0');
  // The last piece is usually short: read() then fails, but gcount() still reports the bytes it
  // got. The next read gets none and ends the loop. A file that cannot be opened also gives false,
  // so callers must check that it exists.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    // The window is the kept tail plus one new piece. With a needle of 5 bytes the tail is 4
    // bytes, so a match split 3 and 2 across two pieces is still found. An empty needle would be
    // found in any file with content.
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(needle) != std::string::npos) return true;
    // Keep the tail that could begin a match across the boundary.
    if (window.size() >= needle.size()) window.erase(0, window.size() - needle.size() + 1);
  }
  return false;
}

// Source locations ("PANIC at <file>:<line>", crash summaries) and debug information name files relative to
// the source tree: the build machine's folders never ship in the program.
TEST(RuntimeProgram, HoldsNoAbsolutePathOfTheSourceTree) {
  const fs::path program = fs::path(::nuvel::testing::build_paths::kBinDir) / "nuvel-runtime";
  std::string source = fs::weakly_canonical(::nuvel::testing::build_paths::kSourceDir).string();
  ASSERT_TRUE(fs::exists(program));
  ASSERT_FALSE(source.empty());
  // The closing slash limits the search to paths inside the tree; without it, a sibling folder
  // whose name merely begins with the tree's name would match as well.
  if (source.back() != '/') source.push_back('/');
  EXPECT_FALSE(file_contains(program, source)) << source;
}

TEST_F(RuntimeEntryTest, VersionAsFirstArgumentPrintsOnlyTheVersion) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {"--version"},
      {"--version", "--control-contract-test", "anything"},
  };
  for (const auto& arguments : argument_lists) {
    // Both runs share one test folder. Neither may create `local_`, so the check below still means
    // something for the second argument list.
    const RunOutcome result = run_program(options(arguments));
    EXPECT_EQ(result.out, "2.0.0\n") << arguments.size() << " arguments";
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit, ExitStatus::exited(0));
    EXPECT_FALSE(fs::exists(local_)) << "no log folder for --version";
  }
}

TEST_F(RuntimeEntryTest, VersionInSecondPlaceStartsTheRuntime) {
  const RunOutcome result = run_program(options({"--control-contract-test", "--version"}));
  // Whole lines are compared, so an event that only contains the version number somewhere does not
  // count as the version printout.
  for (const auto& line : lines_of(result.out)) EXPECT_NE(line, "2.0.0");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit, ExitStatus::exited(kExitControllerFailed)) << "input ended before shutdown";
  EXPECT_TRUE(fs::exists(log_file_));
  EXPECT_TRUE(any_line_matches(lines_of(read_file(log_file_)), kRuntimeFailedLine));
}

// Started without one of its standard streams, the program neither lets the log file take its place nor
// reports success: a closed event stream is a write error, a closed command stream a read error.
TEST_F(RuntimeEntryTest, ClosedStandardStreamsAreNeitherTakenByTheLogNorASuccess) {
  constexpr std::string_view kShutdown =
      R"({"schemaVersion":3,"requestId":"fedcba9876543210fedcba9876543210",)"
      R"("command":{"type":"shutdown","reason":"done"}})"
      "\n";
  // `stream` is the descriptor number closed for the child. A null `logged` marks the case that
  // must end with status 0; the others must exit with the controller's failure code and log the
  // given text.
  const struct {
    const char* name;
    int stream;
    const char* logged;  // a line of the log
  } cases[] = {
      {"output", 1, "runtime failed: could not write runtime event: Bad file descriptor"},
      {"input", 0, "could not read control input: Bad file descriptor"},
      {"error output", 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's log, whose lines could otherwise satisfy the search below.
    fs::remove_all(local_);
    auto o = options({"--control-contract-test"});
    o.capture_stderr = false;
    o.closed_streams = {c.stream};
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child) << child.error().message;
    // With descriptor 0 closed there is no input to write to. The result is ignored because with
    // its output closed the program may already have ended.
    if (c.stream != 0) (void)child->write_stdin(kShutdown);
    (void)child->read_to_end(kTimeout);
    const auto exit = child->wait_exit(kTimeout);
    // Opening a file takes the lowest free descriptor, so a log opened while a standard stream is
    // closed could land on that number and receive the event lines. Such a line would fail the
    // format check below.
    const auto lines = lines_of(read_file(log_file_));
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
      EXPECT_TRUE(std::regex_match(line, kLogLine)) << "not a log line: " << line;
    if (c.logged == nullptr) {
      EXPECT_EQ(exit, ExitStatus::exited(0)) << "nothing writes to standard error";
      continue;
    }
    EXPECT_EQ(exit, ExitStatus::exited(kExitControllerFailed));
    bool found = false;
    for (const auto& line : lines) found = found || line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << read_file(log_file_);
  }
}

TEST_F(RuntimeEntryTest, LogFileIsOwnerOnlyAndEveryLineFollowsTheFormat) {
  auto o = options({});
  // The most detailed level lets lines of every level through, so the format check covers as much
  // of the output as a run can give.
  o.environment["NUVEL_LOG_LEVEL"] = "trace";
  const RunOutcome result = run_program(o);
  EXPECT_EQ(result.exit, ExitStatus::exited(kExitControllerFailed));
  EXPECT_EQ(result.err, "") << "nothing goes to standard error";

  EXPECT_EQ(file_mode(logs_), 0700u);
  EXPECT_EQ(file_mode(log_file_), 0600u);
  const auto lines = lines_of(read_file(log_file_));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
  EXPECT_TRUE(any_line_matches(lines, kRuntimeFailedLine));
}

TEST_F(RuntimeEntryTest, LogLevelVariableSelectsWhatReachesTheFile) {
  const struct {
    const char* value;
    // The first value shows that surrounding spaces and letter case do not matter, the second that
    // even errors are held back.
    bool error_line_written;
  } cases[] = {
      {" Error ", true}, {"OFF", false}, {"verbose", true},  // an unknown word means info
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Without this, the OFF case would find the error line that the case before it wrote.
    fs::remove_all(local_, ec);
    auto o = options({});
    o.environment["NUVEL_LOG_LEVEL"] = c.value;
    const RunOutcome result = run_program(o);
    EXPECT_EQ(result.exit, ExitStatus::exited(kExitControllerFailed)) << c.value;
    // The file must exist for OFF too: the level decides which lines are written, not whether the
    // log is created.
    ASSERT_TRUE(fs::exists(log_file_)) << c.value;
    EXPECT_EQ(any_line_matches(lines_of(read_file(log_file_)), kRuntimeFailedLine), c.error_line_written)
        << c.value;
  }
}

TEST_F(RuntimeEntryTest, RunsWithoutALogFileWhenTheFolderIsUnavailable) {
  const fs::path regular_file = *dir_ / "regular-file";
  // The temporary stream closes at the end of the statement, so the byte is on disk before the
  // program starts.
  std::ofstream(regular_file) << "x";
  const struct {
    const char* name;
    std::optional<std::string> local_app_data;
  } cases[] = {
      {"LOCALAPPDATA unset", std::nullopt},
      {"LOCALAPPDATA empty", ""},
      {"LOCALAPPDATA is a regular file", regular_file.string()},
  };
  for (const auto& c : cases) {
    auto o = options({});
    // An empty optional leaves the variable unset, which is a different case from setting it to an
    // empty string.
    o.environment["LOCALAPPDATA"] = c.local_app_data;
    const RunOutcome result = run_program(o);
    // The same code as a run with a log file: a missing log neither stops the start nor changes
    // how the run ends.
    EXPECT_EQ(result.exit, ExitStatus::exited(kExitControllerFailed)) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_FALSE(fs::exists(local_)) << c.name;
    EXPECT_EQ(read_file(regular_file), "x") << c.name;
  }
}

TEST_F(RuntimeEntryTest, OversizedLogIsMovedToTheBackupAtStart) {
  fs::create_directories(logs_);
  // The stream does not create folders, so `logs_` has to exist first.
  std::ofstream(log_file_, std::ios::binary) << std::string(kRotationLimitBytes + 1, 'x');
  std::ofstream(logs_ / "nuvel-overlay.1.log") << "older backup";

  const RunOutcome result = run_program(options({}));
  EXPECT_EQ(result.exit, ExitStatus::exited(kExitControllerFailed));
  // The full size shows that the old log was moved whole and replaced the 12-byte backup instead
  // of being added to it.
  EXPECT_EQ(fs::file_size(logs_ / "nuvel-overlay.1.log"), kRotationLimitBytes + 1);
  const auto lines = lines_of(read_file(log_file_));
  ASSERT_FALSE(lines.empty());
  // The run of x characters would fail this pattern, so the new log must hold nothing of the old
  // one.
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
}

}  // namespace
}  // namespace nuvel::e2e
