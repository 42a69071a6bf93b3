// The program opener with stand-in programs (the tests' recording opener, and small shell scripts that
// fail or keep running), and the facts that decide whether a path could run a program.
#include "platform/shell/file_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/build_paths.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::platform::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::test_support::run_coroutine;

fs::path recording_opener() {
  return fs::path(testing::build_paths::kSourceDir) / "testing/openers/recording_opener.sh";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // Copies the raw buffer, so the NUL bytes in the opener's log survive. A file that cannot be
  // opened reads as an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
  const fs::path path = folder / name;
  // The temporary stream closes at the end of this statement. The script is therefore fully
  // written, and no longer open for writing, when it is started; Linux refuses to execute a file
  // that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

class FileOpenerTest : public ::testing::Test {
 protected:
  // Each test gets its own folder and log. Environment variables belong to the whole process, so
  // an exit code left by an earlier test is cleared before an opener starts.
  void SetUp() override {
    auto dir = testing::TempDir::create("nuvel-file-opener");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    ::setenv("RECORDING_OPENER_LOG", (dir_->path() / "opened.log").c_str(), 1);
    ::unsetenv("RECORDING_OPENER_EXIT");
  }
  void TearDown() override { ::unsetenv("RECORDING_OPENER_LOG"); }

  Result<void, OpenFailure> open(const std::shared_ptr<FileOpener>& opener, fs::path path) {
    auto done = run_coroutine(opener->open(std::move(path)));
    // A coroutine that gives no result becomes an ordinary failure with its own text, so the tests
    // have a single result type to check.
    if (!done) return OpenFailure{OpenFailure::Kind::not_started, 0, false, "did not finish"};
    return *done;
  }

  std::optional<testing::TempDir> dir_;
};

TEST_F(FileOpenerTest, ThePathIsOneAbsoluteArgumentAfterTheLeadingOnes) {
  const fs::path spaced = dir_->path() / "my report; $(rm -rf x) 'quoted'.pdf";
  std::ofstream(spaced) << "pdf";
  EXPECT_TRUE(open(make_program_opener(recording_opener()), spaced));
  EXPECT_TRUE(open(make_program_opener(recording_opener(), {"open"}), spaced));
  // Each run adds one line, with a NUL after each argument. The spaces, quotes and $(...) in the
  // name come back unchanged, which shows that the path was neither split nor expanded by a shell.
  EXPECT_EQ(read_all(dir_->path() / "opened.log"),
            spaced.string() + '\0' + "\n" + "open" + '\0' + spaced.string() + '\0' + "\n");
}

TEST_F(FileOpenerTest, ARelativePathIsMadeAbsoluteSoItCannotReadAsAnOption) {
  const fs::path before = fs::current_path();
  // The opener resolves "-h" against the working folder while it runs, so the change must last
  // until open returns. It is undone before the expectations because the folder is shared by the
  // whole process.
  fs::current_path(dir_->path());
  std::ofstream("-h") << "x";
  const auto opened = open(make_program_opener(recording_opener()), "-h");
  fs::current_path(before);
  EXPECT_TRUE(opened);
  EXPECT_EQ(read_all(dir_->path() / "opened.log"), (dir_->path() / "-h").string() + '\0' + "\n");
}

TEST_F(FileOpenerTest, TheOpenersExitCodeIsItsAnswer) {
  ::setenv("RECORDING_OPENER_EXIT", "4", 1);
  const auto refused = open(make_program_opener(recording_opener()), dir_->path());
  ::unsetenv("RECORDING_OPENER_EXIT");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenFailure::Kind::refused);
  EXPECT_EQ(refused.error().code, 4);
  EXPECT_FALSE(refused.error().signalled);

  // $$ is the shell's own process ID, so the script dies by signal 9 instead of exiting, and code
  // then carries the signal number.
  const auto killed =
      open(make_program_opener(script(dir_->path(), "killed.sh", "kill -9 $$")), dir_->path());
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().signalled);
  EXPECT_EQ(killed.error().code, 9);

  const auto missing = open(make_program_opener(dir_->path() / "no-such-opener"), dir_->path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OpenFailure::Kind::not_started);
}

TEST_F(FileOpenerTest, AnOpenerStillRunningAtTheHandOffLimitHasAcceptedAndIsLeftRunning) {
  const fs::path marker = dir_->path() / "still-running";
  // Runs "the application" in the foreground: it outlives the hand-off and then leaves a mark.
  const fs::path foreground =
      script(dir_->path(), "foreground.sh", "sleep 1; touch '" + marker.string() + "'");
  // The context is driven by hand so that the test can stop at the answer, due after about 100 ms,
  // while the script still sleeps for 1 s. Later turns serve the detached coroutine that waits for
  // the program. Each turn lasts at most 10 ms, so the 10 s deadline shared by both loops is
  // checked even when nothing happens.
  boost::asio::io_context io(1);
  std::optional<Result<void, OpenFailure>> outcome;
  const std::shared_ptr<FileOpener> opener = make_program_opener(foreground, {}, 100ms);
  boost::asio::co_spawn(io, opener->open(dir_->path()),
                        [&](std::exception_ptr, Result<void, OpenFailure> done) { outcome = done; });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!outcome && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << "accepted at the hand-off limit";
  EXPECT_FALSE(fs::exists(marker)) << "answered before the program ended";
  // The program is not killed: the context keeps reaping it until it ends.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(FileOpenerTest, TheFactsOfAPathFollowItsLinks) {
  const fs::path document = dir_->path() / "report.pdf";
  std::ofstream(document) << "%PDF-1.7";
  const fs::path shell_script = dir_->path() / "notes";
  std::ofstream(shell_script) << "#!/bin/sh\necho hi\n";
  const fs::path elf = dir_->path() / "blob";
  // The literal is split because a hex escape takes in all the hex digits that follow it, and the
  // E of ELF is one.
  std::ofstream(elf) << "\x7f"
                     << "ELF....";
  const fs::path executable = script(dir_->path(), "tool", "true");
  const fs::path link = dir_->path() / "innocent.pdf";
  // The name promises a document but leads to an executable script, so facts taken from the link
  // or its extension would be wrong.
  fs::create_symlink(executable, link);

  const auto facts = [](const fs::path& path) {
    auto read = probe_open_target(path);
    EXPECT_TRUE(read) << path;
    // Empty facts stand in after a failed probe, so the error is reported without reading a value
    // that is not there.
    return read ? *read : OpenTargetFacts{};
  };
  EXPECT_TRUE(facts(document).regular_file);
  EXPECT_FALSE(facts(document).any_execute_bit);
  EXPECT_FALSE(facts(document).program_header);
  EXPECT_FALSE(facts(document).network_file_system);
  // This file and the next are created like the document, without an execute bit, so only their
  // first bytes mark them as programs.
  EXPECT_TRUE(facts(shell_script).program_header);
  EXPECT_TRUE(facts(elf).program_header);
  EXPECT_TRUE(facts(executable).any_execute_bit);
  EXPECT_TRUE(facts(link).any_execute_bit);
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(facts(link).resolved, fs::canonical(executable));
  EXPECT_TRUE(facts(dir_->path()).directory);
  EXPECT_FALSE(facts(dir_->path()).any_execute_bit) << "a folder's search bit is no execute bit";
  EXPECT_FALSE(probe_open_target(dir_->path() / "missing"));
}

}  // namespace
}  // namespace nuvel::platform::shell
