// An opener that records what it was asked to open (paths and URLs alike, in order) and answers as told.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/file_opener.hpp"

namespace nuvel::runtime::test_support {

class RecordingOpener final : public platform::shell::FileOpener {
 public:
  // Uses what it is handed as an opener program would: runs `before_use` (a test may change the file
  // system there, as anything may between a check and the opener's look), then looks the path up and
  // notes whether what it leads to now could run as a program.
  boost::asio::awaitable<Result<void, platform::shell::OpenFailure>> open(
      std::filesystem::path path) override {
    if (before_use) before_use();
    opened.push_back(path.string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    opened_runnable.push_back(fd < 0 || runnable(fd));
    struct stat info {};
    opened_files.push_back(fd >= 0 && ::fstat(fd, &info) == 0 ? FileId{info.st_dev, info.st_ino} : FileId{});
    if (fd >= 0) ::close(fd);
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
    const std::string own = "/proc/self/fd/" + std::to_string(target.pinned.get());
    const int fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    handed_runnable.push_back(fd < 0 || runnable(fd));
    if (fd >= 0) ::close(fd);
    co_return co_await FileOpener::open_checked(target);
  }

  // A regular file with an execute bit or a "#!" head.
  static bool runnable(int readable) {
    struct stat info {};
    if (::fstat(readable, &info) != 0) return true;
    if (!S_ISREG(info.st_mode)) return false;
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
    char head[2] = {};
    const ssize_t read = ::pread(readable, head, sizeof head, 0);
    return read == 2 && head[0] == '#' && head[1] == '!';
  }

  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };

  std::vector<std::string> opened;
  // Per entry of `opened` that was a path, what it led to when used: whether that could run, and which
  // file it was (zeros when it led nowhere).
  std::vector<bool> opened_runnable;
  std::vector<FileId> opened_files;
  std::vector<bool> handed_runnable;
  std::optional<platform::shell::OpenFailure> failure;
  std::function<void()> before_use;
};

}  // namespace nuvel::runtime::test_support
