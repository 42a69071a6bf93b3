// A channel waker that counts how often it was told, for tests of what tells its watchers.
//
// Threading: told and read on the test's thread.
#pragma once

#include "support/channel.hpp"

namespace nuvel::util {

struct CountingWaker final : ChannelWaker {
  void notify() noexcept override { ++count; }
  int count = 0;
};

}  // namespace nuvel::util
