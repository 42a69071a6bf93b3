// An opener that records what it was asked to open (paths and URLs alike, in order) and answers as told.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/file_opener.hpp"

namespace nuvel::runtime::test_support {

class RecordingOpener final : public platform::shell::FileOpener {
 public:
  boost::asio::awaitable<Result<void, platform::shell::OpenFailure>> open(
      std::filesystem::path path) override {
    opened.push_back(path.string());
    if (failure) co_return *failure;
    co_return Result<void, platform::shell::OpenFailure>();
  }
  boost::asio::awaitable<Result<void, platform::shell::OpenFailure>> open_url(std::string url) override {
    opened.push_back(std::move(url));
    if (failure) co_return *failure;
    co_return Result<void, platform::shell::OpenFailure>();
  }
  // Notes whether the pinned file it was handed could run as a program (read through the pinned
  // descriptor, so the answer is about what was checked, whatever the path names now), then opens as the
  // system's opener does.
  boost::asio::awaitable<Result<void, platform::shell::OpenFailure>> open_checked(
      const platform::shell::CheckedOpenTarget& target) override {
    handed_runnable.push_back(runnable(target.pinned.get()));
    co_return co_await FileOpener::open_checked(target);
  }

  static bool runnable(int pinned) {
    struct stat info {};
    if (::fstat(pinned, &info) != 0) return true;
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
    const std::string own = "/proc/self/fd/" + std::to_string(pinned);
    const int fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char head[2] = {};
    const ssize_t read = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return read == 2 && head[0] == '#' && head[1] == '!';
  }

  std::vector<std::string> opened;
  std::vector<bool> handed_runnable;
  std::optional<platform::shell::OpenFailure> failure;
};

}  // namespace nuvel::runtime::test_support
