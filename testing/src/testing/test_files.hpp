// What tests look at in the files a program wrote: a whole file as text, and the permission bits of a path.
// Pure helpers for test code; any thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace nuvel::testing {

// The whole file, byte for byte; empty when it cannot be opened (a test that needs it to exist checks that).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  // Room for the whole file at once, and block by block rather than through a character iterator, which
  // takes seconds per ten megabytes in the unoptimised sanitizer build. A file whose size is not known
  // beforehand (/proc) is read whole all the same.
  std::error_code unknown_size;
  const std::uintmax_t size = std::filesystem::file_size(path, unknown_size);
  if (!unknown_size) bytes.reserve(static_cast<std::size_t>(size));
  char block[64 * 1024];
  while (in.read(block, sizeof block) || in.gcount() > 0)
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The permission bits (07777) of `path` itself, a symbolic link not followed; a path that cannot be looked at
// fails the test and gives 0.
inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "cannot look at " << path;
    return 0;
  }
  return info.st_mode & 07777;
}

}  // namespace nuvel::testing
