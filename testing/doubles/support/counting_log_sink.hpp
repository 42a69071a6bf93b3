// A log sink that only counts the records it is given, cheap enough to take them from many threads at once.
//
// Threading: written from any thread.
#pragma once

#include <atomic>
#include <string_view>

#include "support/log.hpp"

namespace nuvel::logging {

class CountingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view, std::string_view) noexcept override { count.fetch_add(1); }
  std::atomic<int> count{0};
};

}  // namespace nuvel::logging
