// What tests look at in the files a program wrote: a whole file as text, and the permission bits of a path.
// Pure helpers for test code; any thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nuvel::testing {

// The whole file, byte for byte; empty when it cannot be opened (a test that needs it to exist checks that).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
