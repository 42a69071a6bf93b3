/*
 * Checks that the SHA-256 digest and size of a file come from its whole content when read through
 * an open descriptor. The test builds its files in a fresh temporary folder, hashes them through
 * real descriptors and compares the results with a digest of the same bytes in memory. It removes
 * the folder as its last step.
 */
#include "support/digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/unique_fd.hpp"

namespace nuvel::util {
namespace {

namespace fs = std::filesystem;

TEST(FileDigest, StreamsTheWholeFileFromItsStartWhateverTheDescriptorsOffset) {
  std::string pattern = (fs::temp_directory_path() / "nuvel-digest-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // Larger than one read, so that the pieces are put together.
  std::string bytes;
  for (int i = 0; i < 700'000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(folder / "big", std::ios::binary) << bytes;
  std::ofstream(folder / "empty", std::ios::binary).flush();

  UniqueFd big(::open((folder / "big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(big);
  // Moving the offset to 1000 first shows that hashing neither starts from there nor leaves the
  // offset changed, since the later query must still give 1000.
  ASSERT_EQ(::lseek(big.get(), 1000, SEEK_SET), 1000);
  const auto digest = sha256_of_descriptor(big.get());
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(digest->size, bytes.size());
  EXPECT_EQ(digest->sha256, sha256_hex(bytes));
  EXPECT_EQ(::lseek(big.get(), 0, SEEK_CUR), 1000);

  UniqueFd empty(::open((folder / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  const auto nothing = sha256_of_descriptor(empty.get());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, (FileDigest{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));

  // A folder cannot be read as a file.
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opening a folder read-only succeeds, so the failure comes from the read and carries the
  // system's own text.
  const auto refused = sha256_of_descriptor(directory.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "read file: Is a directory");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace nuvel::util
