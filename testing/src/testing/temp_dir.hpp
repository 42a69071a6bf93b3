// A temporary folder for one test, created empty (mode 0700) under the system's temporary folder (TMPDIR or
// /tmp) and removed with everything in it when its owner goes away, even when the test has taken
// permissions away inside it. Move-only; use it from one thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace nuvel::testing {

class TempDir {
 public:
  // A new folder named `prefix` followed by "-" and six random characters. Errors carry the system's text.
  static Result<TempDir> create(std::string_view prefix = "nuvel-test");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

}  // namespace nuvel::testing
