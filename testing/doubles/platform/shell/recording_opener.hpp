// An opener that records what it was asked to open (paths and URLs alike, in order) and answers as told.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/file_opener.hpp"

namespace nuvel::runtime::test_support {

class RecordingOpener final : public platform::shell::FileOpener {
 public:
  boost::asio::awaitable<Result<void, platform::shell::OpenFailure>> open(std::filesystem::path path) override {
    opened.push_back(path.string());
    if (failure) co_return *failure;
    co_return Result<void, platform::shell::OpenFailure>();
  }
  boost::asio::awaitable<Result<void, platform::shell::OpenFailure>> open_url(std::string url) override {
    opened.push_back(std::move(url));
    if (failure) co_return *failure;
    co_return Result<void, platform::shell::OpenFailure>();
  }
  std::vector<std::string> opened;
  std::optional<platform::shell::OpenFailure> failure;
};

}  // namespace nuvel::runtime::test_support
