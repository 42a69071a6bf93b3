/*
 * Checks how a folder is handed to an external opener program and how an unusable opener is
 * reported. Each test gets its own temporary folder, made in SetUp and removed in TearDown, and
 * passes in the opener's path, so no real file manager starts.
 */
#include "support/folder_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/system_words.hpp"

namespace nuvel::util {
namespace {

namespace fs = std::filesystem;

class FolderOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuvel-folder-opener-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(FolderOpenerTest, TheOpenerGetsTheFolderAsItsOneArgument) {
  const fs::path script = root_ / "opener.sh";
  const fs::path seen = root_ / "seen";
  // The script writes its argument count and first argument to one file, then renames it to the
  // name the test polls for, so the test cannot read a half-written result.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " << (root_ / "seen.part").string()
                        << " && mv " << (root_ / "seen.part").string() << " " << seen.string() << "\n";
  ::chmod(script.c_str(), 0700);
  // The space would split the path into several arguments if it went through a shell unquoted; the
  // count of 1 rules that out.
  const fs::path folder = root_ / "logs with -dash";
  fs::create_directories(folder);
  ASSERT_TRUE(open_in_explorer(folder, script.string()));
  // The opener runs on its own; the test waits for what it leaves, within a generous bound.
  for (int i = 0; i < 3000 && !fs::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(seen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1|" + folder.string());
}

TEST_F(FolderOpenerTest, AMissingOrUnusableOpenerIsNamedAsTheSystemNamesIt) {
  std::ofstream(root_ / "not-executable") << "#!/bin/sh\n";
  ::chmod((root_ / "not-executable").c_str(), 0600);
  // The root folder itself is the third case: a path that exists but is no program.
  for (const fs::path& program : {root_ / "missing", root_ / "not-executable", root_}) {
    auto opened = open_in_explorer(root_, program.string());
    ASSERT_FALSE(opened) << program;
    EXPECT_EQ(opened.error().message, "Could not locate " NUVEL_SYSTEM_OPENER) << program;
  }
}

}  // namespace
}  // namespace nuvel::util
