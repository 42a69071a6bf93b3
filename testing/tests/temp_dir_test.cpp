/*
 * Checks that TempDir makes an empty folder private to its owner and removes it, with its
 * contents, when the last owning object goes out of scope. Each test keeps a copy of the path
 * outside the inner scope, because the object that knew it is gone by the time the removal is
 * checked.
 */
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace nuvel::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, CreatesAPrivateEmptyFolderAndRemovesItWithItsContents) {
  fs::path kept;
  {
    auto dir = TempDir::create("nuvel-temp-dir-test");
    ASSERT_TRUE(dir) << dir.error().message;
    kept = dir->path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_TRUE(fs::is_empty(kept));
    // rfind from position 0 is a prefix test; what follows the dash is left open.
    EXPECT_EQ(kept.filename().string().rfind("nuvel-temp-dir-test-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::create_directories(*dir / "a" / "b");
    std::ofstream(*dir / "a" / "b" / "file") << "x";
    ::chmod((*dir / "a").c_str(), 0);  // taken-away permissions do not stop the removal
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, MovedFolderIsRemovedOnceByItsLastOwner) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path path = dir->path();
  {
    TempDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace nuvel::testing
