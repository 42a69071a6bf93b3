// A process job whose setting-up fails at one step ("create", "configure" or "assign"), with the text and
// error code that step reports; nothing can be started through it.
//
// Threading: any thread.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/process_job/process_job.hpp"

namespace nuvel::platform::process_job {

class FailingProcessJob final : public ProcessJob {
 public:
  explicit FailingProcessJob(std::string_view step) : step_(step) {}

  Result<void> join() override {
    if (step_ == "create") {
      return fail(format_system_error("Could not create Nuvel process job", EAGAIN));
    }
    if (step_ == "configure") {
      return fail(format_system_error("Could not enable process-job cleanup", EINVAL));
    }
    return fail(format_system_error("Could not assign process to Nuvel process job", EPERM));
  }
  Result<pid_t> spawn(const SpawnOptions&) override { return fail("The Nuvel process job is not set up"); }
  Result<pid_t> spawn_detached(const SpawnOptions&) override {
    return fail("The Nuvel process job is not set up");
  }

 private:
  std::string step_;
};

}  // namespace nuvel::platform::process_job
