// A compositing watch whose display is a pipe: each byte the test writes is news that flips the state
// (no compositing manager at first).
//
// Threading: read on the thread that watches the descriptor.
#pragma once

#include <unistd.h>

#include "platform/windows/compositing.hpp"
#include "support/unique_fd.hpp"

namespace nuvel::platform::windows {

class PipeCompositingWatch final : public CompositingWatch {
 public:
  explicit PipeCompositingWatch(int read_end) : read_end_(read_end) {}
  bool compositing() const override { return compositing_; }
  int descriptor() const override { return read_end_.get(); }
  bool take_change() override {
    char byte = 0;
    if (::read(read_end_.get(), &byte, 1) != 1) return false;
    compositing_ = !compositing_;
    return true;
  }

 private:
  UniqueFd read_end_;
  bool compositing_ = false;
};

}  // namespace nuvel::platform::windows
