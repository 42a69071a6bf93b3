// A computer-use tool's worker that only tells, through a flag its test keeps, that it was dropped.
//
// Threading: dropped on the thread that ends the tool's session.
#pragma once

#include "agent/tools/computer_use/computer_use.hpp"

namespace nuvel::runtime::computer_use {

class RecordedWorker final : public SessionWorker {
 public:
  explicit RecordedWorker(bool& dropped) : dropped_(dropped) {}
  ~RecordedWorker() override { dropped_ = true; }

 private:
  bool& dropped_;
};

}  // namespace nuvel::runtime::computer_use
