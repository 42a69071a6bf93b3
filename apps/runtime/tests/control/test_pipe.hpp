// Both ends of a fresh pipe, for tests that feed a reader or drain a writer through a real descriptor.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/unique_fd.hpp"

namespace nuvel::runtime::test_support {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

inline Pipe make_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace nuvel::runtime::test_support
