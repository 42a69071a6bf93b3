// The one guard around work whose faults must not leave it: a command's body on the GUI thread, a job's body
// on a worker thread, the drive of an operation on the shared runtime. An exception the work throws is caught
// and described here, and the caller reports it as that work's failure in its own words, so that nothing
// escapes to the event loop or ends a worker.
//
// Threading: plain functions; any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvel::desktop::tasks {

// A fault that work threw: the exception's what(), or no detail for one that is no std::exception.
struct Fault {
  std::optional<std::string> detail;

  // "<what> failed unexpectedly", with ": <detail>" where there is one.
  std::string failure_text(std::string_view what) const {
    std::string text = std::string(what) + " failed unexpectedly";
    if (detail) text += ": " + *detail;
    return text;
  }
};

// Runs `work`; the fault it threw, or nothing when it returned.
template <class Work>
std::optional<Fault> fault_of(Work&& work) {
  try {
    std::forward<Work>(work)();
    return std::nullopt;
  } catch (const std::exception& fault) {
    return Fault{fault.what()};
  } catch (...) {
    return Fault{};
  }
}

}  // namespace nuvel::desktop::tasks
