/*
 * Checks files and folders that belong to their owner alone: atomic replacement through a
 * temporary file, appending to logs, creating folders, and clearing away temporaries that
 * interrupted writers left. The tests work in a fresh folder and look at the resulting content,
 * mode bits and error texts. A failure text names the step that failed, followed by the system's
 * own message. The last test kills real writer processes to show that the target stays whole.
 */
#include "support/private_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/adopted_child.hpp"
#include "testing/test_files.hpp"

namespace nuvel::private_file {
namespace {

namespace fs = std::filesystem;

using nuvel::testing::file_mode;

using nuvel::testing::read_file;

// The stream is a temporary, so it is flushed and closed before the mode is set. Setting the mode
// separately makes it exact, because the mode of a newly created file would depend on the umask.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// A fresh folder per test, removed afterwards. The support library sits below the shared test helpers, so
// its tests keep this small fixture of their own.
class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
    // string.
    std::string pattern = (fs::temp_directory_path() / "nuvel-private-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // With an error code, a failed clean-up does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// Neither folder above the target exists beforehand, so the write has to create both. The final
// check shows that no temporary is left under the fixed name.
TEST_F(PrivateFileTest, WriteAtomicCreatesOwnerOnlyFolderAndFile) {
  const fs::path target = root_ / "Nuvel" / "diagnostics" / "telemetry.json";
  ASSERT_TRUE(write_atomic(target, "{\"a\":1}", "runtime telemetry"));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(file_mode(target.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(root_ / "Nuvel" / "diagnostics" / "telemetry.tmp"));
}

TEST_F(PrivateFileTest, WriteAtomicReplacesContentAndTightensAnExistingFolder) {
  const fs::path folder = root_ / "shared";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path target = folder / "settings.json";
  // The old content is longer than the new one, so overwriting in place without truncating would
  // leave a visible tail.
  write_file(target, "old content that is longer than the new one", 0644);

  ASSERT_TRUE(write_atomic(target, "new", "settings"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u);
}

// The temporary's name swaps the last extension for .tmp, as in settings.json to settings.tmp, and
// a target without an extension gets it appended.
TEST_F(PrivateFileTest, WriteAtomicRemovesAStaleTemporaryFileNamedLikeTheTarget) {
  const struct {
    const char* target;
    const char* temporary;
  } cases[] = {
      {"settings.json", "settings.tmp"},
      {"runtime-config-v1.json", "runtime-config-v1.tmp"},
      {"auth", "auth.tmp"},
  };
  for (const auto& c : cases) {
    write_file(root_ / c.temporary, "stale bytes from an interrupted write", 0644);
    ASSERT_TRUE(write_atomic(root_ / c.target, "fresh", "settings")) << c.target;
    EXPECT_EQ(read_file(root_ / c.target), "fresh") << c.target;
    EXPECT_FALSE(fs::exists(root_ / c.temporary)) << c.target;
  }
}

// The rows fail one step later each time: creating the folder, securing it, writing the temporary,
// and replacing the target. The expected text shows which step was reached.
TEST_F(PrivateFileTest, WriteAtomicReportsEachFailingStepWithItsText) {
  write_file(root_ / "plain-file", "x");
  // A name that fits the folder, but not with the temporary file's longer suffix.
  const std::string long_name = std::string(248, 'n') + ".json";
  // A non-empty folder in place of the target cannot be replaced by a file.
  fs::create_directories(root_ / "blocked" / "telemetry.json" / "inner");

  const struct {
    const char* name;
    fs::path target;
    std::string expected;
  } cases[] = {
      {"parent of the folder is a regular file", root_ / "plain-file" / "sub" / "telemetry.json",
       "Could not create runtime telemetry storage directory: Not a directory"},
      {"folder whose mode cannot change", "/proc/self/fd/telemetry.json",
       "Could not secure runtime telemetry storage directory: Operation not permitted"},
      {"temporary name too long", root_ / long_name,
       "Could not write temporary runtime telemetry file: File name too long"},
      {"target is a non-empty folder", root_ / "blocked" / "telemetry.json",
       "Could not replace runtime telemetry file: replace file: Is a directory"},
  };
  for (const auto& c : cases) {
    const auto result = write_atomic(c.target, "{}", "runtime telemetry");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.expected) << c.name;
  }
  // The temporary sits beside its target, so after the failed replace the blocking folder has to
  // be the sole entry here.
  for (const auto& entry : fs::directory_iterator(root_ / "blocked"))
    EXPECT_EQ(entry.path().filename(), "telemetry.json") << "temporary file left after failed replace";
}

TEST_F(PrivateFileTest, SecurePathRestrictsFilesAndFoldersToTheOwner) {
  const fs::path folder = root_ / "logs";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  const fs::path file = folder / "trace.jsonl";
  write_file(file, "x", 0666);

  // The flag says whether the path is a folder: true gives 0700, which keeps the search bit a
  // folder needs, and false gives 0600.
  ASSERT_TRUE(secure_path(folder, true));
  ASSERT_TRUE(secure_path(file, false));
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_EQ(file_mode(file), 0600u);

  const auto missing = secure_path(root_ / "missing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "set owner-only mode: No such file or directory");
}

// The inner scopes close each descriptor before the file is read or its mode checked. The existing
// file starts at 0644, so opening must tighten the mode without losing the content.
TEST_F(PrivateFileTest, OpenForAppendCreatesOrTightensAndAppends) {
  const fs::path fresh = root_ / "fresh.log";
  {
    auto fd = open_for_append(fresh);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_EQ(::write(fd->get(), "one\n", 4), 4);
  }
  EXPECT_EQ(file_mode(fresh), 0600u);

  const fs::path existing = root_ / "existing.log";
  write_file(existing, "kept\n", 0644);
  {
    auto fd = open_for_append(existing);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_EQ(::write(fd->get(), "added\n", 6), 6);
  }
  EXPECT_EQ(read_file(existing), "kept\nadded\n");
  EXPECT_EQ(file_mode(existing), 0600u);

  write_file(root_ / "plain-file", "x");
  const fs::path impossible = root_ / "plain-file" / "x.log";
  const auto failed = open_for_append(impossible);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not open " + impossible.string() + ": Not a directory");
}

TEST_F(PrivateFileTest, OpenForAppendFollowsNoLinkAndRefusesWhatIsNoFile) {
  const fs::path elsewhere = root_ / "elsewhere.txt";
  // Mode 0644 and the known text make it visible if the open touched the file through the link, be
  // it by writing or by tightening the mode.
  write_file(elsewhere, "theirs\n", 0644);
  const fs::path link = root_ / "planted.log";
  fs::create_symlink(elsewhere, link);
  const auto through_link = open_for_append(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message,
            "Could not open " + link.string() + ": Too many levels of symbolic links");
  EXPECT_EQ(read_file(elsewhere), "theirs\n");
  EXPECT_EQ(file_mode(elsewhere), 0644u) << "the file the link names keeps its mode";

  const fs::path pipe = root_ / "pipe.log";
  // The pipe is readable and writable for its owner, so the refusal does not come from its
  // permissions.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto to_pipe = open_for_append(pipe);
  ASSERT_FALSE(to_pipe) << "a pipe without a reader fails at once rather than blocking";
  const fs::path folder = root_ / "folder.log";
  fs::create_directory(folder);
  EXPECT_FALSE(open_for_append(folder));
}

// Sets both access and modification time back by the given age. A link is not followed, so its own
// times change and those of the file it names do not. The assertion leaves just this helper when
// it fails, not the calling test.
void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
  const timespec times[2] = {{seconds.time_since_epoch().count(), 0},
                             {seconds.time_since_epoch().count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Removal depends on three things: the exact temporary name, an age of at least the given limit,
// and the entry not being a link. The steps below vary them one after another.
TEST_F(PrivateFileTest, OnlyTheTargetsOwnOldTemporaryIsRemoved) {
  const fs::path target = root_ / "cache" / "state.json";
  EXPECT_EQ(temporary_path(target), root_ / "cache" / "state.tmp");
  fs::create_directories(target.parent_path());
  const std::chrono::seconds hour{3600};

  write_file(temporary_path(target), "half writ", 0600);
  set_age(temporary_path(target), hour);
  // This file and the next are as old as the real temporary, so their names alone keep them from
  // being removed.
  write_file(root_ / "cache" / "other.tmp", "not ours", 0600);
  set_age(root_ / "cache" / "other.tmp", hour);
  write_file(root_ / "cache" / "state.json.tmp", "not ours either", 0600);
  set_age(root_ / "cache" / "state.json.tmp", hour);
  EXPECT_TRUE(remove_stale_temporary(target, std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(temporary_path(target)));
  EXPECT_TRUE(fs::exists(root_ / "cache" / "other.tmp"));
  EXPECT_TRUE(fs::exists(root_ / "cache" / "state.json.tmp"));
  EXPECT_FALSE(remove_stale_temporary(target, std::chrono::seconds(60))) << "nothing left to remove";

  // The first removal took the old temporary away, so this one is new and far younger than the
  // limit of 60 seconds.
  write_file(temporary_path(target), "being written", 0600);
  EXPECT_FALSE(remove_stale_temporary(target, std::chrono::seconds(60))) << "a fresh one may be in use";
  EXPECT_TRUE(fs::exists(temporary_path(target)));
  // With a limit of zero, even a file written a moment ago counts as old enough.
  EXPECT_TRUE(remove_stale_temporary(target, std::chrono::seconds(0))) << "a caller holding the lock";

  const fs::path elsewhere = root_ / "elsewhere.txt";
  write_file(elsewhere, "kept", 0600);
  fs::create_symlink(elsewhere, temporary_path(target));
  // The link is an hour old and the limit below is zero, so age cannot be what spares it.
  set_age(temporary_path(target), hour);
  EXPECT_FALSE(remove_stale_temporary(target, std::chrono::seconds(0))) << "a link is no temporary of ours";
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(temporary_path(target)));
}

}  // namespace
}  // namespace nuvel::private_file

namespace nuvel::private_file {
namespace {

// Adds nothing to the fixture, so these tests get the same fresh folder but are reported as a
// suite of their own.
class PrivateFolderTest : public PrivateFileTest {};

TEST_F(PrivateFolderTest, CreatePrivateDirMakesTheChainAndSecuresOnlyTheNamedFolder) {
  const fs::path folder = root_ / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dir(folder));
  EXPECT_EQ(file_mode(folder), 0700u);
  // The default mode comes from the umask: with 022, 0777 becomes 0755, which differs from 0700.
  EXPECT_NE(file_mode(root_ / "a"), 0700u) << "parents keep the default mode";
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(create_private_dir(folder)) << "an existing folder is fine";
  EXPECT_EQ(file_mode(folder), 0700u);

  write_file(root_ / "plain", "x");
  auto under_file = create_private_dir(root_ / "plain" / "sub");
  ASSERT_FALSE(under_file);
  // The prefix tells the two steps apart: "create" when the folder cannot be made, and "protect"
  // when it exists but its mode cannot be set. The second one carries on with the text that
  // secure_path gives.
  EXPECT_EQ(under_file.error().message, "create " + (root_ / "plain" / "sub").string() + ": Not a directory");
  auto unsecurable = create_private_dir("/proc/self/fd");
  ASSERT_FALSE(unsecurable);
  EXPECT_EQ(unsecurable.error().message,
            "protect /proc/self/fd: set owner-only mode: Operation not permitted");
}

TEST_F(PrivateFolderTest, AnOwnPrivateDirIsThisUsersRealFolderAndNothingElse) {
  const fs::path fresh = root_ / "a" / "b";
  ASSERT_TRUE(ensure_own_private_dir(fresh));
  EXPECT_EQ(file_mode(fresh), 0700u);
  EXPECT_NE(file_mode(root_ / "a"), 0700u) << "parents keep the default mode";
  ::chmod(fresh.c_str(), 0755);
  ASSERT_TRUE(ensure_own_private_dir(fresh)) << "an existing folder is tightened";
  EXPECT_EQ(file_mode(fresh), 0700u);

  // The link leads to a real folder of this user, which would be accepted under its own name, so
  // the refusal rests on the link itself. Mode 0755 shows afterwards whether the link was
  // followed.
  const fs::path target = root_ / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, root_ / "link");
  write_file(root_ / "plain", "x");
  const struct {
    const char* name;
    fs::path folder;
    std::string message;
  } refused[] = {
      {"a link to a folder", root_ / "link",
       "protect " + (root_ / "link").string() + ": not a folder of this user"},
      {"a file", root_ / "plain", "protect " + (root_ / "plain").string() + ": not a folder of this user"},
      {"below a file", root_ / "plain" / "sub",
       "create " + (root_ / "plain" / "sub").string() + ": Not a directory"},
  };
  for (const auto& c : refused) {
    auto made = ensure_own_private_dir(c.folder);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message, c.message) << c.name;
  }
  EXPECT_EQ(file_mode(target), 0755u) << "what the link names keeps its mode";
  if (::geteuid() == 0) {
    // Only root can hand a folder to another user here.
    const fs::path theirs = root_ / "theirs";
    fs::create_directory(theirs);
    // The test runs as user 0 in this branch, so any other id makes the folder someone else's.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto made = ensure_own_private_dir(theirs);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "protect " + theirs.string() + ": not a folder of this user");
  }
}

TEST_F(PrivateFolderTest, ReplaceFileMovesTheSourceWithItsModeOrSaysWhy) {
  write_file(root_ / "new", "fresh", 0600);
  write_file(root_ / "old", "stale", 0644);
  ASSERT_TRUE(replace_file(root_ / "new", root_ / "old"));
  EXPECT_EQ(read_file(root_ / "old"), "fresh");
  // The mode travels with the renamed file: 0600 comes from the source, and the 0644 of the
  // replaced file is gone.
  EXPECT_EQ(file_mode(root_ / "old"), 0600u);
  EXPECT_FALSE(fs::exists(root_ / "new"));
  auto missing = replace_file(root_ / "gone", root_ / "old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "replace file: No such file or directory");
}

// These names have the form stem, process id, number and .tmp. Writing the target also sweeps such
// files with the target's stem, and goes by whether the process in the name still runs.
TEST_F(PrivateFolderTest, TemporariesOfEndedWritersGoAndThoseOfRunningOnesStay) {
  const fs::path target = root_ / "auth.json";
  const std::string dead = "auth." + std::to_string(testing::ended_pid()) + "-3.tmp";
  const std::string running = "auth.1-0.tmp";  // init never ends
  const std::string own = "auth." + std::to_string(::getpid()) + "-999999.tmp";
  for (const std::string& name : {dead, running, own, std::string("other.7-1.tmp")})
    write_file(root_ / name, "half", 0600);
  ASSERT_TRUE(write_atomic(target, "{}", "auth token"));
  EXPECT_FALSE(fs::exists(root_ / dead));
  EXPECT_TRUE(fs::exists(root_ / running));
  EXPECT_TRUE(fs::exists(root_ / own)) << "a write of this process may be under way";
  EXPECT_TRUE(fs::exists(root_ / "other.7-1.tmp")) << "another target's";
}

// Two processes rewrite one file as fast as they can and are killed at arbitrary moments: the file is
// always one of the two contents whole, and the next write leaves no temporary file behind.
TEST_F(PrivateFolderTest, TwoWritersKilledAtAnyMomentLeaveTheOldOrTheNewFileWhole) {
  const fs::path target = root_ / "state" / "auth.json";
  // The contents differ in letter and in length, 48 KiB against 80 KiB, so a mixed or shortened
  // file equals neither.
  const std::string first(48 * 1024, 'a');
  const std::string second(80 * 1024, 'b');
  // This first write gives the target valid content before any round, so a round whose writers are
  // killed before they finish still finds a whole file.
  ASSERT_TRUE(write_atomic(target, first, "auth token"));
  auto start_writer = [&](const std::string& bytes) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child stays in this loop until it is killed, so it never returns into the test body it
      // shares with its parent.
      for (;;) (void)write_atomic(target, bytes, "auth token");
    }
    return child;
  };
  for (int round = 0; round < 20; ++round) {
    const pid_t one = start_writer(first);
    const pid_t two = start_writer(second);
    // A failed fork gives -1, and kill with -1 would signal every process this user may signal.
    // The test has to stop here before that.
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    // The pause runs from 2 to 8 ms and then starts over: round 6 waits 8 ms and round 7 waits 2,
    // so the kills land at different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 7));
    ::kill(one, SIGKILL);
    ::kill(two, SIGKILL);
    ::waitpid(one, nullptr, 0);
    ::waitpid(two, nullptr, 0);
    // Both writers have been killed and waited for by now, so nothing changes the file during the
    // read. Waiting also frees their process ids, so they no longer count as running.
    const std::string seen = read_file(target);
    ASSERT_TRUE(seen == first || seen == second) << "round " << round << ": " << seen.size() << " bytes";
  }
  // Up to 40 killed writers may have left temporaries. Their processes have ended, so this one
  // write is expected to clear them all.
  ASSERT_TRUE(write_atomic(target, "done", "auth token"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"auth.json"});
}

}  // namespace
}  // namespace nuvel::private_file
